"""The simulated device's own life: store hooks running programs in the
sandbox, the FTP server's restart, reboots, the flash speed, the no-archive
fault and a clean end."""

import ftplib
import gzip
import os
import signal
import time
import unittest

from devicesim.device import ftp_daemons
from devicesim.sandbox import FlashThrottle, Process

from simtest import (SimTestCase, host_processes, device_namespaces, main,
                     make_package)

SERVICES = "kpaneld kwebd kftpd kdiscod ksnmpd kclockd kaudiod kvideod kwatchd"


def crlf(script):
    """A script as the tool keeps it: CR LF line ends, sent in type A."""
    return script.replace("\n", "\r\n").encode()


class DaemonTest(unittest.TestCase):
    """Which of the device's processes is its FTP server."""

    def test_only_a_started_server_counts(self):
        rows = [
            # what a look at /proc found                        server PIDs
            ("the server script",
             [Process(40, "kftpd", ["/bin/sh", "/usr/sbin/kftpd"])], [40]),
            ("a server built as a program",
             [Process(40, "kftpd", ["/usr/sbin/kftpd"])], [40]),
            ("the start-up script",
             [Process(30, "kftpd", ["/bin/sh", "/etc/init.d/kftpd", "start"])], []),
            # Between the kernel naming an exec'd process and giving it its
            # arguments, its command line reads empty.
            ("the start-up script caught in its exec",
             [Process(30, "kftpd", [])], []),
            ("the server, and its child caught in an exec",
             [Process(41, "kftpd", []),
              Process(40, "kftpd", ["/bin/sh", "/usr/sbin/kftpd"])], [40]),
            ("other services",
             [Process(20, "kwebd", ["/bin/sh", "/usr/sbin/kwebd"])], []),
        ]
        for name, procs, expected in rows:
            with self.subTest(name):
                self.assertEqual(ftp_daemons(procs), expected)


class HookTest(SimTestCase):
    def test_installer_runs_in_the_device_sandbox(self):
        sim = self.start_sim("--generation", "rx350")
        probe = """#!/bin/sh
SERVICES="%s"
echo -n a > /tmp/echo_n
# A service that has just started may be caught between forking its sleep
# and the sleep's exec, and then shows twice: wait (at most 5 s) until each
# shows once; one started twice stays that way.
n=0
while [ $n -lt 50 ]; do
	once=yes
	for s in $SERVICES; do set -- $(pidof $s); [ $# -eq 1 ] || once=no; done
	[ $once = yes ] && break
	sleep 0.1
	n=$((n + 1))
done
for s in $SERVICES; do pidof $s; done > /tmp/pidof
/usr/bin/pgrep kftpd > /tmp/pgrep
pidof python3 bwrap > /tmp/foreign
mkdir -p /tmp/t/d && echo payload > /tmp/t/d/f
tar -cf /tmp/t.tar -C /tmp/t d && gzip /tmp/t.tar && mv /tmp/t.tar.gz /tmp/u.tar.gz
gunzip /tmp/u.tar.gz && mkdir /tmp/x && tar -xf /tmp/u.tar -C /tmp/x
rm -rf /tmp/t /tmp/u.tar
touch /tmp/probe_done
""" % SERVICES
        # the way the tool installs the upgrader: type A, then mode 755
        sim.put("/bin/fwupgrade2", crlf(probe), binary=False)
        f = sim.ftp()
        f.cwd("/bin")
        f.sendcmd("SITE CHMOD 755 fwupgrade2")
        f.close()
        sim.put("/tmp/unrelated", b"")
        sim.put("/tmp/KESTO_UPGRADE_go", b"")
        end = sim.wait_event("HOOK-END", "/bin/fwupgrade2")
        self.assertIn("status=0", end[2], sim.console())
        starts = sim.events("HOOK-START")
        self.assertEqual(len(starts), 1)
        self.assertIn("/bin/fwupgrade2 /tmp/KESTO_UPGRADE_go", starts[0][2])

        def read(path):
            with open(sim.path(path), "rb") as f:
                return f.read()
        self.assertEqual(read("/tmp/echo_n"), b"a")
        pids = read("/tmp/pidof").split()
        self.assertEqual(len(pids), 9)                 # one per service
        self.assertTrue(all(int(p) < 100 for p in pids))  # the device's own
        self.assertEqual(read("/tmp/pgrep").split(), [pids[2]])   # kftpd
        # the namespace's PID 1 is the sandbox; no host process is visible
        self.assertEqual(read("/tmp/foreign").split(), [b"1"])
        self.assertEqual(read("/tmp/x/d/f"), b"payload\n")
        self.assertTrue(os.path.exists(sim.path("/tmp/probe_done")))

    def test_hooks_come_from_the_current_configuration(self):
        sim = self.start_sim("--generation", "rx350")
        sim.install_hook("/tmp/ping", "/bin/pong",
                         "#!/bin/sh\necho pong from the device\nexit 3\n")
        sim.put("/tmp/ping", b"")
        end = sim.wait_event("HOOK-END", "/bin/pong")
        self.assertIn("status=3", end[2])
        self.assertIn("pong from the device", sim.console())
        # a hook whose program is missing still ends, with the shell's 127
        sim.install_hook("/tmp/none", "/bin/absent", "")
        os.unlink(sim.path("/bin/absent"))
        sim.put("/tmp/none", b"")
        self.assertIn("status=127",
                      sim.wait_event("HOOK-END", "/bin/absent")[2])

    def test_no_archive_fault(self):
        sim = self.start_sim("--generation", "rx210", "--fault", "no-archive")
        sim.put("/tmp/KESTO_UPGRADE.pkg", b"not even a package")
        sim.put("/tmp/KESTO_UPGRADE_go", b"")
        end = sim.wait_event("HOOK-END", "/bin/fwupgrade2")
        self.assertIn("status=1", end[2])
        self.assertIn("Image firmware not present", sim.console())
        sim.wait_event("FAULT", "no-archive")
        self.assertEqual(sim.events("FTP-DOWN"), [])
        f = sim.ftp()
        f.cwd("/tmp")
        self.assertNotIn("KESTO_UPGRADE.tar", f.nlst())
        f.close()


