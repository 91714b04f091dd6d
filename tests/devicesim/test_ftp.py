"""The simulated device's FTP server as the tool sees it: login, stores in
both types, bare-name listings, SITE CHMOD, conversations without QUIT, and
an event log that never holds a password."""

import ftplib
import io
import os
import stat

from simtest import FACTORY_PASSWORD, SimTestCase, main


class LoginTest(SimTestCase):
    def test_factory_password_by_default(self):
        sim = self.start_sim("--generation", "rx350")
        f = sim.ftp(password=FACTORY_PASSWORD)
        self.assertEqual(f.pwd(), "/")
        f.close()

    def test_configured_password_and_refusals(self):
        password = "Xy-41 secret"
        sim = self.start_sim("--generation", "rx350", password=password)
        cases = [  # (user, password, accepted)
            ("root", password, True),
            ("root", FACTORY_PASSWORD, False),
            ("root", "", False),
            ("admin", password, False),
        ]
        for user, pw, accepted in cases:
            with self.subTest(user=user, password=pw):
                f = ftplib.FTP()
                f.connect("127.0.0.1", sim.port, timeout=10)
                if accepted:
                    self.assertTrue(f.login(user, pw).startswith("230"))
                else:
                    with self.assertRaisesRegex(ftplib.error_perm, "^530"):
                        f.login(user, pw)
                f.close()

    def test_second_login_on_the_same_connection(self):
        # The tool retries a refused login with the factory password on the
        # same control connection.
        sim = self.start_sim("--generation", "rx350")
        f = ftplib.FTP()
        f.connect("127.0.0.1", sim.port, timeout=10)
        with self.assertRaises(ftplib.error_perm):
            f.login("root", "wrong")
        self.assertTrue(f.login("root", FACTORY_PASSWORD).startswith("230"))
        f.cwd("/tmp")
        f.close()

    def test_passwords_never_reach_the_log(self):
        password = "Zq9-unique-pw"
        sim = self.start_sim("--generation", "rx350", password=password)
        for pw in (password, "Another-wrong-pw"):
            f = ftplib.FTP()
            f.connect("127.0.0.1", sim.port, timeout=10)
            try:
                f.login("root", pw)
            except ftplib.error_perm:
                pass
            f.close()
        sim.wait_event("DISCONNECT", count=2)
        text = sim.log_text()
        self.assertNotIn(password, text)
        self.assertNotIn("Another-wrong-pw", text)
        self.assertEqual(text.count("PASS ****"), 2)


