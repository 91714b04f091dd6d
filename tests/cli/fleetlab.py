"""Simulated devices in the namespaces of a lab (devicesim/lab.sh), and
quelvard-cli runs against them. Used by the lab tests here and by the
benchmark (bench/cli_bench.py).

Everything runs inside the lab's pc namespace: lab.sh run starts the
program there. Device I runs in namespace $QV_LAB_PREFIX-dI on its own
address, 10.213.0.(10+I), port 21.
"""

import csv
import datetime
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
REPORT_HEADER = ["address", "port", "generation", "result", "detail",
                 "started", "finished", "seconds", "before", "after"]


def lab_problem():
    """Why this process is not in a lab's pc namespace, or None."""
    prefix = os.environ.get("QV_LAB_PREFIX")
    if not prefix:
        return "QV_LAB_PREFIX is not set: run me through devicesim/lab.sh run"
    try:
        here = subprocess.run(["ip", "netns", "identify", str(os.getpid())],
                              capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError) as e:
        return "cannot tell the network namespace: %s" % e
    if here != prefix + "-pc":
        return "not in the lab's pc namespace (in %r)" % here
    return None


def lab_devices():
    return int(os.environ.get("QV_LAB_DEVICES", "0"))


def device_address(i):
    return "10.213.0.%d" % (10 + i)


def device_namespace(i):
    return "%s-d%d" % (os.environ["QV_LAB_PREFIX"], i)