class RestartTest(SimTestCase):
    RESTARTER = """#!/bin/sh
/etc/init.d/kftpd restart
/usr/bin/pgrep kftpd > /tmp/pgrep_after
echo $? > /tmp/pgrep_status
"""

    def test_restart_outage(self):
        for outage in (0.5, 1.5):
            with self.subTest(outage=outage):
                sim = self.start_sim("--generation", "rx350",
                                     "--restart-outage", str(outage))
                sim.install_hook("/tmp/restart", "/bin/restarter",
                                 self.RESTARTER)
                held = sim.ftp()
                held.cwd("/tmp")
                sim.put("/tmp/restart", b"")
                down = sim.wait_event("FTP-DOWN", "kftpd-ended")
                attempts = self.connect_until_served(sim)
                up = sim.wait_event("FTP-UP", count=2)
                end = sim.wait_event("HOOK-END", "/bin/restarter")
                self.assert_outage(sim, attempts, down, up)
                self.assertGreaterEqual(up[0] - down[0], outage - 0.05)
                # an upper bound that only a hang exceeds: the device's
                # programs run at nice 19 and may crawl on a busy machine
                self.assertLess(up[0] - down[0], outage + 15)
                # the start-up script returns once the server serves again
                self.assertGreaterEqual(end[0], up[0])
                self.assertEqual(up[2], sim.events("FTP-UP")[0][2])  # port
                with open(sim.path("/tmp/pgrep_status")) as f:
                    self.assertEqual(f.read().strip(), "0")
                with open(sim.path("/tmp/pgrep_after")) as f:
                    self.assertEqual(len(f.read().split()), 1)
                # connections of the old server were cut
                with self.assertRaises((ftplib.Error, OSError, EOFError)):
                    held.voidcmd("NOOP")
                held.close()
                sim.ftp().close()


