"""Faults of a misbehaving device, seen from Python's ftplib and raw
sockets: replies and transfers that never end, an address that lies, looks
that fail, and replies that a client must read with care. Every read is
bounded in time and size."""

import ftplib
import io
import re
import socket
import time

from devicesim.ftp import (LONG_LINE_BYTES, SPLIT_FIRST_SEND,
                           SPLIT_NAME_BYTES, SPLIT_PAUSE_SECONDS)

from simtest import SimTestCase, main

LIMIT = 2 * 1024 * 1024     # how much of an endless stream a test reads
SMALL = b"small upload\n" * 10


def read_for(sock, seconds, limit=LIMIT):
    """Read until `seconds` have passed, `limit` bytes came or the peer
    closed: (data, whether the peer closed)."""
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(min(65536, limit - len(data)))
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk
    return data, False


def read_timed(sock, seconds, limit=LIMIT):
    """Read until the peer closes, `seconds` have passed or `limit` bytes
    came: ([(monotonic time, chunk)], whether the peer closed)."""
    chunks = []
    total = 0
    deadline = time.monotonic() + seconds
    while total < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            return chunks, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(min(65536, limit - total))
        except socket.timeout:
            return chunks, False
        if not chunk:
            return chunks, True
        chunks.append((time.monotonic(), chunk))
        total += len(chunk)
    return chunks, False


def login_raw(sim, timeout=10):
    """A control connection that has sent USER, waiting for PASS."""
    f = ftplib.FTP()
    f.connect(sim.host, sim.port, timeout=timeout)
    f.sendcmd("USER root")
    return f


def open_data(f):
    """PASV, and connect to the port on the control connection's peer
    (not on the address the reply names)."""
    _, port = ftplib.parse227(f.sendcmd("PASV"))
    return socket.create_connection((f.sock.getpeername()[0], port),
                                    timeout=10)


