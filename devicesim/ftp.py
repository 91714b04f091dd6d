"""The device's FTP server (kftpd), built on pyftpdlib.

One user, "root", whose home is the device tree, so the client sees the
tree as "/". pyftpdlib provides passive mode, CWD, STOR in types A and I
(type A stores CR LF as LF), RETR, NLST with bare names and SITE CHMOD;
the classes below add the event log, the store hooks and the fault knobs.
"""

import itertools
import logging
import socket
import string
import struct
import time

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

USER = "root"
BANNER = "kftpd ready."

# pyftpdlib reports through the logging module; the simulator's own log is
# the event log, and stdout carries only the READY line.
logging.getLogger("pyftpdlib").addHandler(logging.NullHandler())
logging.getLogger("pyftpdlib").setLevel(logging.ERROR)
logging.getLogger("pyftpdlib").propagate = False


class DeviceAuthorizer(DummyAuthorizer):
    def __init__(self, device):
        super().__init__()
        self.device = device
        self.add_user(USER, device.password, device.tree, perm="elradfmwMT")

    def validate_authentication(self, username, password, handler):
        if self.device.has_fault("refuse-login"):
            self.device.log.write("FAULT", "refuse-login", handler.peer)
            raise AuthenticationFailed("Login incorrect.")
        if self.device.login_refused(handler):
            # As a server that is still too busy just after its reset.
            self.device.log.write("FAULT", "refuse-logins-after-reset",
                                  handler.peer)
            raise AuthenticationFailed("Too many users, try again later.")
        super().validate_authentication(username, password, handler)


def _reset_on_close(sock):
    """Make close() send a TCP reset, as when a connection is cut."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
    except OSError:
        pass


TCP_ESTABLISHED = 1       # tcpi_state, the first byte of struct tcp_info


def _peer_gone(sock):
    """True when the other end has closed or reset a connection that is
    not being read (so no end-of-file can be seen): the kernel's TCP state
    is no longer ESTABLISHED."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return True
    return info[0] != TCP_ESTABLISHED


