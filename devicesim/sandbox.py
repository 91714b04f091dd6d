"""The device's processes: one bubblewrap sandbox per boot.

The sandbox has its own PID namespace, so that pidof, kill and pgrep inside
it see only the device's processes; "/" is the device tree, /proc and /dev
are the sandbox's own, and the board controller's directory (FIFOs and the
init script) appears at /dev/sim. The sandbox's first program is the
device's init (firmware.INIT): it starts the services and runs the programs
that the simulator asks for through the command FIFO. Programs in the
device talk back through the events FIFO (hook ends, reboot requests).
"""

import errno
import os
import queue
import signal
import subprocess
import threading
import time

from . import firmware


class Process:
    __slots__ = ("pid", "comm", "cmdline")

    def __init__(self, pid, comm, cmdline):
        self.pid = pid
        self.comm = comm
        self.cmdline = cmdline


def _read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class ControlChannel:
    """The board controller's directory, shown inside the device at /dev/sim:
    the device's init script, the command FIFO (simulator -> init) and the
    events FIFO (device -> simulator). It lives as long as the simulator, so
    that one reader thread serves every boot."""

    def __init__(self, control_dir):
        self.dir = control_dir
        self.events = queue.Queue()
        for name in ("cmd", "events"):
            os.mkfifo(os.path.join(control_dir, name), 0o622)
        init = os.path.join(control_dir, "init")
        with open(init, "w") as f:
            f.write(firmware.INIT)
        os.chmod(init, 0o755)
        # Held open for reading and writing, so that the FIFO never reports
        # end-of-file and writers in the device never block.
        self._events_fd = os.open(os.path.join(control_dir, "events"),
                                  os.O_RDWR)
        threading.Thread(target=self._read_events, daemon=True).start()

    def _read_events(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._events_fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.events.put(line.decode("latin-1").strip())

    def run(self, hook_id, program):
        """Ask the device's init to run a program; False when no init is
        listening (the device is down)."""
        try:
            fd = os.open(os.path.join(self.dir, "cmd"),
                         os.O_WRONLY | os.O_NONBLOCK)
        except OSError as err:
            if err.errno in (errno.ENXIO, errno.ENOENT):
                return False
            raise
        try:
            os.write(fd, ("run %d %s\n" % (hook_id, program)).encode())
        finally:
            os.close(fd)
        return True


class Sandbox:
    """One boot of the device: the bwrap process tree."""

    def __init__(self, tree, control_dir, console):
        self.tree = tree
        self.control_dir = control_dir
        self.console = console
        self.proc = None
        self.ns = None          # the PID namespace, as readlink(ns/pid)
        self.init_pid = None    # host PID of the namespace's PID 1
        self._elsewhere = set()  # host PIDs outside the device

    # --- life cycle

    def start(self):
        # The device's processes run at the lowest priority (19, whatever
        # the simulator's own), so that on a busy machine the simulator (the
        # board) still looks at them on time.
        cmd = ["nice", "-n", str(19 - os.nice(0)), "bwrap", "--die-with-parent",
               "--unshare-pid", "--unshare-ipc", "--unshare-net",
               "--unshare-uts", "--hostname", "quelvard",
               "--bind", self.tree, "/",
               "--proc", "/proc", "--dev", "/dev",
               "--ro-bind", self.control_dir, firmware.CONTROL_DIR,
               "--chdir", "/", "--clearenv",
               "--setenv", "PATH", "/sbin:/usr/sbin:/bin:/usr/bin",
               "--setenv", "HOME", "/",
               "/bin/sh", firmware.CONTROL_DIR + "/init"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=self.console,
                                     stderr=self.console,
                                     start_new_session=True)
        deadline = time.monotonic() + 10
        while self.ns is None:
            self._find_namespace()
            if self.ns is not None:
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the device sandbox did not start")
            time.sleep(0.01)

    def _find_namespace(self):
        for pid in self._host_pids():
            try:
                stat = _read("/proc/%d/stat" % pid)
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            if ppid == self.proc.pid:
                try:
                    ns = os.readlink("/proc/%d/ns/pid" % pid)
                except OSError:
                    continue
                if ns != os.readlink("/proc/self/ns/pid"):
                    self.init_pid, self.ns = pid, ns
                    return

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """End every process of the device and wait until they are gone."""
        if self.proc is not None:
            if self.init_pid is not None:
                # The end of a namespace's PID 1 ends all its processes;
                # the outer bwrap reaps it and exits.
                try:
                    os.kill(self.init_pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                self.proc.wait()
            deadline = time.monotonic() + 5
            while self.processes() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.proc = None

    # --- talking to the device

    # --- looking at the device's processes

    @staticmethod
    def _host_pids():
        for name in os.listdir("/proc"):
            if name.isdigit():
                yield int(name)

    def processes(self):
        """The device's processes (not the namespace's PID 1). Host PIDs
        found to belong elsewhere are remembered, so that a look costs one
        directory listing plus a few reads."""
        result = []
        if self.ns is None:
            return result
        pids = set(self._host_pids())
        self._elsewhere &= pids
        for pid in pids - self._elsewhere:
            if pid == self.init_pid:
                continue
            try:
                if os.readlink("/proc/%d/ns/pid" % pid) != self.ns:
                    self._elsewhere.add(pid)
                    continue
                comm = _read("/proc/%d/comm" % pid).rstrip("\n")
                args = []
                if comm == firmware.FTP_SERVICE:
                    cmdline = _read("/proc/%d/cmdline" % pid, "rb")
                    args = [a.decode("latin-1")
                            for a in cmdline.split(b"\0") if a]
            except OSError:
                continue
            result.append(Process(pid, comm, args))
        return result


def written_bytes(pid):
    """Bytes that a process has written so far (its wchar), or None."""
    try:
        for line in _read("/proc/%d/io" % pid).splitlines():
            if line.startswith("wchar:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


class FlashThrottle:
    """Makes the device's writes as slow as its flash memory.

    A token bucket filled at `speed` bytes per second is charged with the
    bytes that the device's processes write. While it is overdrawn the
    flash is busy and the whole device waits: every device process is
    stopped (SIGSTOP) until the bucket has refilled. So a program that
    writes a burst and ends still holds up the script that runs it, and the
    script's next step starts only when the flash has caught up. Real
    programs (gunzip, tar) run unchanged; they just get fewer moments.

    While a hook runs (`slicing`), the device runs only in short slices,
    one per look: continued, SLICE seconds later stopped and charged. A
    program that writes fast (tar from a local file writes megabytes in a
    few milliseconds) thus writes at most one slice's worth before the
    bucket holds it. Otherwise the device runs freely while the bucket is
    not overdrawn.

    The bytes written are the growth of the sum of `wchar` over the
    device's live processes and its PID 1: when a process is reaped, the
    kernel adds its counts to its parent's, so even a program that starts
    and ends inside one slice is counted, once.
    """

    BURST = 0.05    # seconds' worth of writing allowed at once
    SLICE = 0.002   # seconds the device runs per look while a hook runs

    def __init__(self, speed):
        self.speed = speed
        self.reset()

    def active(self):
        return bool(self.stopped)

    def flushed(self):
        """Bytes of `charged` that the flash has taken by now (it takes
        them in order, at `speed`)."""
        return self.charged - max(0.0, -self.allowance)

    def tick(self, sandbox, slicing):
        """One look: returns the device's processes (as sandbox.processes)."""
        procs = sandbox.processes()
        self._charge(procs, sandbox.init_pid)
        if self.allowance < 0:
            self._hold(procs)
        elif slicing:
            self.release()
            time.sleep(self.SLICE)
            procs = sandbox.processes()
            self._hold(procs)
            self._charge(procs, sandbox.init_pid)
        else:
            self.release()
        return procs

    def _charge(self, procs, init_pid):
        now = time.monotonic()
        if self.last is not None:
            self.allowance = min(self.allowance + self.speed * (now - self.last),
                                 self.speed * self.BURST)
        self.last = now
        total = written_bytes(init_pid) or 0
        for p in procs:
            total += written_bytes(p.pid) or 0
        # A zombie's counts vanish until its parent has reaped it; the
        # high-water mark keeps them from being charged twice.
        if self.written is not None and total > self.written:
            self.allowance -= total - self.written
            self.charged += total - self.written
        if self.written is None or total > self.written:
            self.written = total

    def _hold(self, procs):
        live = {p.pid for p in procs}
        self.stopped &= live
        for pid in live - self.stopped:
            self._signal(pid, signal.SIGSTOP)
            self.stopped.add(pid)

    def release(self):
        for pid in self.stopped:
            self._signal(pid, signal.SIGCONT)
        self.stopped = set()

    def reset(self):
        """Forget the device (at a reboot): continue what is held."""
        for pid in getattr(self, "stopped", ()):
            self._signal(pid, signal.SIGCONT)
        self.stopped = set()
        self.allowance = 0.0
        self.last = None
        self.written = None     # bytes written by the device so far
        self.charged = 0        # bytes charged since the boot

    @staticmethod
    def _signal(pid, sig):
        try:
            os.kill(pid, sig)
        except OSError:
            pass
