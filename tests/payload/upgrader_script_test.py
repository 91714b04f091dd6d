"""The upgrader script, unmodified, in the simulated device.

Each test boots a simulated device from one of the built firmware packages,
stores files over FTP the way the tool does (the script in type A with
SITE CHMOD 755, the package in type I, then the empty trigger) and looks at
the outcome: the device's files, the simulator's event log and the output
of the device's programs.

Run with /usr/bin/python3 (pyftpdlib); CTest passes the built files in the
environment: QV_FIRMWARE_PACKAGE1, QV_FIRMWARE_PACKAGE2, QV_FIRMWARE_FILL2,
QV_UPGRADER_SCRIPT_CRLF, QV_MAKE_PACKAGE, QV_PAYLOAD_TREES, and the source
directory (for the simulator) on PYTHONPATH.
"""

import ftplib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from devicesim.cli import FACTORY_PASSWORD

# The root password the simulated device started below takes: its own
# factory default, unless the environment names another.
PASSWORD = os.environ.get("QUELVARD_FACTORY_PASSWORD", FACTORY_PASSWORD)
SERVICES = ("kpaneld", "kwebd", "kftpd", "kdiscod", "ksnmpd",
            "kclockd", "kaudiod", "kvideod", "kwatchd")

PACKAGE1 = os.environ.get("QV_FIRMWARE_PACKAGE1", "")
PACKAGE2 = os.environ.get("QV_FIRMWARE_PACKAGE2", "")
FILL2 = os.environ.get("QV_FIRMWARE_FILL2", "0")
SCRIPT_CRLF = os.environ.get("QV_UPGRADER_SCRIPT_CRLF", "")
MAKE_PACKAGE = os.environ.get("QV_MAKE_PACKAGE", "")
TREES = os.environ.get("QV_PAYLOAD_TREES", "")