class RebootTest(SimTestCase):
    def test_reset_reboots_into_the_stored_tree(self):
        sim = self.start_sim("--generation", "rx350", "--reboot-outage", "1")
        sim.put("/etc/version", b"RX350 9.9 upgraded\n")
        sim.put("/tmp/reset", b"")
        sim.wait_event("REBOOT", "/sbin/reboot")
        down = sim.wait_event("FTP-DOWN", "reboot")
        attempts = self.connect_until_served(sim)
        boot = sim.wait_event("BOOT", count=2)
        up = sim.wait_event("FTP-UP", count=2)
        self.assert_outage(sim, attempts, down, up)
        self.assertGreaterEqual(boot[0] - down[0], 1.0)
        self.assertIn("version=RX350 9.9 upgraded", boot[2])
        self.assertEqual(up[2], sim.events("FTP-UP")[0][2])      # same port
        f = sim.ftp()
        f.cwd("/tmp")
        self.assertNotIn("reset", f.nlst())       # the reset program's work
        f.close()
        self.assertIn("status=0", sim.wait_event("HOOK-END", "/sbin/kreset")[2])

    def test_tmp_across_a_reboot(self):
        cases = [  # (options, whether /tmp's files survive)
            ((), False),
            (("--keep-tmp",), True),
        ]
        for options, kept in cases:
            with self.subTest(options=options):
                sim = self.start_sim("--generation", "rx350", *options)
                sim.put("/tmp/keepme", b"still here\n")
                sim.put("/tmp/reset", b"")
                reboot = sim.wait_event("REBOOT", "/sbin/reboot")
                boot = sim.wait_event("BOOT", count=2)
                sim.wait_event("FTP-UP", count=2)
                # The reset program removes the request before it asks for
                # the reboot, whatever becomes of /tmp: a request gone from
                # /tmp is a sign of the reset, even where /tmp is kept.
                request_gone = sim.wait_event("FILE-GONE", "/tmp/reset deleted")
                events = sim.events()
                self.assertLess(events.index(request_gone), events.index(reboot))
                self.assertFalse(os.path.lexists(sim.path("/tmp/reset")))
                gone = [e for e in sim.events("FILE-GONE")
                        if e[2].startswith("/tmp/keepme ")]
                if kept:
                    self.assertEqual(gone, [])
                    f = sim.ftp()
                    f.cwd("/tmp")
                    self.assertEqual(f.nlst(), ["keepme"])
                    f.close()
                else:
                    self.assertEqual(len(gone), 1, sim.log_text()[-3000:])
                    self.assertTrue(reboot[0] <= gone[0][0] <= boot[0])
                    self.assertFalse(os.path.lexists(sim.path("/tmp/keepme")))

    def test_power_loss_reboots(self):
        sim = self.start_sim("--generation", "rx350")
        before = device_namespaces(os.path.realpath(sim.root))
        # the namespace's PID 1 is the inner bwrap
        init = [pid for pid, cmd, ns in host_processes()
                if ns in before and cmd.startswith("bwrap ")]
        self.assertEqual(len(init), 1)
        os.kill(init[0], signal.SIGKILL)
        sim.wait_event("REBOOT", "device-halted")
        sim.wait_event("BOOT", count=2)
        sim.wait_event("FTP-UP", count=2)
        sim.ftp().close()
        self.assertFalse(os.path.exists("/proc/%d" % init[0]))


def _namespace(pid):
    try:
        return os.readlink("/proc/%s/ns/pid" % pid)
    except OSError:
        return None


def _pids_in(namespaces):
    return {int(n) for n in os.listdir("/proc")
            if n.isdigit() and _namespace(n) in namespaces}


