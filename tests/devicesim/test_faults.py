"""Fault knobs of the simulated device, each seen from an FTP client."""

import ftplib
import io
import os
import socket
import stat
import struct
import time

from simtest import FACTORY_PASSWORD, SimTestCase, main

BIG = bytes(range(256)) * 1024          # 256 KiB, beyond --drop-after
SMALL = b"small upload\n" * 10
CHUNK = bytes(range(256)) * 256         # 64 KiB
# More than a stalled upload can ever push into the kernel's buffers.
STALL_LIMIT = 64 * 1024 * 1024


def peer_of(f):
    """The client's end of a control connection as the log names it."""
    host, port = f.sock.getsockname()[:2]
    return "%s:%d" % (host, port)


def send_until_blocked(conn, seconds=1.0):
    """Send until a send blocks for `seconds` or STALL_LIMIT bytes are
    sent: (bytes sent, whether a send blocked)."""
    conn.settimeout(seconds)
    sent = 0
    while sent < STALL_LIMIT:
        try:
            sent += conn.send(CHUNK)
        except socket.timeout:
            return sent, True
    return sent, False


class FaultTest(SimTestCase):
    def test_refuse_login(self):
        sim = self.start_sim("--generation", "rx350", "--fault", "refuse-login")
        f = ftplib.FTP()
        f.connect("127.0.0.1", sim.port, timeout=10)
        for _ in range(2):   # the tool's entered password, then the factory one
            with self.assertRaisesRegex(ftplib.error_perm, "^530"):
                f.login("root", FACTORY_PASSWORD)
        f.close()
        sim.wait_event("FAULT", "refuse-login", count=2)

    def test_never_answer(self):
        sim = self.start_sim("--generation", "rx350", "--fault", "never-answer")
        with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as s:
            s.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                s.recv(100)                     # no greeting
            s.sendall(b"USER root\r\n")
            with self.assertRaises(socket.timeout):
                s.recv(100)                     # and no reply
        sim.wait_event("FAULT", "never-answer")
        sim.wait_event("CMD", "USER root")
        self.assertEqual(sim.events("REPLY"), [])

    def test_refuse_chmod(self):
        sim = self.start_sim("--generation", "rx350", "--fault", "refuse-chmod")
        f = sim.ftp()
        f.cwd("/bin")
        f.storlines("STOR fwupgrade2", io.BytesIO(b"#!/bin/sh\r\n"))
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.sendcmd("SITE CHMOD 755 fwupgrade2")
        f.voidcmd("NOOP")       # the connection stays usable
        f.close()
        mode = stat.S_IMODE(os.stat(sim.path("/bin/fwupgrade2")).st_mode)
        self.assertFalse(mode & 0o111)

    def test_drop_data_mid_upload(self):
        sim = self.start_sim("--generation", "rx350",
                             "--fault", "drop-data-mid-upload")
        f = sim.ftp()
        f.cwd("/tmp")
        with self.assertRaises((ftplib.error_temp, OSError)):
            f.storbinary("STOR KESTO_UPGRADE.pkg", io.BytesIO(BIG))
        # the control connection survives and takes small uploads. When the
        # client saw the data connection's reset before the server's 426,
        # that 426 is still waiting: it comes first, then NOOP's own reply.
        try:
            f.voidcmd("NOOP")
        except ftplib.error_temp as pending:
            self.assertTrue(str(pending).startswith("426"), str(pending))
            f.voidresp()
        f.storbinary("STOR small", io.BytesIO(SMALL))
        f.close()
        sim.wait_event("STORE-INCOMPLETE", "/tmp/KESTO_UPGRADE.pkg")
        sim.wait_event("STORED", "/tmp/small %d" % len(SMALL))
        self.assertLess(os.path.getsize(sim.path("/tmp/KESTO_UPGRADE.pkg")),
                        len(BIG))

    def test_drop_control_mid_upload(self):
        sim = self.start_sim("--generation", "rx350",
                             "--fault", "drop-control-mid-upload",
                             "--drop-after", "100000")
        f = sim.ftp()
        f.cwd("/tmp")
        with self.assertRaises((ftplib.Error, OSError, EOFError)):
            f.storbinary("STOR KESTO_UPGRADE.pkg", io.BytesIO(BIG))
            f.voidcmd("NOOP")
        f.close()
        sim.wait_event("FAULT", "drop-control-mid-upload")
        sim.wait_event("STORE-INCOMPLETE", "/tmp/KESTO_UPGRADE.pkg")
        # a new conversation works, and uploads under the limit go through
        sim.put("/tmp/small", SMALL)
        sim.wait_event("STORED", "/tmp/small")
        self.assertEqual(sim.events("HOOK-START"), [])

    def test_refuse_store_hits_the_aimed_uploads(self):
        cases = [  # (extra options, {file in /tmp: whether it is refused})
            ((), {"KESTO_UPGRADE.pkg": True}),
            (("--fault-file", "KESTO_UPGRADE_go"),
             {"KESTO_UPGRADE.pkg": False, "KESTO_UPGRADE_go": True}),
        ]
        for extra, uploads in cases:
            with self.subTest(options=extra):
                sim = self.start_sim("--generation", "rx210",
                                     "--fault", "refuse-store", *extra)
                f = sim.ftp()
                f.cwd("/tmp")
                for name, refused in uploads.items():
                    data = SMALL if name.endswith(".pkg") else b""
                    if refused:
                        with self.assertRaisesRegex(ftplib.error_perm,
                                                    "^552 "):
                            f.storbinary("STOR " + name, io.BytesIO(data))
                    else:
                        f.storbinary("STOR " + name, io.BytesIO(data))
                f.voidcmd("NOOP")
                f.close()
                sim.wait_event("DISCONNECT")
                stored = {e[2].split()[1] for e in sim.events("STORED")}
                new = {e[2].split()[0] for e in sim.events("FILE-NEW")}
                for name, refused in uploads.items():
                    self.assertEqual("/tmp/" + name in stored, not refused)
                    self.assertEqual("/tmp/" + name in new, not refused)
                    self.assertEqual(os.path.exists(sim.path("/tmp/" + name)),
                                     not refused)
                faults = sim.events("FAULT")
                self.assertEqual(len(faults), sum(uploads.values()), faults)
                # a refused trigger starts no installer
                self.assertEqual(sim.events("HOOK-START"), [])
                self.assert_clean_stop(sim)

    def test_refuse_retr(self):
        sim = self.start_sim("--generation", "rx350", "--fault", "refuse-retr")
        f = sim.ftp()
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.retrbinary("RETR /etc/version", lambda data: self.fail(data))
        f.voidcmd("NOOP")       # the connection stays usable
        f.close()
        fault = sim.wait_event("FAULT", "refuse-retr")
        self.assertTrue(fault[2].endswith(" /etc/version"), fault)
        sim.wait_event("DISCONNECT")
        self.assertFalse([e for e in sim.events("REPLY")
                          if e[2].split(" ")[1] in ("150", "125", "226")])

    def test_hang_after_reboot(self):
        sim = self.start_sim("--generation", "rx350",
                             "--fault", "hang-after-reboot")
        # before the reboot the device serves as usual, up to the reset
        sim.put("/tmp/reset", b"")
        sim.wait_event("REBOOT", "/sbin/reboot")
        sim.wait_event("BOOT", count=2)
        up = sim.wait_event("FTP-UP", count=2)
        self.assertEqual(sim.events("FAULT"), [])
        for _ in range(2):      # every connection, not just the first
            with socket.create_connection(("127.0.0.1", sim.port),
                                          timeout=10) as s:
                s.settimeout(1.0)
                with self.assertRaises(socket.timeout):
                    s.recv(100)                     # no greeting
                s.sendall(b"USER root\r\n")
                with self.assertRaises(socket.timeout):
                    s.recv(100)                     # and no reply
        sim.wait_event("FAULT", "hang-after-reboot", count=2)
        sim.wait_event("CMD", "USER root", count=2)
        self.assertEqual([e for e in sim.events("REPLY") if e[0] > up[0]], [])

    def test_no_marker(self):
        sim = self.start_sim("--generation", "both", "--fault", "no-marker")
        f = sim.ftp()
        f.cwd("/etc")
        names = f.nlst()
        f.close()
        self.assertNotIn("KESTO_ZB4410", names)
        self.assertNotIn("ethers", names)
        self.assertIn("markers=-", sim.events("BOOT")[0][2])


