"""Test support for the simulated device: start one simulator, talk FTP to
it, read its event log, stop it and check that nothing of it is left."""

import ftplib
import io
import os
import select
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
if REPO not in sys.path:
    sys.path.insert(0, REPO)
from devicesim.cli import FACTORY_PASSWORD  # noqa: E402  the simulator's own default

PYTHON = "/usr/bin/python3"


class Sim:
    """One simulator process on a free loopback port, with its own tree,
    log and console files in a private temporary directory."""

    def __init__(self, *args, root=None, workdir=None, password=None,
                 host="127.0.0.1", prefix=()):
        self.workdir = workdir or tempfile.mkdtemp(prefix="simtest-")
        self.root = root or os.path.join(self.workdir, "tree")
        self.log_path = os.path.join(self.workdir, "events.log")
        self.console_path = os.path.join(self.workdir, "console.log")
        self.password = password or FACTORY_PASSWORD
        self.host = host
        self.prefix = list(prefix)    # e.g. ip netns exec NS
        self.args = list(args)
        if password:
            self.args += ["--password", password]
        self.proc = None
        self.returncode = None
        self.port = None
        self.stderr = ""

    def command(self):
        return self.prefix + [
                PYTHON, "-m", "devicesim", "--root", self.root,
                "--host", self.host, "--port", "0",
                "--log", self.log_path, "--console", self.console_path,
                "--restart-outage", "0.5", "--reboot-outage", "0.5"] + \
            self.args

    def start(self, timeout=20):
        env = dict(os.environ, PYTHONPATH=REPO)
        env.pop("QUELVARD_FACTORY_PASSWORD", None)
        self.proc = subprocess.Popen(self.command(), cwd=REPO, env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.proc.kill()
            _, err = self.proc.communicate(timeout=10)
            raise AssertionError("no READY line (got %r); stderr: %s"
                                 % (line, err.decode(errors="replace")))
        self.port = int(line.split()[1])
        return self

    def stop(self, timeout=15):
        """SIGTERM, wait; returns the exit status."""
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError("the simulator ignored SIGTERM")
        self.stderr = err.decode(errors="replace")
        self.returncode = self.proc.returncode
        self.proc = None
        return self.returncode

    def cleanup(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.communicate()
            self.proc = None
        shutil.rmtree(self.workdir, ignore_errors=True)

    # --- files of the tree

    def path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def console(self):
        try:
            with open(self.console_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- the event log

    def events(self, name=None):
        """[(time, EVENT, details)] in log order, optionally one kind."""
        result = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 2)
                    ev = (float(parts[0]), parts[1],
                          parts[2] if len(parts) > 2 else "")
                    if name is None or ev[1] == name:
                        result.append(ev)
        except FileNotFoundError:
            pass
        return result

    def log_text(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_event(self, name, contains="", count=1, timeout=15):
        """Wait until the log holds `count` events `name` whose details
        contain `contains`; returns the last of them."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events(name) if contains in e[2]]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError("no %s %r within %ss; log:\n%s"
                                     % (name, contains, timeout,
                                        self.log_text()[-4000:]))
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("the simulator ended; log:\n%s"
                                     % self.log_text()[-4000:])
            time.sleep(0.05)

    # --- FTP

    def ftp(self, password=None, timeout=10):
        f = ftplib.FTP()
        f.connect(self.host, self.port, timeout=timeout)
        f.login("root", password or self.password)
        return f

    def put(self, device_path, data, binary=True):
        """Store data at device_path over a fresh connection; the connection
        is closed without QUIT, as the tool does."""
        f = self.ftp()
        try:
            f.cwd(os.path.dirname(device_path))
            name = os.path.basename(device_path)
            if binary:
                f.storbinary("STOR " + name, io.BytesIO(data))
            else:
                f.storlines("STOR " + name, io.BytesIO(data))
        finally:
            f.close()

    def install_hook(self, stored, program, script):
        """Add a store hook that runs a shell script of the test's own."""
        conf = self.path("/etc/kftpd.conf")
        with open(conf, "a") as f:
            f.write("on-store %s %s\n" % (stored, program))
        self.put(program, script.encode())
        f = self.ftp()
        try:
            f.cwd(os.path.dirname(program))
            f.sendcmd("SITE CHMOD 755 " + os.path.basename(program))
        finally:
            f.close()

    def try_connect(self, timeout=5):
        """One connection attempt: "greeted" (the server's 220 came),
        "refused" (nothing listens), or "failed" (anything else, such as no
        greeting in time on a busy machine)."""
        try:
            f = ftplib.FTP()
            f.connect(self.host, self.port, timeout=timeout)
            f.close()
            return "greeted"
        except ConnectionRefusedError:
            return "refused"
        except (OSError, EOFError, ftplib.Error):
            return "failed"


def host_processes():
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            ns = os.readlink("/proc/%s/ns/pid" % name)
        except OSError:
            continue
        yield int(name), cmd, ns


def device_namespaces(root):
    """PID namespaces of the sandboxes that run the tree."""
    own = os.readlink("/proc/self/ns/pid")
    return {ns for _, cmd, ns in host_processes()
            if "--bind %s /" % root in cmd and ns != own}


def _start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def device_processes(root):
    """{pid: start time} of every process of the tree's sandboxes."""
    namespaces = device_namespaces(root)
    found = {}
    for pid, cmd, ns in host_processes():
        if ns in namespaces or "--bind %s /" % root in cmd:
            found[pid] = _start_time(pid)
    return found


def leftover_processes(root, before):
    """Processes of `before` (from device_processes) that still exist, and
    any process still running the tree. Namespace numbers are reused, so
    processes are recognised by PID and start time."""
    left = [pid for pid, started in before.items()
            if started is not None and _start_time(pid) == started]
    left += [pid for pid, cmd, _ in host_processes()
             if "--bind %s /" % root in cmd and pid not in left]
    return left


def make_package(path, files):
    """A gzip'd tar firmware package: files is {relative path: (bytes, mode)}."""
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        dirs = set()
        for rel in files:
            parts = rel.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                dirs.add("/".join(parts[:i]))
        for d in sorted(dirs):
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for rel, (data, mode) in files.items():
            info = tarfile.TarInfo(rel)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))


class SimTestCase(unittest.TestCase):
    """Starts a simulator per test with `sim_args`, stops it afterwards and
    checks that it exited cleanly and left no process behind."""

    sim_args = ()

    def start_sim(self, *args, **kwargs):
        sim = Sim(*args, **kwargs)
        self.addCleanup(sim.cleanup)
        sim.start()
        self.addCleanup(self.assert_clean_stop, sim)
        return sim

    def assert_clean_stop(self, sim):
        root = os.path.realpath(sim.root)
        before = device_processes(root)
        if sim.proc is not None and sim.proc.poll() is None:
            self.assertTrue(before, "no sandbox found for the tree")
        status = sim.stop()
        self.assertEqual(status, 0, "exit status; stderr: " + sim.stderr)
        self.assertEqual(leftover_processes(root, before), [])
        self.assertIn("SHUTDOWN", sim.log_text())

    def start_light(self, count, *args):
        """A light simulator with `count` devices, stopped after the test
        and checked as assert_clean_light_stop does."""
        sims = LightSims(count, *args)
        self.addCleanup(sims.cleanup)
        sims.start()
        self.addCleanup(self.assert_clean_light_stop, sims)
        return sims

    def assert_clean_light_stop(self, sims):
        """Exit status 0, nothing on stderr (a device's timer that failed
        is reported there), and every device's log ends with SHUTDOWN."""
        status = sims.stop()
        self.assertEqual(status, 0, "exit status; stderr: " + sims.stderr)
        self.assertEqual(sims.stderr, "")
        for sim in sims.devices:
            self.assertEqual(sim.events()[-1][1], "SHUTDOWN", sim.log_path)

    def connect_until_served(self, sim, timeout=30):
        """Connection attempts, one every 50 ms, until one is greeted:
        [(start, end, outcome)] in the log's clock (time.time())."""
        attempts = []
        deadline = time.monotonic() + timeout
        while not attempts or attempts[-1][2] != "greeted":
            if time.monotonic() > deadline:
                self.fail("no connection greeted within %ss; log:\n%s"
                          % (timeout, sim.log_text()[-3000:]))
            start = time.time()
            outcome = sim.try_connect()
            attempts.append((start, time.time(), outcome))
            if outcome != "greeted":
                time.sleep(0.05)
        return attempts

    def assert_outage(self, sim, attempts, down, up):
        """The attempts agree with the device's log whatever the timing: a
        refused one began before the server was back (FTP-UP), a greeted
        one ended after it, and no connection was accepted between down
        and up. How many fall into the outage depends on the machine; what
        they show may not."""
        for start, end, outcome in attempts:
            if outcome == "greeted":
                self.assertGreater(end, up[0], "greeted before the server was back")
            elif outcome == "refused":
                self.assertLess(start, up[0], "refused after the server was back")
        accepted = [e for e in sim.events("CONNECT") if down[0] < e[0] < up[0]]
        self.assertEqual(accepted, [], "connections accepted during the outage")


def main():
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])