class HoldTest(SimTestCase):
    """A device that holds the client for ever unless the client cuts it.
    Meanwhile another connection is served, and the simulator ends cleanly
    while the held conversation is still open."""

    # --- the held conversations: each returns what to keep open

    def hold_trickle_greeting(self, sim):
        s = socket.create_connection((sim.host, sim.port), timeout=10)
        start = time.monotonic()
        data, _ = read_for(s, 5, limit=4)
        self.assertEqual(data, b"220 ")
        data, closed = read_for(s, 5)
        waited = time.monotonic() - start
        self.assertFalse(closed)
        # one letter every 2 s, never a line end; load only delays them
        self.assertRegex(data, rb"^[a-z]{1,3}$")
        self.assertLessEqual(len(data), waited / 2 + 1)
        s.sendall(b"USER root\r\n")
        self.assertNotIn(b"\n", read_for(s, 2.5)[0])
        sim.wait_event("CMD", "USER root")
        return [s]

    def hold_endless_reply(self, sim):
        f = login_raw(sim)
        start = time.monotonic()
        f.putcmd("PASS " + sim.password)
        data, closed = read_for(f.sock, 2.2)
        waited = time.monotonic() - start
        self.assertFalse(closed)
        lines = data.split(b"\r\n")
        self.assertEqual(lines[-1], b"")    # nothing else, no line cut short
        lines = lines[:-1]
        self.assertGreaterEqual(len(lines), 2)
        self.assertLessEqual(len(lines), waited / 0.5 + 2)
        self.assertEqual(set(lines), {b"230-still here"})
        return [f]

    def hold_no_line_end(self, sim):
        f = login_raw(sim)
        f.putcmd("PASS " + sim.password)
        data, closed = read_for(f.sock, 1.5)
        self.assertEqual((data, closed), (b"230 logged in", False))
        f.putcmd("NOOP")
        self.assertEqual(read_for(f.sock, 1.5), (b"", False))
        sim.wait_event("CMD", "NOOP")
        return [f]

    def hold_silent(self, command):
        def hold(sim):
            f = sim.ftp()
            data = open_data(f)
            f.putcmd(command)
            self.assertTrue(f.getresp().startswith("150"))
            # the data connection stays open and empty, no final reply
            self.assertEqual(read_for(data, 2), (b"", False))
            self.assertEqual(read_for(f.sock, 0.5), (b"", False))
            f.putcmd("NOOP")
            self.assertEqual(read_for(f.sock, 1.0), (b"", False))
            return [f, data]
        return hold

    def hold_endless(self, command, check):
        def hold(sim):
            f = sim.ftp()
            data = open_data(f)
            f.putcmd(command)
            self.assertTrue(f.getresp().startswith("150"))
            got, closed = read_for(data, 60)
            self.assertEqual((len(got), closed), (LIMIT, False))
            check(got)
            # the client cuts it: the usual 426, and the conversation
            # goes on
            data.close()
            with self.assertRaisesRegex(ftplib.error_temp, "^426"):
                f.getresp()
            f.voidcmd("NOOP")
            return [f]
        return hold

    def check_names(self, got):
        names = got.split(b"\r\n")[:-1]     # the last one may be cut
        self.assertEqual(names[:2], [b"name000001", b"name000002"])
        self.assertEqual(names, [b"name%06d" % n
                                 for n in range(1, len(names) + 1)])

    def check_version(self, got):
        self.assertTrue(got.startswith(b"1.0.0-x"), got[:20])
        self.assertEqual(got[6:].strip(b"x"), b"")

    def hold_paced_listing(self, sim):
        rate = 2000
        f = sim.ftp()
        data = open_data(f)
        start = time.monotonic()
        f.putcmd("NLST")
        self.assertTrue(f.getresp().startswith("150"))
        got, closed = read_for(data, 3)
        waited = time.monotonic() - start
        self.assertFalse(closed)
        # never faster than the rate (one small piece ahead at most)
        self.assertLessEqual(len(got), rate * waited + rate * 0.1)
        self.assertGreater(len(got), 12)
        self.assertTrue(got.startswith(b"name000001\r\n"), got[:30])
        return [f, data]

    # --- meanwhile, another conversation

    def greeted(self, sim):
        with socket.create_connection((sim.host, sim.port), timeout=10) as s:
            self.assertTrue(read_for(s, 5, limit=4)[0] == b"220 ")

    def logs_in_up_to_pass(self, sim):
        f = login_raw(sim)
        self.assertTrue(f.welcome.startswith("220 kftpd"))
        f.close()

    def stores(self, sim):
        sim.put("/tmp/small", SMALL)
        sim.wait_event("STORED", "/tmp/small %d" % len(SMALL))

    def reads_version(self, sim):
        f = sim.ftp()
        out = io.BytesIO()
        f.retrbinary("RETR /etc/version", out.write)
        f.close()
        self.assertEqual(out.getvalue(), b"RX350 factory\n")

    def reads_other_files(self, sim):
        f = sim.ftp()
        out = io.BytesIO()
        f.retrbinary("RETR /etc/kftpd.conf", out.write)
        f.cwd("/etc")
        self.assertIn("version", f.nlst())
        f.close()
        self.assertIn(b"on-store", out.getvalue())

    def test_held_until_the_client_cuts(self):
        cases = [  # (fault, extra options, held conversation, meanwhile)
            ("trickle-greeting", (), self.hold_trickle_greeting, self.greeted),
            ("endless-reply", (), self.hold_endless_reply,
             self.logs_in_up_to_pass),
            ("no-line-end", (), self.hold_no_line_end,
             self.logs_in_up_to_pass),
            ("silent-data", (), self.hold_silent("NLST"), self.stores),
            ("silent-data", (), self.hold_silent("RETR /etc/version"),
             self.stores),
            ("endless-listing", (),
             self.hold_endless("NLST", self.check_names), self.reads_version),
            ("endless-listing", ("--fault-rate", "2000"),
             self.hold_paced_listing, self.reads_version),
            ("endless-version", (),
             self.hold_endless("RETR /etc/version", self.check_version),
             self.reads_other_files),
        ]
        for fault, extra, hold, meanwhile in cases:
            with self.subTest(fault=fault, options=extra,
                              hold=hold.__name__):
                sim = self.start_sim("--generation", "rx350",
                                     "--fault", fault, *extra)
                held = hold(sim)
                meanwhile(sim)
                sim.wait_event("FAULT", fault)
                # the simulator ends while the conversation is held, and
                # closes it
                self.assert_clean_stop(sim)
                for conn in held:
                    sock = getattr(conn, "sock", conn)
                    self.assertTrue(read_for(sock, 5)[1], "still open")
                    conn.close()

    def test_pasv_names_an_address_where_nothing_listens(self):
        sim = self.start_sim("--generation", "rx350",
                             "--fault", "pasv-elsewhere")
        f = sim.ftp()
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        self.assertEqual(host, "127.77.77.77")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((host, port), timeout=10).close()
        # the port itself is open, on the control connection's peer
        with socket.create_connection((sim.host, port), timeout=10) as data:
            f.putcmd("NLST")
            self.assertRegex(f.getresp(), "^1(25|50) ")
            names, closed = read_for(data, 10)
            self.assertTrue(closed)
        f.voidresp()
        self.assertIn(b"etc\r\n", names)
        f.close()
        # a client that trusts the address fails, one that does not works
        trusting = sim.ftp()
        trusting.trust_server_pasv_ipv4_address = True
        with self.assertRaises(ConnectionRefusedError):
            trusting.nlst()
        trusting.close()
        f = sim.ftp()
        self.assertIn("etc", f.nlst())
        f.close()
        faults = sim.events("FAULT")
        self.assertEqual(len(faults), 3, faults)
        self.assertTrue(all(e[2].startswith("pasv-elsewhere ") and
                            e[2].endswith(" 127.77.77.77") for e in faults))