class StallTest(SimTestCase):
    """stall-upload: the server stops reading an upload without closing
    or answering anything."""

    def stall(self, sim, name="KESTO_UPGRADE.pkg"):
        """Start an upload of `name` into /tmp and send until the sends
        block: (control connection, data connection, client name)."""
        f = sim.ftp()
        f.cwd("/tmp")
        conn = f.transfercmd("STOR " + name)
        sent, blocked = send_until_blocked(conn)
        self.assertTrue(blocked, "sent %d bytes without blocking" % sent)
        return f, conn, peer_of(f)

    def test_stall_hits_the_aimed_uploads(self):
        cases = [  # (extra options, file name, stalls)
            ((), "KESTO_UPGRADE.pkg", True),
            (("--fault-file", "KESTO_UPGRADE.pkg"), "KESTO_UPGRADE.pkg", True),
            (("--fault-file", "KESTO_UPGRADE.pkg"), "fwupgrade2", False),
        ]
        for extra, name, stalls in cases:
            with self.subTest(options=extra, name=name):
                sim = self.start_sim("--generation", "rx350",
                                     "--fault", "stall-upload",
                                     "--drop-after", "100000", *extra)
                if not stalls:
                    sim.put("/tmp/" + name, BIG)
                    sim.wait_event("STORED", "/tmp/%s %d" % (name, len(BIG)))
                    self.assertEqual(sim.events("FAULT"), [])
                    continue
                f, conn, peer = self.stall(sim, name)
                fault = sim.wait_event("FAULT", "stall-upload " + peer)
                self.assertGreaterEqual(int(fault[2].split()[-1]), 100000)
                # the control connection stays open and silent too
                f.sock.settimeout(1.0)
                f.putcmd("NOOP")
                with self.assertRaises(socket.timeout):
                    f.getline()
                sim.wait_event("CMD", peer + " NOOP")
                # other clients are still served
                sim.put("/tmp/small", SMALL)
                sim.wait_event("STORED", "/tmp/small")
                conn.close()
                f.close()
                sim.wait_event("STORE-INCOMPLETE", "/tmp/" + name)
                sim.wait_event("DISCONNECT", peer)
                replies = [e for e in sim.events("REPLY")
                           if e[2].startswith(peer + " ") and e[0] > fault[0]]
                self.assertEqual(replies, [])
                self.assertEqual([e for e in sim.events("STORED")
                                  if "/tmp/%s " % name in e[2]], [])
                self.assertEqual(sim.events("HOOK-START"), [])

    def test_stalled_connection_ends(self):
        """However the stalled conversation ends, the server lets go of it,
        the upload is incomplete and no hook runs (the clean-up then checks
        that nothing of the device is left)."""

        def control_closed(sim, f, conn):
            conn.close()
            f.close()

        def data_reset(sim, f, conn):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
            conn.close()

        def shutdown(sim, f, conn):
            self.assertEqual(sim.stop(), 0, sim.stderr)

        cases = [  # (how it ends, the events that follow, in order)
            (control_closed, ["DISCONNECT", "STORE-INCOMPLETE"]),
            (data_reset, ["STORE-INCOMPLETE"]),
            (shutdown, ["STORE-INCOMPLETE", "FTP-DOWN", "SHUTDOWN"]),
        ]
        for end, expected in cases:
            with self.subTest(end.__name__):
                sim = self.start_sim("--generation", "rx350",
                                     "--fault", "stall-upload")
                f, conn, peer = self.stall(sim)
                fault = sim.wait_event("FAULT", "stall-upload " + peer)
                end(sim, f, conn)
                sim.wait_event(expected[-1])
                if end is data_reset:
                    # the control connection stays open, and silent
                    time.sleep(0.5)
                order = [e[1] for e in sim.events()
                         if e[0] >= fault[0] and e[1] in
                         ("DISCONNECT", "STORE-INCOMPLETE", "FTP-DOWN",
                          "SHUTDOWN", "STORED", "HOOK-START")]
                if end is shutdown:     # the server closes both, any order
                    order.remove("DISCONNECT")
                self.assertEqual(order, expected, sim.log_text()[-3000:])
                self.assertIn("/tmp/KESTO_UPGRADE.pkg",
                              sim.events("STORE-INCOMPLETE")[0][2])
                self.assertEqual([e for e in sim.events("REPLY")
                                  if e[0] > fault[0]], [])
                conn.close()
                f.close()

if __name__ == "__main__":
    main()
