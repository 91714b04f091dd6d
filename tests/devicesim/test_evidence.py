"""Devices whose signs mislead a tool that takes them at face value: a
reset that is taken but never acted on, a busy server just after the
reset, and a device that drops off the network once the upgrade's trigger
is stored. Each seen with Python's ftplib and raw sockets."""

import ftplib
import io
import os
import socket
import time

from simtest import FACTORY_PASSWORD, SimTestCase, main

CHUNK = bytes(range(256)) * 256         # 64 KiB


def silent(test, sim, seconds=1.0):
    """A new connection that is accepted, then hears nothing (no greeting,
    no reply to USER); returns it, still open."""
    s = socket.create_connection((sim.host, sim.port), timeout=10)
    s.settimeout(seconds)
    with test.assertRaises(socket.timeout):
        s.recv(100)
    s.sendall(b"USER root\r\n")
    with test.assertRaises(socket.timeout):
        s.recv(100)
    return s


def peer_of(f):
    host, port = f.sock.getsockname()[:2]
    return "%s:%d" % (host, port)


class ResetTest(SimTestCase):
    def test_reset_taken_but_ignored(self):
        sim = self.start_sim("--generation", "rx350", "--fault", "ignore-reset")
        f = sim.ftp()
        f.cwd("/tmp")
        reply = f.storbinary("STOR reset", io.BytesIO(b""))
        self.assertTrue(reply.startswith("226 "), reply)
        sim.wait_event("STORED", "/tmp/reset 0")
        self.assertTrue(sim.wait_event("FAULT", "ignore-reset")[2]
                        .endswith(" /tmp/reset"))
        # The reset program would have rebooted within a second.
        time.sleep(1.5)
        self.assertEqual(sim.events("HOOK-START"), [])
        self.assertEqual(sim.events("REBOOT"), [])
        self.assertEqual(len(sim.events("BOOT")), 1)
        self.assertEqual(f.nlst(), ["reset"])           # still there
        f.close()

    def test_first_login_after_a_reset_is_refused(self):
        cases = [  # (other faults, whether the reset reboots the device)
            (("--fault", "ignore-reset"), False),
            ((), True),
        ]
        for extra, reboots in cases:
            with self.subTest(extra=extra):
                sim = self.start_sim("--generation", "rx350", "--fault",
                                     "refuse-logins-after-reset", *extra)
                for _ in range(2):      # no reset yet: served
                    sim.ftp().close()
                before = sim.ftp()      # logged in before the reset
                sim.put("/tmp/reset", b"")
                if reboots:
                    sim.wait_event("FTP-UP", count=2)
                self.assert_one_connection_refused(sim)
                if reboots:
                    sim.wait_event("REBOOT", "/sbin/reboot")
                    before.close()
                    continue
                # The device never restarted: the connection logged in
                # before is served, and a second reset arms it again.
                before.voidcmd("NOOP")
                self.assertEqual(sim.events("REBOOT"), [])
                self.assertTrue(os.path.exists(sim.path("/tmp/reset")))
                sim.put("/tmp/reset", b"")
                self.assert_one_connection_refused(sim, count=2)
                before.voidcmd("NOOP")
                before.close()

    def assert_one_connection_refused(self, sim, count=1):
        """The next connection that logs in gets 530 for every PASS; the
        one after it is served."""
        refused = ftplib.FTP()
        refused.connect(sim.host, sim.port, timeout=10)
        peer = peer_of(refused)
        for _ in range(2):
            with self.assertRaisesRegex(ftplib.error_perm, "^530 "):
                refused.login("root", FACTORY_PASSWORD)
        refused.close()
        served = sim.ftp()
        served.voidcmd("NOOP")
        served.close()
        faults = [e for e in sim.events("FAULT")
                  if e[2].startswith("refuse-logins-after-reset ")]
        self.assertEqual(len(faults), 2 * count, faults)
        self.assertEqual({e[2] for e in faults[-2:]},
                         {"refuse-logins-after-reset " + peer})


class VanishTest(SimTestCase):
    def test_device_drops_off_after_the_trigger(self):
        sim = self.start_sim("--generation", "rx210",
                             "--fault", "vanish-after-trigger")
        idle = sim.ftp()
        uploading = sim.ftp()
        uploading.cwd("/tmp")
        data = uploading.transfercmd("STOR other.bin")
        data.sendall(CHUNK)
        sim.put("/tmp/KESTO_UPGRADE.pkg", b"a package")
        f = sim.ftp()
        f.cwd("/tmp")
        # the trigger's own reply comes, then the connection is cut
        reply = f.storbinary("STOR KESTO_UPGRADE_go", io.BytesIO(b""))
        self.assertTrue(reply.startswith("226 "), reply)
        fault = sim.wait_event("FAULT", "vanish-after-trigger")
        self.assertEqual(fault[2], "vanish-after-trigger %s "
                         "/tmp/KESTO_UPGRADE_go" % peer_of(f))
        for conn in (f, idle):
            with self.assertRaises((OSError, EOFError)):
                conn.voidcmd("NOOP")
            conn.close()
        with self.assertRaises(OSError):
            for _ in range(100):        # far beyond the kernel's buffers
                data.sendall(CHUNK)
        data.close()
        uploading.close()
        sim.wait_event("STORE-INCOMPLETE", "/tmp/other.bin")
        # whatever connects later is accepted and never answered
        held = [silent(self, sim) for _ in range(2)]
        sim.wait_event("FAULT", "vanish-after-trigger", count=3)
        events = sim.events()
        after = events[events.index(fault) + 1:]
        self.assertEqual([e for e in after if e[1] == "REPLY"], [])
        for kind in ("HOOK-START", "FTP-DOWN", "REBOOT"):
            self.assertEqual(sim.events(kind), [], kind)
        self.assertTrue(os.path.exists(sim.path("/tmp/KESTO_UPGRADE.pkg")))
        # until the simulator stops, which closes them
        self.assert_clean_stop(sim)
        for s in held:
            s.settimeout(5)
            self.assertEqual(s.recv(100), b"")
            s.close()


if __name__ == "__main__":
    main()