def wait_for(predicate, timeout, step=0.05):
    """Polls predicate until it is true or timeout seconds have passed;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Device:
    """One simulated device, started by the test and stopped by its PID."""

    def __init__(self, workdir, package, flash_speed=0.0):
        self.root = os.path.join(workdir, "root")
        self.log_path = os.path.join(workdir, "sim.log")
        self.console_path = os.path.join(workdir, "console")
        os.makedirs(self.root)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "devicesim", "--root", self.root,
             "--host", "127.0.0.1", "--port", "0",
             "--factory-package", package,
             "--flash-speed", str(flash_speed),
             "--restart-outage", "0.5", "--reboot-outage", "1",
             "--log", self.log_path, "--console", self.console_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("the simulated device did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    # --- what the device shows

    def path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def exists(self, device_path):
        return os.path.lexists(self.path(device_path))

    def read(self, device_path):
        with open(self.path(device_path), "rb") as f:
            return f.read()

    def events(self):
        """The event log as a list of "EVENT details" strings."""
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [line.rstrip("\n").split(" ", 1)[1] for line in f]
        except FileNotFoundError:
            return []

    def timed_events(self):
        """The event log as [(time, EVENT, details)]."""
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [(float(t), event, details[0] if details else "")
                        for t, event, *details in
                        (line.rstrip("\n").split(" ", 2) for line in f)]
        except FileNotFoundError:
            return []

    def find_event(self, kind, first_word="", after=(-1, 0.0)):
        """(position in the log, time) of the first event `kind` after the
        event at `after` whose details start with first_word; None if none.
        Order is the log's: events of one look share their time. FILE-NEW
        and FILE-GONE are the device's /tmp as the kernel reported it."""
        for at, (t, event, details) in enumerate(self.timed_events()):
            if at > after[0] and event == kind and \
                    (not first_word or details.split(" ")[0] == first_word):
                return at, t
        return None

    def hook_ends(self, program="/bin/fwupgrade2"):
        """Exit statuses of the finished runs of program, in order."""
        return [e.rsplit("status=", 1)[1] for e in self.events()
                if e.startswith("HOOK-END ") and " %s " % program in e]

    def diagnosis(self):
        """The device's recent events and output, for failure messages."""
        events = [e for e in self.events() if not e.startswith(("CMD", "REPLY"))]
        return "\nevents:\n  %s\nconsole:\n%s" % ("\n  ".join(events[-30:]),
                                                  self.console()[-2000:])

    def console(self):
        try:
            with open(self.console_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def service_names(self):
        """Names of the device's services that have a live process:
        processes below this simulator whose name is a service's."""
        children = {}
        names = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            pid = int(entry)
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            if state != "Z":   # a killed service that nobody reaped yet
                names[pid] = stat[stat.index("(") + 1:stat.rindex(")")]
            children.setdefault(int(ppid), []).append(pid)
        found, todo = set(), [self.proc.pid]
        while todo:
            pid = todo.pop()
            for child in children.get(pid, []):
                todo.append(child)
                if names.get(child) in SERVICES:
                    found.add(names[child])
        return sorted(found)

    def wait_booted(self):
        """Waits until the device's init has started every service; its
        hooks work from then on (FTP already answers a little earlier)."""
        if wait_for(lambda: self.service_names() == sorted(SERVICES), 20):
            time.sleep(0.3)
            return True
        return False

    # --- FTP, as the tool does it

    def ftp(self):
        client = ftplib.FTP()
        client.connect("127.0.0.1", self.port, timeout=10)
        client.login("root", PASSWORD)
        return client

    def upload(self, package_bytes, script=True):
        """The script (type A, then mode 755), the package (type I) if
        there is one, then the empty trigger."""
        client = self.ftp()
        try:
            if script:
                client.cwd("/bin")
                with open(SCRIPT_CRLF, "rb") as f:
                    client.storlines("STOR fwupgrade2", f)
                client.sendcmd("SITE CHMOD 755 fwupgrade2")
            client.cwd("/tmp")
            if package_bytes is not None:
                client.storbinary("STOR KESTO_UPGRADE.pkg", io.BytesIO(package_bytes))
            client.storbinary("STOR KESTO_UPGRADE_go", io.BytesIO(b""))
        finally:
            client.close()

    def list_tmp(self):
        """Names in /tmp over FTP, or None while the server is away (a
        connection that it cuts ends in EOFError)."""
        try:
            client = self.ftp()
        except (OSError, EOFError, ftplib.Error):
            return None
        try:
            client.cwd("/tmp")
            return client.nlst()
        except (OSError, EOFError, ftplib.Error):
            return None
        finally:
            client.close()


def events_in_order(events, wanted):
    """True when the events start, in this order, with the wanted prefixes."""
    at = 0
    for event in events:
        if at < len(wanted) and event.startswith(wanted[at]):
            at += 1
    return at == len(wanted)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class UpgraderScriptTest(unittest.TestCase):
    def setUp(self):
        for name, value in (("QV_FIRMWARE_PACKAGE1", PACKAGE1),
                            ("QV_FIRMWARE_PACKAGE2", PACKAGE2),
                            ("QV_UPGRADER_SCRIPT_CRLF", SCRIPT_CRLF),
                            ("QV_MAKE_PACKAGE", MAKE_PACKAGE),
                            ("QV_PAYLOAD_TREES", TREES)):
            self.assertTrue(value and os.path.exists(value), "%s not set" % name)
        self.workdir = tempfile.mkdtemp(prefix="qv-script-")
        self.devices = []

    def tearDown(self):
        for device in self.devices:
            device.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def boot(self, package, flash_speed=0.0):
        device = Device(tempfile.mkdtemp(dir=self.workdir), package, flash_speed)
        self.devices.append(device)
        self.assertTrue(device.wait_booted(), device.service_names())
        return device

    def make_package(self, name, files):
        """A second-generation package with extra files {path: (text, mode)}."""
        overlay = os.path.join(self.workdir, name)
        for path, text in files.items():
            full = os.path.join(overlay, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        output = os.path.join(self.workdir, name + ".tar.gz")
        subprocess.run(["sh", MAKE_PACKAGE, output, SCRIPT_CRLF,
                        os.path.join(TREES, "common"), os.path.join(TREES, "rx350"),
                        overlay], check=True)
        return read_file(output)

    # A first-generation device gets the second generation's package at the
    # flash speed of a device: the FTP server goes away and comes back, the
    # services are stopped, a done marker left by an earlier run is removed
    # before the archive appears, the package is unpacked over "/", the
    # archive stays in /tmp long enough for a poll every 5 s to see it, and
    # the markers are left as promised. A second trigger without a new
    # package changes nothing. What /tmp held when is read from the device's
    # log (the kernel's own record), not from listings that may miss it.
    def test_full_run_at_device_speed(self):
        device = self.boot(PACKAGE1, flash_speed=1.0)
        self.assertFalse(device.exists("/etc/KESTO_ZB4410"))
        with open(device.path("/tmp/KESTO_UPGRADE_done"), "wb"):
            pass        # an earlier run's, which never got its reset

        device.upload(read_file(PACKAGE2))
        self.assertEqual(device.read("/bin/fwupgrade2"),
                         read_file(SCRIPT_CRLF).replace(b"\r\n", b"\n"))
        listings = []   # (start, end, names) of the polls made meanwhile
        deadline = time.monotonic() + 120
        while not device.hook_ends() and time.monotonic() < deadline:
            start = time.time()
            names = device.list_tmp()
            if names is not None:
                listings.append((start, time.time(), names))
            time.sleep(0.5)
        self.assertEqual(device.hook_ends(), ["0"], device.diagnosis())

        find = device.find_event
        trigger = find("HOOK-START")
        old_done_gone = find("FILE-GONE", "/tmp/KESTO_UPGRADE_done", trigger)
        down = find("FTP-DOWN", "kftpd-ended", trigger)
        up = find("FTP-UP", after=down)
        archive = find("FILE-NEW", "/tmp/KESTO_UPGRADE.tar", trigger)
        archive_gone = find("FILE-GONE", "/tmp/KESTO_UPGRADE.tar", trigger)
        done = find("FILE-NEW", "/tmp/KESTO_UPGRADE_done", trigger)
        self.assertNotIn(None, (trigger, old_done_gone, down, up, archive, archive_gone, done),
                         device.diagnosis())
        # in the log's order: the old marker goes before the archive comes,
        # the server is back before the archive comes and stays up until it
        # is gone, the new marker comes after it
        self.assertLess(old_done_gone, archive)
        self.assertLess(up, archive)
        later_down = find("FTP-DOWN", after=up)
        self.assertTrue(later_down is None or later_down > archive_gone, device.diagnosis())
        self.assertLess(archive_gone, done)
        # The flash holds the archive while gunzip and tar write the
        # package's 8 MB twice (about 15 s at 1 MB/s): longer than a poll
        # period.
        self.assertGreaterEqual(archive_gone[1] - archive[1], 5.0)
        # Every listing agrees with the log: one made while the archive
        # existed names it, and none names it outside that time. The log's
        # times are those of the simulator's next look, hence the margin.
        margin = 1.0
        for start, end, names in listings:
            if archive[1] + margin < start and end < archive_gone[1] - margin:
                self.assertIn("KESTO_UPGRADE.tar", names)
            if "KESTO_UPGRADE.tar" in names:
                self.assertTrue(archive[1] - margin < end and start < archive_gone[1] + margin)

        self.assertTrue(device.exists("/tmp/KESTO_UPGRADE_done"), device.diagnosis())
        for gone in ("/tmp/KESTO_UPGRADE.tar", "/tmp/KESTO_UPGRADE.tar.gz",
                     "/tmp/KESTO_UPGRADE.pkg"):
            self.assertFalse(device.exists(gone), gone)
        self.assertTrue(device.exists("/etc/KESTO_ZB4410"))
        self.assertTrue(device.read("/etc/version").startswith(b"RX350"))
        self.assertEqual(os.path.getsize(device.path("/usr/share/fill/fill.dat")),
                         int(FILL2))
        self.assertTrue(events_in_order(device.events(), [
            "HOOK-START 1 /bin/fwupgrade2", "FTP-DOWN kftpd-ended", "FTP-UP",
            "HOOK-END 1 /bin/fwupgrade2 status=0"]), device.diagnosis())
        self.assertNotIn("REBOOT", " ".join(device.events()))
        self.assertIn("Sending SIGKILL to all runnning process.........DONE\n",
                      device.console())
        self.assertIn("etc/KESTO_ZB4410\n", device.console())   # tar -v
        # Only the FTP server was started again.
        self.assertEqual(device.service_names(), ["kftpd"])

        # The package was moved away: a second run finds none and stops.
        device.upload(None, script=False)
        wait_for(lambda: len(device.hook_ends()) == 2, 30)
        self.assertEqual(device.hook_ends(), ["0", "1"], device.diagnosis())
        self.assertIn("Image firmware not present\n", device.console())
        self.assertEqual(device.events().count("FTP-DOWN kftpd-ended"), 1)

    # Device situations: what the device or the package is like, and what
    # the script must leave behind.
    def test_device_situations(self):
        upgrade_sh = ("#!/bin/sh\n"
                      "[ -f /tmp/KESTO_UPGRADE.tar ] && echo archive > /tmp/upgrade-ran\n"
                      "echo ran >> /tmp/upgrade-ran\n")
        truncated = read_file(PACKAGE2)[:len(read_file(PACKAGE2)) * 9 // 10]
        situations = [
            {
                "name": "package with /upgrade.sh",
                "package": lambda: self.make_package("with-upgrade-sh",
                                                     {"upgrade.sh": upgrade_sh}),
                "status": "0",
                "present": {"/tmp/KESTO_UPGRADE_done": b"",
                            "/tmp/upgrade-ran": b"archive\nran\n"},
                "absent": ["/upgrade.sh", "/tmp/KESTO_UPGRADE.tar"],
                "events": ["FTP-DOWN kftpd-ended", "FTP-UP", "HOOK-END"],
            },
            {
                # The archive breaks off: gunzip fails, tar must not run and
                # nothing may be extracted (the marker etc/KESTO_ZB4410 comes
                # early in the archive), yet the run ends as usual. Nothing
                # is uploaded to /bin: the RX210 firmware's own copy runs.
                "name": "corrupt package",
                "package": lambda: truncated,
                "script": False,
                "status": "0",
                "console": "gunzip: unexpected end of file",
                "not_console": "tar:",
                "present": {"/tmp/KESTO_UPGRADE_done": b""},
                "absent": ["/tmp/KESTO_UPGRADE.tar", "/etc/KESTO_ZB4410"],
                "events": ["FTP-DOWN kftpd-ended", "FTP-UP", "HOOK-END"],
            },
            {
                # The FTP server's start-up script is broken: after three
                # tries the device reboots (and the simulator ends the run).
                "name": "FTP server does not come back",
                "prepare": lambda device: self.replace(
                    device, "/etc/init.d/kftpd", "#!/bin/sh\nexit 1\n"),
                "package": lambda: read_file(PACKAGE2),
                "status": None,
                "events": ["FTP-DOWN kftpd-ended", "REBOOT /sbin/reboot"],
                "no_events": ["FTP-UP"],
            },
        ]
        for s in situations:
            with self.subTest(s["name"]):
                device = self.boot(PACKAGE1)
                if "prepare" in s:
                    s["prepare"](device)
                device.upload(s["package"](), script=s.get("script", True))
                if s["status"] is not None:
                    wait_for(device.hook_ends, 30)
                    self.assertEqual(device.hook_ends(), [s["status"]], device.diagnosis())
                else:
                    wait_for(lambda: "REBOOT /sbin/reboot" in device.events(), 30)
                events = device.events()
                if "events" in s:
                    self.assertTrue(events_in_order(events, s["events"]), device.diagnosis())
                for event in s.get("no_events", []):
                    after_trigger = events[next(i for i, e in enumerate(events)
                                                if e.startswith("HOOK-START")):]
                    self.assertFalse([e for e in after_trigger if e.startswith(event)],
                                     device.diagnosis())
                if "console" in s:
                    self.assertIn(s["console"], device.console())
                if "not_console" in s:
                    self.assertNotIn(s["not_console"], device.console())
                for path, content in s.get("present", {}).items():
                    self.assertTrue(device.exists(path), path)
                    self.assertEqual(device.read(path), content, path)
                for path in s.get("absent", []):
                    self.assertFalse(device.exists(path), path)
                device.stop()

    @staticmethod
    def replace(device, device_path, text):
        path = device.path(device_path)
        os.unlink(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


if __name__ == "__main__":
    unittest.main(verbosity=2)