class DeviceDTPHandler(DTPHandler):
    """Data connection; cuts uploads short when a drop fault is set, or
    stops reading them when stall-upload is set."""

    STALL_CHECK_SECONDS = 0.2   # how often a stalled upload's peer is looked at

    _stalled = False    # an upload no longer read
    _quiet = False      # its end is never answered on the control connection
    _rate = 0           # bytes per second of a paced stream, 0 = unpaced
    _next_send = 0.0

    def handle_read(self):
        if self._stalled:
            return
        if self._quiet and not self.receive:
            self.recv(self.ac_in_buffer_size)   # nothing is expected; EOF ends it
            return
        DTPHandler.handle_read(self)
        if self._closed or not self.receive:
            return
        device = self.cmd_channel.device
        if self.tot_bytes_received < device.drop_after:
            return
        name = getattr(self.file_obj, "name", None)
        if device.has_fault("stall-upload", name):
            self._stall()
        elif device.has_fault("drop-data-mid-upload", name):
            device.log.write("FAULT", "drop-data-mid-upload",
                             self.cmd_channel.peer, self.tot_bytes_received)
            _reset_on_close(self.socket)
            self._resp = ("426 Connection closed; transfer aborted.",
                          logging.getLogger("pyftpdlib").info)
            self.transfer_finished = False
            self.close()
        elif device.has_fault("drop-control-mid-upload", name):
            control = self.cmd_channel
            device.log.write("FAULT", "drop-control-mid-upload",
                             control.peer, self.tot_bytes_received)
            _reset_on_close(self.socket)
            _reset_on_close(control.socket)
            self._resp = ()
            control.close()

    handle_read_event = handle_read

    def _stall(self):
        """Stop reading the upload, as a server that hangs in the middle of
        it: nothing is read, closed or answered any more, on this data
        connection and on its control connection. The client's send blocks
        once the kernel's buffers are full. The connection ends when the
        client closes the control connection, when the client's side of
        the data connection goes away (a reset, or a close that the kernel
        could deliver), or when the server closes (reboot, shutdown); the
        upload then ends as incomplete, with no reply."""
        control = self.cmd_channel
        control.device.log.write("FAULT", "stall-upload", control.peer,
                                 self.tot_bytes_received)
        self._stalled = True
        self._quiet = True
        self._resp = ()
        self.modify_ioloop_events(0)
        if self._idler is not None and not self._idler.cancelled:
            self._idler.cancel()
        control.go_silent()
        self._tasks.append(self.ioloop.call_every(
            self.STALL_CHECK_SECONDS, self._check_peer,
            _errback=self.handle_error))

    def _check_peer(self):
        if not self._closed and _peer_gone(self.socket):
            self.handle_close()

    def hush(self):
        """Keep the data connection open and send nothing on it, ever; its
        end (the client's close, the server's) is never answered."""
        self._quiet = True
        self._initialized = True
        if self._idler is not None and not self._idler.cancelled:
            self._idler.cancel()
        self.modify_ioloop_events(self.ioloop.READ)

    def stream(self, source, rate=0):
        """Send source's bytes for ever: as fast as the client reads, or
        at `rate` bytes per second. A client that cuts the data connection
        gets the usual 426 on the control connection."""
        self._rate = rate
        self._next_send = time.monotonic()
        # A client that stops reading is held for ever too.
        if self._idler is not None and not self._idler.cancelled:
            self._idler.cancel()
        chunk = self.ac_out_buffer_size
        if rate:
            # small pieces, so that a slow stream trickles instead of
            # bursting a second's worth at once
            chunk = max(1, min(chunk, int(rate * self.PACE_SECONDS)))
        self.push_with_producer(_EndlessProducer(source, chunk))

    def send_in_two(self, data, first, pause):
        """Send data[:first] in one send, then, `pause` seconds later, the
        rest; then the transfer ends as usual (226)."""
        self.cmd = "NLST"
        self.push(data[:first])
        if not self.producer_fifo:
            # nothing left to write: no write events until the rest is due
            self.modify_ioloop_events(0)
        self.call_later(pause, self._send_rest, data[first:])

    def _send_rest(self, rest):
        if not self._closed:
            self.push(rest)
            self.close_when_done()

    def cut(self):
        """Reset the data connection, with no reply on the control one."""
        self._quiet = True
        _reset_on_close(self.socket)
        self.handle_close()

    PACE_SECONDS = 0.1  # a paced stream sends about this often

    def send(self, data):
        sent = DTPHandler.send(self, data)
        if self._rate and sent and not self._closed:
            # Wait until the bytes just sent are due: no write events
            # until then (a reset or hang-up is still noticed).
            now = time.monotonic()
            self._next_send = max(self._next_send, now) + sent / self._rate
            if self._next_send > now:
                self.modify_ioloop_events(0)
                self._pacer = self.ioloop.call_later(
                    self._next_send - now, self._resume,
                    _errback=self.handle_error)
        return sent

    _pacer = None

    def _resume(self):
        self._pacer = None
        if not self._closed:
            self.modify_ioloop_events(self.ioloop.WRITE)

    def close(self):
        if self._pacer is not None and not self._pacer.cancelled:
            self._pacer.cancel()
        DTPHandler.close(self)

    def handle_close(self):
        if self._quiet:
            # The transfer never completes and is never answered: a
            # stalled upload took only part of the file, a silent data
            # connection sent nothing.
            self.transfer_finished = False
            self._resp = ()
            self.close()
            return
        DTPHandler.handle_close(self)

    def handle_error(self):
        if self._quiet:
            self.transfer_finished = False
            self._resp = ()
            self.close()
            return
        DTPHandler.handle_error(self)


class _EndlessProducer:
    """An asynchat producer that never runs dry: `chunk` bytes of source
    (an iterator of bytes) per call."""

    def __init__(self, source, chunk):
        self.source = source
        self.chunk = chunk
        self.buffer = b""

    def more(self):
        while len(self.buffer) < self.chunk:
            self.buffer += next(self.source)
        data, self.buffer = self.buffer[:self.chunk], self.buffer[self.chunk:]
        return data


def endless_names():
    """An endless listing: name000001, name000002, ..."""
    for n in itertools.count(1):
        yield b"name%06d\r\n" % n