class LookTest(SimTestCase):
    """Looks that fail: each is answered with an error, never with an
    empty result, and the device's files stay as they are."""

    def refused_listing_of_tmp(self, sim, f):
        f.cwd("/tmp")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.nlst()
        f.cwd("/")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.nlst("/tmp")
        self.assertIn("tmp", f.nlst())          # elsewhere as usual
        f.cwd("/etc")
        self.assertIn("version", f.nlst())
        self.assertEqual(len(sim.events("FAULT")), 2)

    def dropped_first_etc_listing(self, sim, f):
        self.assertIn("etc", f.nlst())
        f.cwd("/etc")
        with self.assertRaisesRegex(ftplib.error_temp,
                                    "^425 Can't open data connection"):
            f.nlst()
        self.assertIn("KESTO_ZB4410", f.nlst())
        other = sim.ftp()                       # once per run
        other.cwd("/etc")
        self.assertIn("KESTO_ZB4410", other.nlst())
        other.close()
        self.assertEqual(len(sim.events("FAULT")), 1)

    def refused_dele(self, sim, f):
        f.cwd("/tmp")
        f.storbinary("STOR KESTO_UPGRADE.tar", io.BytesIO(SMALL))
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.delete("KESTO_UPGRADE.tar")
        self.assertIn("KESTO_UPGRADE.tar", f.nlst())
        with open(sim.path("/tmp/KESTO_UPGRADE.tar"), "rb") as kept:
            self.assertEqual(kept.read(), SMALL)
        sim.wait_event("FAULT", "refuse-dele")
        self.assertEqual(sim.events("FILE-GONE"), [])

    def refused_cwd(self, sim, f):
        for where in ("/tmp", "etc", ".."):
            with self.assertRaisesRegex(ftplib.error_perm, "^550"):
                f.cwd(where)
            self.assertEqual(f.pwd(), "/")
        self.assertIn("etc", f.nlst())          # still the login directory
        self.assertEqual(len(sim.events("FAULT")), 3)

    def test_failed_looks(self):
        cases = [  # (fault, what a client sees)
            ("refuse-list-tmp", self.refused_listing_of_tmp),
            ("drop-first-etc-listing", self.dropped_first_etc_listing),
            ("refuse-dele", self.refused_dele),
            ("refuse-cwd", self.refused_cwd),
        ]
        for fault, look in cases:
            with self.subTest(fault):
                sim = self.start_sim("--generation", "rx350", "--fault", fault)
                f = sim.ftp()
                look(sim, f)
                f.voidcmd("NOOP")               # the conversation goes on
                f.close()
                self.assertTrue(all(e[2].startswith(fault + " ")
                                    for e in sim.events("FAULT")))
                self.assert_clean_stop(sim)

    def read_version(self, sim):
        f = sim.ftp()
        out = io.BytesIO()
        try:
            f.retrbinary("RETR /etc/version", out.write)
            return out.getvalue()
        except ftplib.error_perm as err:
            self.assertTrue(str(err).startswith("550"), err)
            return None
        finally:
            f.close()

    def test_first_retr_after_each_reboot_is_refused(self):
        sim = self.start_sim("--generation", "rx350",
                             "--fault", "refuse-retr-once-after-reboot")
        version = b"RX350 factory\n"
        self.assertEqual([self.read_version(sim) for _ in range(2)],
                         [version] * 2)
        for boot in (2, 3):
            sim.put("/tmp/reset", b"")
            sim.wait_event("BOOT", count=boot)
            self.connect_until_served(sim)
            self.assertEqual([self.read_version(sim) for _ in range(3)],
                             [None, version, version])
        faults = sim.events("FAULT")
        self.assertEqual(len(faults), 2, faults)
        self.assertTrue(all(re.match(r"refuse-retr-once-after-reboot "
                                     r"\S+ /etc/version$", e[2])
                            for e in faults), faults)
        refused = [e for e in sim.events("REPLY") if " 550 " in e[2]]
        for fault, reply in zip(faults, refused):
            # nothing was sent for the refused one: no 150 between them
            self.assertFalse([e for e in sim.events("REPLY")
                              if fault[0] <= e[0] <= reply[0]
                              and re.search(r" 1[25]0 ", e[2])])


