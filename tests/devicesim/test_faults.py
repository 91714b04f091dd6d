"""Fault knobs of the simulated device, each seen from an FTP client."""

import ftplib
import io
import os
import socket
import stat

from simtest import FACTORY_PASSWORD, SimTestCase, main

BIG = bytes(range(256)) * 1024          # 256 KiB, beyond --drop-after
SMALL = b"small upload\n" * 10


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

    def test_no_marker(self):
        sim = self.start_sim("--generation", "both", "--fault", "no-marker")
        f = sim.ftp()
        f.cwd("/etc")
        names = f.nlst()
        f.close()
        self.assertNotIn("KESTO_ZB4410", names)
        self.assertNotIn("ethers", names)
        self.assertIn("markers=-", sim.events("BOOT")[0][2])


if __name__ == "__main__":
    main()