def endless_version():
    """An /etc/version that never ends."""
    yield b"1.0.0-"
    while True:
        yield b"x" * 4096


ELSEWHERE = "127.77.77.77"  # pasv-elsewhere: a loopback address nobody serves

SPLIT_NAME_BYTES = 1500     # split-listing-line: the first name's length,
SPLIT_FIRST_SEND = 1024     # the bytes of it in the first send,
SPLIT_PAUSE_SECONDS = 0.5   # and the pause before the rest
LONG_LINE_BYTES = 9000      # long-listing-line: the line, without CR LF


def with_long_line(listing):
    """An NLST listing (names, each ended by CR LF) with a 9000-byte line
    after its first name (alone in an empty listing)."""
    names = listing.split(b"\r\n")[:-1]
    names.insert(min(1, len(names)), b"x" * LONG_LINE_BYTES)
    return b"".join(n + b"\r\n" for n in names)


class DeviceFTPHandler(FTPHandler):
    """Control connection of one client. The class attribute `device` (set
    by make_server) is the simulator that owns the tree, log and hooks."""

    device = None
    banner = BANNER
    dtp_handler = DeviceDTPHandler
    auth_failed_timeout = 0.2
    use_sendfile = False

    def __init__(self, conn, server, ioloop=None):
        self.peer = "-"
        self._silent = False
        self._gone = False
        super().__init__(conn, server, ioloop=ioloop)
        if self.remote_ip:
            self.peer = "%s:%s" % (self.remote_ip, self.remote_port)

    def handle(self):
        self.device.log.write("CONNECT", self.peer)
        if self.device.has_fault("trickle-greeting"):
            # A greeting that never ends: one letter every 2 s, no line end.
            self.device.log.write("FAULT", "trickle-greeting", self.peer)
            self.go_silent()
            self.push("220 ")
            letters = itertools.cycle(string.ascii_lowercase)
            self.call_every(self.TRICKLE_SECONDS,
                            lambda: self.push(next(letters)))
            return
        if self.device.has_fault("never-answer"):
            # Keep the connection, say nothing, ever.
            self.device.log.write("FAULT", "never-answer", self.peer)
            self.go_silent()
            return
        if self.device.has_fault("hang-after-reboot") and self.device.boots > 1:
            # The same, but only once the device has rebooted.
            self.device.log.write("FAULT", "hang-after-reboot", self.peer)
            self.go_silent()
            return
        if self.device.vanished:
            # Gone from the network: whatever connects hears nothing.
            self.device.log.write("FAULT", "vanish-after-trigger", self.peer)
            self.go_silent()
            return
        super().handle()

    TRICKLE_SECONDS = 2.0       # trickle-greeting: one letter this often
    ENDLESS_REPLY_SECONDS = 0.5  # endless-reply: one line this often

    def call_every(self, seconds, target):
        """Call target every `seconds` until the connection closes."""
        self._tasks.append(self.ioloop.call_every(
            seconds, target, _errback=self.handle_error))

    def go_silent(self):
        """From now on, commands are logged but never answered, and the
        connection stays open until the client closes it."""
        self._silent = True
        if self._idler is not None and not self._idler.cancelled:
            self._idler.cancel()

    def cut(self):
        """Reset the control connection and its data connection, with no
        further reply."""
        self.go_silent()
        if self.data_channel is not None and not self.data_channel._closed:
            self.data_channel.cut()
        _reset_on_close(self.socket)
        self.close()

    def pre_process_command(self, line, cmd, arg):
        self.device.log.write("CMD", self.peer,
                              "PASS ****" if cmd == "PASS" else line)
        if not self._silent:
            super().pre_process_command(line, cmd, arg)

    def respond(self, resp, logfun=None):
        if self._silent:
            # Not even pyftpdlib's own time-outs ("421 ... timed out").
            return
        self.device.log.write("REPLY", self.peer, resp)
        if logfun is None:
            super().respond(resp)
        else:
            super().respond(resp, logfun=logfun)

    # --- misbehaving replies

    def ftp_PASS(self, line):
        if self.device.has_fault("endless-reply"):
            # A multi-line reply whose last line never comes.
            self.device.log.write("FAULT", "endless-reply", self.peer)
            self.go_silent()
            self.push("230-still here\r\n")
            self.call_every(self.ENDLESS_REPLY_SECONDS,
                            lambda: self.push("230-still here\r\n"))
            return None
        if self.device.has_fault("no-line-end"):
            # A reply whose line never ends, then silence.
            self.device.log.write("FAULT", "no-line-end", self.peer)
            self.go_silent()
            self.push("230 logged in")
            return None
        return super().ftp_PASS(line)

    def ftp_TYPE(self, line):
        if self.device.has_fault("refuse-type"):
            self.device.log.write("FAULT", "refuse-type", self.peer)
            self.respond("504 Command not implemented for that parameter.")
            return None
        return super().ftp_TYPE(line)

    def ftp_PASV(self, line):
        if self.device.has_fault("refuse-pasv"):
            self.device.log.write("FAULT", "refuse-pasv", self.peer)
            self.respond("502 Command not implemented.")
            return None
        if self.device.has_fault("pasv-elsewhere"):
            # The reply names an address where nothing listens; the data
            # port itself is open on the server's own address.
            self.device.log.write("FAULT", "pasv-elsewhere", self.peer,
                                  ELSEWHERE)
            self.masquerade_address = ELSEWHERE
        return super().ftp_PASV(line)

    def ftp_CWD(self, path):
        if self.device.has_fault("refuse-cwd"):
            self.device.log.write("FAULT", "refuse-cwd", self.peer,
                                  self.device.device_path(path))
            self.respond("550 Permission denied.")
            return None
        return super().ftp_CWD(path)

    def ftp_DELE(self, path):
        if self.device.has_fault("refuse-dele"):
            self.device.log.write("FAULT", "refuse-dele", self.peer,
                                  self.device.device_path(path))
            self.respond("550 Operation not permitted.")
            return None
        return super().ftp_DELE(path)

    def ftp_NLST(self, path):
        device = self.device
        where = device.device_path(path)
        if device.has_fault("refuse-list-tmp") and where == "/tmp":
            device.log.write("FAULT", "refuse-list-tmp", self.peer, where)
            self.respond("550 Permission denied.")
            return None
        if device.has_fault("drop-first-etc-listing") and where == "/etc" \
                and not device.etc_listing_dropped:
            # Once per run, as a data connection that failed to open.
            device.etc_listing_dropped = True
            device.log.write("FAULT", "drop-first-etc-listing", self.peer,
                             where)
            self._drop_data_connection()
            self.respond("425 Can't open data connection.")
            return None
        if device.has_fault("silent-data"):
            device.log.write("FAULT", "silent-data", self.peer, where)
            self._on_data(lambda dtp: dtp.hush())
            self.go_silent()
            return None
        if device.has_fault("endless-listing"):
            device.log.write("FAULT", "endless-listing", self.peer, where)
            self._on_data(lambda dtp: dtp.stream(endless_names(),
                                                 device.fault_rate))
            return None
        if device.has_fault("long-listing-line") or \
                device.has_fault("split-listing-line"):
            self._listing_where = where     # for push_dtp_data
            try:
                return super().ftp_NLST(path)
            finally:
                self._listing_where = None
        return super().ftp_NLST(path)

    _listing_where = None   # an NLST's device path while its data is made

    def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
        where = self._listing_where
        if cmd != "NLST" or where is None or isproducer:
            return super().push_dtp_data(data, isproducer, file, cmd)
        device = self.device
        if device.has_fault("long-listing-line"):
            device.log.write("FAULT", "long-listing-line", self.peer, where)
            data = with_long_line(data)
        if not device.has_fault("split-listing-line"):
            return super().push_dtp_data(data, isproducer, file, cmd)
        # A first line that comes in two sends, half a second apart.
        device.log.write("FAULT", "split-listing-line", self.peer, where)
        data = b"x" * SPLIT_NAME_BYTES + b"\r\n" + data
        self._on_data(lambda dtp: dtp.send_in_two(data, SPLIT_FIRST_SEND,
                                                  SPLIT_PAUSE_SECONDS))
        return None

    def _drop_data_connection(self):
        self._shutdown_connecting_dtp()
        if self.data_channel is not None:
            self.data_channel.close()
            self.data_channel = None

    _data_start = None  # what to do with the data connection once it is there

    def _on_data(self, start):
        """Answer 150 and hand the data connection to start(dtp), now or
        once the client has connected it."""
        self.respond("150 File status okay. About to open data connection.")
        if self.data_channel is not None:
            start(self.data_channel)
        else:
            self._data_start = start

    def _on_dtp_connection(self):
        start, self._data_start = self._data_start, None
        super()._on_dtp_connection()
        if start is not None and self.data_channel is not None:
            start(self.data_channel)

    SLOW_STORE_SECONDS = 1.5

    def ftp_STOR(self, file, mode="w"):
        if self.device.has_fault("refuse-store", file):
            # As a device whose storage is full answers.
            self.device.log.write("FAULT", "refuse-store", self.peer, file)
            self.respond("552 Requested file action aborted. Exceeded storage allocation.")
            return None
        if self.device.has_fault("slow-store", file) and not getattr(self, "_slowed", False):
            # As a server that has just restarted and is slow to take a file.
            self.device.log.write("FAULT", "slow-store", self.peer, file)
            self._slowed = True
            self.ioloop.call_later(self.SLOW_STORE_SECONDS,
                                   lambda: None if self._closed else
                                   FTPHandler.ftp_STOR(self, file, mode),
                                   _errback=self.handle_error)
            return None
        return super().ftp_STOR(file, mode)

    def ftp_RETR(self, file):
        if self.device.has_fault("refuse-retr"):
            # As a file that cannot be read; no data is sent.
            self.device.log.write("FAULT", "refuse-retr", self.peer,
                                  self.device.device_path(file))
            self.respond("550 Permission denied.")
            return None
        device = self.device
        path = device.device_path(file)
        if device.has_fault("refuse-retr-once-after-reboot") and \
                device.boots > 1 and device.retr_refused_boot != device.boots:
            # The first RETR after each reboot fails.
            device.retr_refused_boot = device.boots
            device.log.write("FAULT", "refuse-retr-once-after-reboot",
                             self.peer, path)
            self.respond("550 Permission denied.")
            return None
        if device.has_fault("silent-data"):
            device.log.write("FAULT", "silent-data", self.peer, path)
            self._on_data(lambda dtp: dtp.hush())
            self.go_silent()
            return None
        if device.has_fault("endless-version") and path == "/etc/version":
            device.log.write("FAULT", "endless-version", self.peer, path)
            self._on_data(lambda dtp: dtp.stream(endless_version(),
                                                 device.fault_rate))
            return None
        return super().ftp_RETR(file)

    def ftp_SITE_CHMOD(self, path, mode):
        if self.device.has_fault("refuse-chmod"):
            self.device.log.write("FAULT", "refuse-chmod", self.peer)
            self.respond("550 Operation not permitted.")
            return None
        return super().ftp_SITE_CHMOD(path, mode)

    def on_file_received(self, file):
        self.device.file_stored(self, file, complete=True)

    def on_incomplete_file_received(self, file):
        self.device.file_stored(self, file, complete=False)

    def _on_dtp_close(self):
        # A silent connection (a stalled upload's) gets no idle timer
        # either: its "421 timed out" would be an answer.
        if self._closed or self._silent:
            self.data_channel = None
            return
        super()._on_dtp_close()

    def close(self):
        if self.peer != "-" and not self._gone:
            self._gone = True
            self.device.log.write("DISCONNECT", self.peer)
        super().close()


def cut_connections(server):
    """Reset every connection of the server (control and data), with no
    further reply; the listener stays."""
    for handler in list(server.ioloop.socket_map.values()):
        if isinstance(handler, (DeviceFTPHandler, DeviceDTPHandler)) and \
                not handler._closed:
            handler.cut()


def make_server(device, host, port):
    """Listen on host:port with a fresh IO loop; raises OSError when the
    address cannot be bound."""
    handler = type("KftpdHandler", (DeviceFTPHandler,), {
        "device": device,
        "authorizer": DeviceAuthorizer(device),
    })
    return FTPServer((host, port), handler, ioloop=IOLoop())