class TransferTest(SimTestCase):
    def test_store_types(self):
        sim = self.start_sim("--generation", "rx350")
        text = b"#!/bin/sh\r\necho one\r\n\r\necho two\r\n"
        cases = [  # (type, sent, stored)
            ("I", text, text),
            ("A", text, text.replace(b"\r\n", b"\n")),
            ("I", bytes(range(256)) * 300, bytes(range(256)) * 300),
            ("I", b"", b""),
        ]
        for i, (kind, sent, stored) in enumerate(cases):
            with self.subTest(type=kind, case=i):
                name = "file%d" % i
                f = sim.ftp()
                f.cwd("/tmp")
                f.voidcmd("TYPE " + kind)
                with f.transfercmd("STOR " + name) as conn:
                    conn.sendall(sent)
                f.voidresp()
                f.close()
                with open(sim.path("/tmp/" + name), "rb") as stored_file:
                    self.assertEqual(stored_file.read(), stored)
                sim.wait_event("STORED", "/tmp/%s %d" % (name, len(stored)))

    def test_retrieve(self):
        # The tool reads /etc/version into memory.
        sim = self.start_sim("--generation", "rx350")
        with open(sim.path("/etc/version"), "rb") as f:
            version = f.read()
        self.assertTrue(version.startswith(b"RX350 "))
        cases = [  # (working directory, command), in type I
            (None, "RETR /etc/version"),
            ("/etc", "RETR version"),
            ("/etc", "RETR /etc/version"),
            ("/tmp", "RETR ../etc/version"),
        ]
        for cwd, command in cases:
            with self.subTest(cwd=cwd, command=command):
                f = sim.ftp()
                if cwd:
                    f.cwd(cwd)
                received = io.BytesIO()
                reply = f.retrbinary(command, received.write)
                self.assertTrue(reply.startswith("226"), reply)
                peer = "%s:%d" % f.sock.getsockname()[:2]
                f.close()
                self.assertEqual(received.getvalue(), version)
                sim.wait_event("DISCONNECT", peer)
                commands = [e[2].split(" ", 1)[1] for e in sim.events("CMD")
                            if e[2].startswith(peer + " ")]
                self.assertIn(command, commands)
                # 125 or 150, whether the data connection came first or not
                replies = [e[2].split(" ")[1] for e in sim.events("REPLY")
                           if e[2].startswith(peer + " ")]
                self.assertIn(replies[-2], ("125", "150"))
                self.assertEqual(replies[-1], "226")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f = sim.ftp()
            try:
                f.retrbinary("RETR /etc/missing", lambda data: None)
            finally:
                f.close()

    def test_store_into_bin_and_chmod(self):
        sim = self.start_sim("--generation", "rx350")
        f = sim.ftp()
        f.cwd("/bin")
        f.storlines("STOR fwupgrade2", io.BytesIO(b"#!/bin/sh\r\nexit 0\r\n"))
        self.assertTrue(f.sendcmd("SITE CHMOD 755 fwupgrade2").startswith("2"))
        mode = stat.S_IMODE(os.stat(sim.path("/bin/fwupgrade2")).st_mode)
        self.assertEqual(mode, 0o755)
        with self.assertRaisesRegex(ftplib.error_perm, "^501"):
            f.sendcmd("SITE CHMOD 9x9 fwupgrade2")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.sendcmd("SITE CHMOD 755 missing")
        f.close()

    def test_nlst_answers_bare_names_of_the_working_directory(self):
        sim = self.start_sim("--generation", "rx350")
        sim.put("/tmp/KESTO_UPGRADE.pkg", b"x")
        f = sim.ftp()
        f.cwd("/etc")
        etc = f.nlst()
        self.assertIn("KESTO_ZB4410", etc)
        self.assertNotIn("ethers", etc)
        f.cwd("/tmp")
        self.assertEqual(f.nlst(), ["KESTO_UPGRADE.pkg"])
        # the raw listing: one bare name per line, CR LF ended
        lines = []
        f.retrlines("NLST", lines.append)
        self.assertEqual(lines, ["KESTO_UPGRADE.pkg"])
        f.close()

    def test_conversations_without_quit(self):
        sim = self.start_sim("--generation", "rx350")
        for i in range(3):
            f = sim.ftp()
            f.cwd("/etc")
            f.nlst()
            f.close()        # no QUIT
        sim.wait_event("DISCONNECT", count=3)
        self.assertNotIn("QUIT", sim.log_text())
        # an open conversation does not keep others out
        first = sim.ftp()
        second = sim.ftp()
        second.cwd("/tmp")
        first.close()
        second.close()

    def test_log_records_commands_and_replies(self):
        sim = self.start_sim("--generation", "rx350")
        f = sim.ftp()
        f.cwd("/tmp")
        f.close()
        sim.wait_event("DISCONNECT")
        kinds = [(e[1], e[2].split(" ", 1)[1] if " " in e[2] else "")
                 for e in sim.events() if e[1] in ("CONNECT", "CMD", "REPLY")]
        self.assertEqual(kinds[0][0], "CONNECT")
        commands = [d for k, d in kinds if k == "CMD"]
        self.assertEqual(commands, ["USER root", "PASS ****", "CWD /tmp"])
        replies = [d[:3] for k, d in kinds if k == "REPLY"]
        self.assertEqual(replies, ["220", "331", "230", "250"])


if __name__ == "__main__":
    main()