class LightSims:
    """One light simulator process (python3 -m devicesim.light) serving
    `count` devices, each on a loopback address of its own from 127.0.0.2
    on, on a free port (on 127.0.0.1 a client's or a data connection's
    socket could take a device's port while it is down); `devices` holds
    one Sim-like view per device (its tree, log and port) for the helpers
    above."""

    def __init__(self, count, *args, workdir=None):
        self.count = count
        self.workdir = workdir or tempfile.mkdtemp(prefix="simtest-light-")
        self.root = os.path.join(self.workdir, "devices")
        self.args = list(args)
        self.proc = None
        self.returncode = None
        self.stderr = ""
        self.devices = []

    def start(self, timeout=30):
        env = dict(os.environ, PYTHONPATH=REPO)
        env.pop("QUELVARD_FACTORY_PASSWORD", None)
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "devicesim.light", "--root", self.root,
             "--addresses", "127.0.0.2", str(self.count), "--port", "0",
             "--restart-outage", "0.5", "--reboot-outage", "0.5"] + self.args,
            cwd=REPO, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        lines = b""
        while lines.count(b"\n") < self.count:
            left = deadline - time.monotonic()
            ready = left > 0 and select.select([self.proc.stdout], [], [], left)[0]
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                self.proc.kill()
                _, err = self.proc.communicate(timeout=10)
                raise AssertionError("READY lines missing (got %r); stderr: %s"
                                     % (lines, err.decode(errors="replace")))
            lines += chunk
        for line in lines.decode().splitlines():
            word, host, port = line.split()
            if word != "READY":
                raise AssertionError("not a READY line: %r" % line)
            self.devices.append(self._view(host, int(port)))
        return self

    def _view(self, host, port):
        sim = Sim(workdir=os.path.join(self.root, "%s_%d" % (host, port)),
                  host=host)
        sim.root = os.path.join(sim.workdir, "tree")
        sim.port = port
        sim.proc = self.proc
        return sim

    def stop(self, timeout=15):
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError("the light simulator ignored SIGTERM")
        self.stderr = err.decode(errors="replace")
        self.returncode = self.proc.returncode
        self.proc = None
        for sim in self.devices:
            sim.proc = None
        return self.returncode

    def cleanup(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.communicate()
            self.proc = None
        shutil.rmtree(self.workdir, ignore_errors=True)