class Device:
    """The simulated device of lab device I, started in its namespace; its
    tree, event log and console under work/dI. Labs of another layout name
    the namespace and address, and the folder's name."""

    def __init__(self, i, work, options, namespace=None, address=None, name=None):
        self.index = i
        self.address = address or device_address(i)
        self.dir = os.path.join(work, name or "d%d" % i)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "events.log")
        self._stderr = open(os.path.join(self.dir, "stderr"), "wb")
        env = dict(os.environ, PYTHONPATH=ROOT)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", namespace or device_namespace(i), "/usr/bin/python3", "-m",
             "devicesim", "--root", os.path.join(self.dir, "root"), "--host", self.address,
             "--port", "21", "--log", self.log,
             "--console", os.path.join(self.dir, "console")] + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr, env=env)

    def wait_ready(self, timeout=30):
        """True once the device printed its READY line."""
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return False
            chunk = os.read(self.proc.stdout.fileno(), 64)
            if not chunk:
                return False
            line += chunk
        return line.startswith(b"READY ")

    @staticmethod
    def _event(line):
        """(unix time, EVENT, details) of one line of the event log, or None."""
        parts = line.rstrip("\n").split(" ", 2)
        if len(parts) < 2:
            return None
        return float(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""

    def events(self):
        """(unix time, EVENT, details) for every line of the event log."""
        out = []
        try:
            with open(self.log, encoding="latin-1") as f:
                out = [e for e in map(self._event, f) if e is not None]
        except FileNotFoundError:
            pass
        return out

    def wait_event(self, kind, text="", timeout=60):
        """Time of the first event of kind whose details hold text, as soon
        as the log shows it (read on every 20 ms); None after timeout."""
        deadline = time.monotonic() + timeout
        offset, pending = 0, b""
        while True:
            try:
                with open(self.log, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                event = self._event(line.decode("latin-1"))
                if event and event[1] == kind and text in event[2]:
                    return event[0]
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def first(self, kind, text="", after=0.0):
        """Time of the first event of kind whose details hold text, at or
        after the time given; None when there is none."""
        for t, k, details in self.events():
            if k == kind and text in details and t >= after:
                return t
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


def start_devices(work, options_of):
    """Starts one device per (index, options) pair and waits until all are
    up; returns them. Raises RuntimeError (after stopping them) otherwise."""
    devices = [Device(i, work, options) for i, options in options_of]
    late = [d for d in devices if not d.wait_ready()]
    if late:
        for d in devices:
            d.stop()
        raise RuntimeError("devices did not start: %s" % ", ".join(
            "%s (%s)" % (d.address, open(os.path.join(d.dir, "stderr")).read().strip()[-300:])
            for d in late))
    return devices


TRIGGER = " /tmp/KESTO_UPGRADE_go "


def _ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)


def keep_neighbour(i):
    """The pc keeps lab device I's hardware address for good (a permanent
    neighbour entry), as a switch that goes on forwarding would: once the
    device's link is down every SYN to it still goes out and none is
    answered, so each connect waits its whole limit. Left to ARP, the entry
    fails some 50 s after the drop and connects end in 3 s with "No route to
    host"."""
    link = subprocess.run(["ip", "-n", device_namespace(i), "-o", "link", "show", "eth0"],
                          check=True, capture_output=True, text=True, timeout=10).stdout
    mac = link.split(" link/ether ", 1)[1].split()[0]
    _ip("neigh", "replace", device_address(i), "lladdr", mac, "dev", "eth0", "nud", "permanent")


def drop_after_trigger(device, timeout):
    """Lab device `device` drops off the network the moment its log shows
    the trigger stored, as with its cable pulled: its port on the bridge
    goes down; its simulator (and the installer the trigger started) run
    on, unseen. Returns (trigger stored, link down) as unix times, or None
    when no trigger was stored within timeout. Call keep_neighbour first."""
    stored = device.wait_event("STORED", TRIGGER, timeout)
    if stored is None:
        return None
    _ip("-n", os.environ["QV_LAB_PREFIX"] + "-br", "link", "set", "d%d" % device.index, "down")
    return stored, time.time()


LIMITS_TABLE = os.path.join(ROOT, "transfer", "README.md")


def table_limit(name, pace="others"):
    """Seconds of a limit in the limits table of transfer/README.md (which
    docs.facts holds to the code): its row "| `connectMs` | 10 s |", or,
    for a limit set per pace ("250000 ms dialog, 240000 ms others"), the
    figure of that pace: "others" is the command line's."""
    with open(LIMITS_TABLE, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2 or cells[0] != "`%s`" % name:
                continue
            figures = {}
            for part in cells[1].split(", "):
                m = re.fullmatch(r"(\d+(?:\.\d+)?) (ms|s)(?: (\w+))?", part)
                if m:
                    figures[m.group(3)] = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
            if None in figures and len(figures) == 1:
                return figures[None]
            if pace in figures:
                return figures[pace]
    raise RuntimeError("no value for %s in %s" % (name, LIMITS_TABLE))


class CliRun:
    """One quelvard-cli run in a fresh folder of its own (its current folder,
    XDG_STATE_HOME inside it), standard output and error to files."""

    def __init__(self, cli, work, args, password=None):
        self.dir = tempfile.mkdtemp(prefix="cli-", dir=work)
        self.state = os.path.join(self.dir, "state")
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        # Its private files too: a killed run leaves them, and they go with
        # the test's folder.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, XDG_STATE_HOME=self.state, LC_ALL="C.UTF-8", TMPDIR=tmp)
        env.pop("QUELVARD_PASSWORD", None)
        if password is not None:
            env["QUELVARD_PASSWORD"] = password
        self.started = time.time()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([cli] + list(args), cwd=self.dir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def wait(self, timeout):
        """The exit status; also sets ended and cpu (the program's own user +
        system seconds, from its resource usage)."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            time.sleep(0.05)
        self.ended = time.time()
        self.cpu = usage.ru_utime + usage.ru_stime
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        return self.proc.returncode

    def stdout(self):
        return open(self.stdout_path, encoding="utf-8", errors="replace").read()

    def stderr(self):
        return open(self.stderr_path, encoding="utf-8", errors="replace").read()

    def report_path(self):
        names = [n for n in os.listdir(self.dir) if n.startswith("quelvard-report-")]
        return os.path.join(self.dir, names[0]) if len(names) == 1 else None

    def step_log_dir(self):
        runs = os.path.join(self.state, "quelvard-upgrader", "runs")
        names = os.listdir(runs) if os.path.isdir(runs) else []
        return os.path.join(runs, names[0]) if len(names) == 1 else None

    def step_log(self, address):
        """[(datetime, text)] of a device's step log; [] when it has none."""
        folder = self.step_log_dir()
        # "A.B.C.D:PORT" is logged as "A.B.C.D_PORT.log": no ':' in a file name.
        path = os.path.join(folder, address.replace(":", "_") + ".log") if folder else None
        if not path or not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                stamp, _, text = line.rstrip("\n").partition(" ")
                out.append((datetime.datetime.fromisoformat(stamp), text))
        return out

    def step_time(self, address, text):
        """Unix time of the first step-log line of the device starting with text."""
        for stamp, line in self.step_log(address):
            if line.startswith(text):
                return stamp.timestamp()
        return None

    def every_output(self):
        """Everything the run wrote: its output, report and step logs."""
        texts = [self.stdout(), self.stderr()]
        for folder, _, files in os.walk(self.dir):
            for name in files:
                if name not in ("stdout", "stderr"):
                    with open(os.path.join(folder, name), "rb") as f:
                        texts.append(f.read().decode("utf-8", "replace"))
        return "\n".join(texts)


def read_report(path):
    """(rows as dicts, problems): a report must end with a line break and
    every line must have the header's fields, times in ISO 8601."""
    problems = []
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n"):
        problems.append("the report does not end with a line break")
    lines = list(csv.reader(raw.decode("utf-8").splitlines()))
    if not lines or lines[0] != REPORT_HEADER:
        problems.append("header is %r" % (lines[0] if lines else None))
        return [], problems
    rows = []
    for n, fields in enumerate(lines[1:], 2):
        if len(fields) != len(REPORT_HEADER):
            problems.append("line %d has %d fields: %r" % (n, len(fields), fields))
            continue
        row = dict(zip(REPORT_HEADER, fields))
        try:
            started = datetime.datetime.fromisoformat(row["started"])
            finished = datetime.datetime.fromisoformat(row["finished"])
            if started.tzinfo is None or finished < started:
                problems.append("line %d: times %s .. %s" % (n, row["started"], row["finished"]))
            float(row["seconds"])
        except ValueError as e:
            problems.append("line %d: %s" % (n, e))
        if row["result"] not in ("upgraded", "current", "failed"):
            problems.append("line %d: result %r" % (n, row["result"]))
        rows.append(row)
    return rows, problems


def most_at_once(intervals):
    """The largest number of (start, end) intervals that overlap."""
    marks = sorted([(s, 1) for s, _ in intervals] + [(e, -1) for _, e in intervals],
                   key=lambda m: (m[0], m[1]))
    most = now = 0
    for _, step in marks:
        now += step
        most = max(most, now)
    return most


class Checks:
    """Collects failed checks; report() prints them and gives the exit status."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def report(self):
        for f in self.failures:
            print("FAILED: %s" % f)
        print("%s: %s" % (self.name, "FAILED" if self.failures else "passed"))
        return 1 if self.failures else 0


def work_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