class ReadTest(SimTestCase):
    """Replies that a client must read with care: a listing line that comes
    in two sends, a line longer than a line reader takes, and refused TYPE
    and PASV. The conversation goes on as usual after each."""

    # /etc of a device with both markers, as NLST sends it (byte order)
    ETC = [b"KESTO_ZB4410", b"ethers", b"init.d", b"kftpd.conf", b"version"]

    def listing(self, f, command="NLST"):
        """A listing over a passive data connection of our own:
        ([(seconds after the command went, chunk)], final reply)."""
        data = open_data(f)
        start = time.monotonic()
        f.putcmd(command)
        self.assertRegex(f.getresp(), "^1(25|50) ")
        chunks, closed = read_timed(data, 10)
        data.close()
        self.assertTrue(closed, "the listing did not end")
        return [(t - start, c) for t, c in chunks], f.getresp()

    def test_first_listing_line_comes_in_two_sends(self):
        sim = self.start_sim("--generation", "both",
                             "--fault", "split-listing-line")
        f = sim.ftp()
        f.cwd("/etc")
        chunks, final = self.listing(f)
        self.assertTrue(final.startswith("226 "), final)
        got = b"".join(c for _, c in chunks)
        long_name = b"x" * SPLIT_NAME_BYTES
        self.assertEqual(got, b"".join(n + b"\r\n"
                                       for n in [long_name] + self.ETC))
        # The first send holds 1024 bytes of the name and nothing more;
        # the rest is sent a pause later (never sooner after the command).
        self.assertEqual(len(chunks[0][1]), SPLIT_FIRST_SEND)
        self.assertGreaterEqual(chunks[1][0], SPLIT_PAUSE_SECONDS - 0.01)
        # A line reader gets the whole name, first, from every listing.
        self.assertEqual(f.nlst(), [long_name.decode()] +
                         [n.decode() for n in self.ETC])
        self.assertEqual(f.nlst("/tmp"), [long_name.decode()])
        f.voidcmd("NOOP")
        f.close()
        faults = [e[2].split(" ", 2)[::2] for e in sim.events("FAULT")]
        self.assertEqual(faults, [["split-listing-line", "/etc"]] * 2 +
                         [["split-listing-line", "/tmp"]])

    def test_long_line_after_the_first_name(self):
        long_line = b"x" * LONG_LINE_BYTES
        cases = [  # (NLST argument, names before the line, names after it)
            ("/etc", self.ETC[:1], self.ETC[1:]),
            ("/etc/version", [b"version"], []),
            ("/proc", [], []),      # empty on the FTP side
        ]
        sim = self.start_sim("--generation", "both",
                             "--fault", "long-listing-line")
        f = sim.ftp()
        for where, before, after in cases:
            with self.subTest(where):
                chunks, final = self.listing(f, "NLST " + where)
                self.assertTrue(final.startswith("226 "), final)
                self.assertEqual(b"".join(c for _, c in chunks),
                                 b"".join(n + b"\r\n" for n in
                                          before + [long_line] + after))
        # Python's line reader refuses the line (its limit is 8192 bytes)
        with self.assertRaisesRegex(ftplib.Error, "more than 8192 bytes"):
            f.nlst("/etc")
        f.close()
        faults = [e[2].split(" ", 2)[::2] for e in sim.events("FAULT")]
        self.assertEqual(faults, [["long-listing-line", w] for w in
                                  [c[0] for c in cases] + ["/etc"]])

    def refused_type(self, sim, f):
        for command in ("TYPE I", "TYPE A", "TYPE I"):
            with self.assertRaisesRegex(ftplib.error_perm, "^504 "):
                f.sendcmd(command)
        # transfers without a TYPE go on, in the login's type (ASCII)
        chunks, final = self.listing(f)
        self.assertTrue(final.startswith("226 "), final)
        self.assertIn(b"etc\r\n", b"".join(c for _, c in chunks))
        return 3

    def refused_pasv(self, sim, f):
        f.voidcmd("TYPE I")
        for _ in range(2):
            with self.assertRaisesRegex(ftplib.error_perm, "^502 "):
                f.sendcmd("PASV")
        with self.assertRaisesRegex(ftplib.error_perm, "^502 "):
            f.nlst()
        # active mode still works
        f.set_pasv(False)
        self.assertIn("etc", f.nlst())
        return 3

    def test_refused_commands(self):
        cases = [  # (fault, what a client sees; returns how many it refused)
            ("refuse-type", self.refused_type),
            ("refuse-pasv", self.refused_pasv),
        ]
        for fault, refused in cases:
            with self.subTest(fault):
                sim = self.start_sim("--generation", "rx350", "--fault", fault)
                f = sim.ftp()
                count = refused(sim, f)
                f.voidcmd("NOOP")
                f.close()
                faults = sim.events("FAULT")
                self.assertEqual(len(faults), count, faults)
                self.assertTrue(all(e[2].startswith(fault + " ")
                                    for e in faults))
                self.assert_clean_stop(sim)


if __name__ == "__main__":
    main()