def fill(size):
    """Plain text of `size` bytes, as a firmware image's bulk (it packs
    small and unpacks big)."""
    lines = b"".join(b"firmware fill line %012d\n" % n
                     for n in range(size // 32 + 1))
    return lines[:size]


class UpgradeTest(SimTestCase):
    def test_first_generation_upgrade_and_reset(self):
        """The device's own installer on a package, read from the device's
        log (the kernel's record of /tmp, so nothing depends on a listing
        falling into the archive's short life): FTP goes away and comes
        back, a done marker left by an earlier run is removed before the
        archive appears, the archive is in /tmp while the server serves
        again, the done marker is made again at the end, and the reset
        reboots into the new tree. With the flash unpaced and a package as
        big as a real image, the same steps, with an archive that comes and
        goes between two polls of a tool that lists /tmp once a second."""
        cases = [  # (options, the package's bulk, longest archive life in s)
            ((), os.urandom(600000), None),
            (("--flash-speed", "0"), fill(8500000), 0.5),
        ]
        for options, bulk, archive_life in cases:
            with self.subTest(options=options):
                self.upgrade_and_reset(options, bulk, archive_life)

    def upgrade_and_reset(self, options, bulk, archive_life):
        sim = self.start_sim("--generation", "rx210", *options)
        package = os.path.join(sim.workdir, "pkg")
        make_package(package, {
            "etc/ethers": (b"", 0o644),
            "etc/version": (b"RX210 2.0\n", 0o644),
            "upgrade.sh": (b"#!/bin/sh\ntouch /tmp/upgrade_sh_ran\n", 0o755),
            "usr/lib/blob": (bulk, 0o644),
        })
        sim.put("/tmp/KESTO_UPGRADE_done", b"")    # an earlier run's
        with open(package, "rb") as f:
            sim.put("/tmp/KESTO_UPGRADE.pkg", f.read())
        sim.put("/tmp/KESTO_UPGRADE_go", b"")
        self.assertIn("status=0",
                      sim.wait_event("HOOK-END", "/bin/fwupgrade2", timeout=60)[2])

        interesting = ("HOOK-START", "FTP-DOWN", "FTP-UP", "HOOK-END",
                       "FILE-NEW", "FILE-GONE")
        events = [e for e in sim.events() if e[1] in interesting and
                  not e[2].startswith("/tmp/KESTO_UPGRADE_go ")]
        order = [(e[1], e[2].split(" ")[0]) for e in events]
        self.assertEqual(order, [
            ("FTP-UP", "127.0.0.1:%d" % sim.port),
            ("FILE-NEW", "/tmp/KESTO_UPGRADE_done"),
            ("FILE-NEW", "/tmp/KESTO_UPGRADE.pkg"),
            ("HOOK-START", "1"),
            ("FILE-GONE", "/tmp/KESTO_UPGRADE.pkg"),
            ("FILE-NEW", "/tmp/KESTO_UPGRADE.tar.gz"),
            ("FTP-DOWN", "kftpd-ended"),
            ("FTP-UP", "127.0.0.1:%d" % sim.port),
            ("FILE-GONE", "/tmp/KESTO_UPGRADE_done"),
            ("FILE-NEW", "/tmp/KESTO_UPGRADE.tar"),
            ("FILE-GONE", "/tmp/KESTO_UPGRADE.tar.gz"),
            ("FILE-NEW", "/tmp/upgrade_sh_ran"),
            ("FILE-GONE", "/tmp/KESTO_UPGRADE.tar"),
            ("FILE-NEW", "/tmp/KESTO_UPGRADE_done"),
            ("HOOK-END", "1"),
        ], sim.log_text()[-4000:])
        if archive_life is not None:
            # The log's times are the simulator's next turn (50 ms apart
            # when the flash is unpaced). Unloaded the archive lives about
            # 50 ms; the bound leaves room for a busy machine, far below
            # the 16 s that paced flash takes for 8 MB.
            archive, archive_gone, done = [events[order.index(o)][0] for o in (
                ("FILE-NEW", "/tmp/KESTO_UPGRADE.tar"),
                ("FILE-GONE", "/tmp/KESTO_UPGRADE.tar"),
                ("FILE-NEW", "/tmp/KESTO_UPGRADE_done"))]
            self.assertLess(archive_gone - archive, archive_life)
            self.assertLess(done - archive, 1.0)
            with open(sim.path("/usr/lib/blob"), "rb") as f:
                self.assertEqual(f.read(), bulk)

        for gone_path in ("/tmp/KESTO_UPGRADE.tar", "/tmp/KESTO_UPGRADE.tar.gz",
                          "/tmp/KESTO_UPGRADE.pkg", "/upgrade.sh"):
            self.assertFalse(os.path.lexists(sim.path(gone_path)), gone_path)
        self.assertIn("Stopping services.........DONE", sim.console())
        self.assertEqual(sim.events("REBOOT"), [])      # waiting for its reset
        # what a poll of the tool sees now
        f = sim.ftp()
        f.cwd("/tmp")
        self.assertEqual(sorted(f.nlst()), ["KESTO_UPGRADE_done",
                                            "KESTO_UPGRADE_go", "upgrade_sh_ran"])
        f.close()

        sim.put("/tmp/reset", b"")
        boot = sim.wait_event("BOOT", count=2)
        self.assertIn("version=RX210 2.0", boot[2])
        sim.wait_event("FTP-UP", count=3)
        sim.ftp().close()
        self.assert_clean_stop(sim)


class FallBackTest(SimTestCase):
    def test_new_image_fails_its_first_boot(self):
        """With fall-back, the reset after an upgrade boots the image the
        device had when the trigger was stored; a later reboot boots what
        the tree then holds."""
        cases = [  # (options, version and markers at the reset's boot)
            ((), "version=RX210 2.0", "markers=KESTO_ZB4410"),
            (("--fault", "fall-back"), "version=RX210 factory",
             "markers=ethers"),
        ]
        for options, version, markers in cases:
            with self.subTest(options=options):
                sim = self.start_sim("--generation", "rx210",
                                     "--flash-speed", "0", *options)
                package = os.path.join(sim.workdir, "pkg")
                make_package(package, {
                    "etc/version": (b"RX210 2.0\n", 0o644),
                    "usr/lib/blob": (b"new image\n", 0o644),
                    "upgrade.sh": (b"#!/bin/sh\nrm /etc/ethers\n"
                                   b"touch /etc/KESTO_ZB4410\n", 0o755),
                })
                with open(package, "rb") as f:
                    sim.put("/tmp/KESTO_UPGRADE.pkg", f.read())
                sim.put("/tmp/KESTO_UPGRADE_go", b"")
                end = sim.wait_event("HOOK-END", "/bin/fwupgrade2", timeout=60)
                self.assertIn("status=0", end[2])
                # the installer did its work on the tree
                with open(sim.path("/etc/version")) as f:
                    self.assertEqual(f.read(), "RX210 2.0\n")
                sim.put("/tmp/reset", b"")
                reboot = sim.wait_event("REBOOT", "/sbin/reboot")
                boot = sim.wait_event("BOOT", count=2)
                self.assertIn(version, boot[2])
                self.assertIn(markers, boot[2])
                faults = sim.events("FAULT")
                if options:
                    self.assertEqual(len(faults), 1)
                    self.assertIn("fall-back / version=RX210 factory",
                                  faults[0][2])
                    self.assertTrue(reboot[0] <= faults[0][0] <= boot[0])
                    self.assertFalse(os.path.lexists(
                        sim.path("/usr/lib/blob")))
                else:
                    self.assertEqual(faults, [])
                sim.wait_event("FTP-UP", count=3)
                # only the first reboot after the trigger falls back
                sim.put("/etc/version", b"RX210 2.1 by hand\n")
                sim.put("/tmp/reset", b"")
                third = sim.wait_event("BOOT", count=3)
                self.assertIn("version=RX210 2.1 by hand", third[2])
                self.assertIn(markers, third[2])
                self.assertEqual(len(sim.events("FAULT")), len(faults))
                sim.wait_event("FTP-UP", count=4)
                sim.ftp().close()


class FlashTest(SimTestCase):
    UNPACK = """#!/bin/sh
gunzip -c /tmp/data.gz > /tmp/data
"""

    def test_flash_speed_paces_the_device_writes(self):
        # big enough that gunzip runs for several looks of the throttle
        data = os.urandom(6000000)
        # The shortest time follows from the pacing whatever the load: the
        # hook starts with at most a full bucket, the flash takes the rest
        # at its speed, and the hook's end waits for it (the log's times
        # are rounded to the millisecond). The longest only catch a hang,
        # or (for "0") the 6 s that the default 1 MB/s would take; an
        # unpaced unpack takes a fraction of a second.
        def least_seconds(mb_s):
            speed = mb_s * 1e6
            return (len(data) - FlashThrottle.BURST * speed) / speed - 0.002

        cases = [  # (MB/s, shortest, longest unpacking in seconds)
            ("2", least_seconds(2), 30.0),
            ("0", 0.0, 5.0),
        ]
        for speed, shortest, longest in cases:
            with self.subTest(speed=speed):
                sim = self.start_sim("--generation", "rx350",
                                     "--flash-speed", speed)
                sim.install_hook("/tmp/go", "/bin/unpack", self.UNPACK)
                sim.put("/tmp/data.gz", gzip.compress(data, 1))
                sim.put("/tmp/go", b"")
                start = sim.wait_event("HOOK-START", "/bin/unpack")
                end = sim.wait_event("HOOK-END", "/bin/unpack", timeout=40)
                self.assertIn("status=0", end[2])
                self.assertGreaterEqual(end[0] - start[0], shortest)
                self.assertLessEqual(end[0] - start[0], longest)
                with open(sim.path("/tmp/data"), "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_shutdown_while_writes_are_held(self):
        sim = self.start_sim("--generation", "rx350", "--flash-speed", "0.01")
        sim.install_hook("/tmp/go", "/bin/fill",
                         "#!/bin/sh\nwhile :; do echo %s; done > /tmp/fill\n"
                         % ("x" * 1000))
        namespaces = device_namespaces(os.path.realpath(sim.root))
        sim.put("/tmp/go", b"")
        start = sim.wait_event("HOOK-START", "/bin/fill")[0]
        # The writer overdraws 10 kB/s at once, so the device's processes
        # are held; the simulator must still end cleanly while they are.
        deadline = time.monotonic() + 5
        held = []
        while time.monotonic() < deadline and not held:
            held = _stopped_in(namespaces)
            time.sleep(0.02)
        self.assertTrue(held, "no device process held")
        self.assertLess(time.time() - start, 8)
        # the clean-up checks exit status 0 and that no process is left


def _stopped_in(namespaces):
    """PIDs of stopped processes in the given PID namespaces."""
    stopped = []
    for pid in _pids_in(namespaces):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    stopped.append(pid)
        except OSError:
            pass
    return stopped

if __name__ == "__main__":
    main()
