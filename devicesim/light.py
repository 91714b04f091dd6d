"""Light simulated devices: many devices served by one process.

Each light device is the full device's FTP server (ftp.py's handler, so the
same replies) on an address of its own, over a small file tree of its own,
but with no sandbox and no programs: the two store hooks are played by the
simulator on a timetable. Storing /tmp/KESTO_UPGRADE_go runs a timed
installer that makes the same files appear and go in /tmp, in the same
order and with the same pauses, as the device's own installer; how long
the archive stays is worked out from the package's size and the flash
speed instead of unpacking it. Storing /tmp/reset reboots the device.

Everything runs on one thread in one IO loop (pyftpdlib's), whatever the
number of devices; one inotify instance watches every device's /tmp.
devicesim/README.md ("Light devices") describes the command line.
"""

import argparse
import ctypes
import errno
import gzip
import hashlib
import heapq
import io
import ipaddress
import os
import shutil
import signal
import socket
import struct
import sys
import tarfile
import tempfile
import time
import traceback
import zlib

from pyftpdlib.handlers import FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

from . import firmware, ftp, tmpwatch
from .cli import FACTORY_PASSWORD
from .device import RESET_REQUEST, UPGRADE_TRIGGER
from .eventlog import EventLog

PACKAGE = "/tmp/KESTO_UPGRADE.pkg"
PACKED = "/tmp/KESTO_UPGRADE.tar.gz"      # the package once the installer has it
ARCHIVE = "/tmp/KESTO_UPGRADE.tar"
DONE = "/tmp/KESTO_UPGRADE_done"
INSTALLER = "/bin/fwupgrade2"
RESET_PROGRAM = "/sbin/kreset"

# The installer's own pauses (payload/script/fwupgrade2): before it stops
# the services (the FTP server goes down), and before it starts the FTP
# server again.
STOP_PAUSE = 2.0
RESTART_PAUSE = 2.0
SHUTDOWN_GRACE = 0.3      # from the reset's reboot request until power off
ARCHIVE_LEAST = 0.05      # the archive's life with unpaced flash (one look)
BIND_RETRY = 0.5          # a server that could not bind tries again
TURN = 0.05               # the loop turns at least this often

# Members of a package that the light installer writes into the tree (the
# rest of the package is only counted): what the tool looks at afterwards.
KEPT_MEMBERS = ("etc/version", "etc/KESTO_ZB4410", "etc/ethers",
                "bin/fwupgrade2")
MEMBER_LIMIT = 1 << 20    # a kept member longer than this is cut
SCAN_LIMIT = 256 << 20    # a package is read up to this many inflated bytes


class PackageContents:
    """What a firmware package holds for the light installer: its unpacked
    size (what gunzip and tar would write) and the kept members, {path:
    (bytes, mode)}. `packed` is False when it is no gzip file at all."""

    def __init__(self, packed, size, members):
        self.packed = packed
        self.size = size
        self.members = members

    def version(self):
        data = self.members.get("etc/version", (b"", 0))[0]
        line = data.split(b"\n", 1)[0].decode("latin-1").strip()
        return line or None


class _Bounded(io.RawIOBase):
    """A reader that ends after `limit` bytes, so that a package that
    inflates without end cannot hold the loop."""

    def __init__(self, raw, limit):
        self.raw = raw
        self.left = limit

    def readable(self):
        return True

    def readinto(self, buf):
        if self.left <= 0:
            raise OSError("package longer than the scan limit")
        n = self.raw.readinto(memoryview(buf)[:min(len(buf), self.left)])
        self.left -= n or 0
        return n


def scan_package(data):
    """PackageContents of a package's bytes (a gzip'd tar). The tar is
    read as a stream, member by member; a broken or endless package
    yields what was read before the fault."""
    if data[:2] != b"\x1f\x8b":
        return PackageContents(False, 0, {})
    # gzip's trailer holds the inflated size (modulo 2^32)
    size = struct.unpack("<I", data[-4:])[0] if len(data) >= 18 else 0
    members = {}
    inflated = _Bounded(gzip.GzipFile(fileobj=io.BytesIO(data)), SCAN_LIMIT)
    try:
        with tarfile.open(fileobj=io.BufferedReader(inflated), mode="r|") as tar:
            for member in tar:
                name = member.name
                while name.startswith("./"):
                    name = name[2:]
                name = name.lstrip("/")
                if name in KEPT_MEMBERS and member.isreg():
                    content = tar.extractfile(member).read(MEMBER_LIMIT)
                    members[name] = (content, member.mode & 0o7777)
    except (OSError, EOFError, tarfile.TarError, zlib.error):
        pass
    return PackageContents(True, size, members)


class PackageCache:
    """Every device of a run gets the same package: read it once."""

    KEEP = 8

    def __init__(self):
        self._known = {}

    def contents(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        key = hashlib.sha256(data).digest()
        found = self._known.get(key)
        if found is None:
            found = scan_package(data)
            if len(self._known) >= self.KEEP:
                self._known.pop(next(iter(self._known)))
            self._known[key] = found
        return found


_libc = ctypes.CDLL(None, use_errno=True)
_libc.inotify_init1.argtypes = [ctypes.c_int]
_libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_uint32]
_WATCHED = (tmpwatch._IN_CREATE | tmpwatch._IN_DELETE |
            tmpwatch._IN_MOVED_FROM | tmpwatch._IN_MOVED_TO)


class SharedTmpWatch:
    """One inotify instance for every device's /tmp (the kernel allows a
    process only a few instances); each change goes to its device's log,
    as the full device's TmpWatch writes them."""

    def __init__(self):
        self.fd = _libc.inotify_init1(tmpwatch._IN_NONBLOCK |
                                      tmpwatch._IN_CLOEXEC)
        if self.fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, "inotify_init1: " + os.strerror(err))
        self.devices = {}     # watch descriptor -> device

    def watch(self, device, host_dir):
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(host_dir), _WATCHED)
        if wd < 0:
            err = ctypes.get_errno()
            raise OSError(err, "inotify_add_watch %s: %s"
                          % (host_dir, os.strerror(err)))
        self.devices[wd] = device

    def dispatch(self):
        """Log what happened in every watched /tmp since the last call."""
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError as err:
                if err.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    break
                raise
            if not chunk:
                break
            data += chunk
        header = tmpwatch._HEADER
        at = 0
        while at + header.size <= len(data):
            wd, mask, _, length = header.unpack_from(data, at)
            at += header.size
            name = data[at:at + length].split(b"\0", 1)[0].decode("latin-1")
            at += length
            if mask & tmpwatch._IN_Q_OVERFLOW:
                for device in self.devices.values():
                    device.log.write("FILE-EVENTS-LOST", "/tmp",
                                     "queue-overflow")
                continue
            device = self.devices.get(wd)
            if device is None:
                continue
            path = "/tmp/" + name
            if mask & tmpwatch._IN_CREATE:
                device.log.write("FILE-NEW", path, "created")
            elif mask & tmpwatch._IN_MOVED_TO:
                device.log.write("FILE-NEW", path, "moved-in")
            elif mask & tmpwatch._IN_DELETE:
                device.log.write("FILE-GONE", path, "deleted")
            elif mask & tmpwatch._IN_MOVED_FROM:
                device.log.write("FILE-GONE", path, "moved-out")

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class LightDevice:
    """One light device: its tree, its event log and, while it serves, its
    FTP server in the shared loop. Offers ftp.py's handler what it asks of
    the full device (no faults)."""

    def __init__(self, sim, host, sock, folder, boot_tree):
        self.sim = sim
        self.host = host
        self.port = sock.getsockname()[1]
        self.folder = folder
        self.tree = os.path.realpath(os.path.join(folder, "tree"))
        self.password = sim.password
        os.makedirs(folder, exist_ok=True)
        self.log = EventLog(os.path.join(folder, "events.log"))
        # what ftp.py's handler reads of a device
        self.faults = frozenset()
        self.fault_file = None
        self.drop_after = 0
        self.fault_rate = 0
        self.etc_listing_dropped = False
        self.retr_refused_boot = 0
        self.vanished = False
        self.boots = 0
        self.server = None
        self.epoch = 0            # bumped at every power-off: stale timers die
        self.state = "off"        # off, running, rebooting
        self.hook_seq = 0
        self.first_socket = sock
        boot_tree(self.tree)
        tmp = os.path.join(self.tree, "tmp")
        sim.tmp_watch.watch(self, tmp)

    # --- what ftp.py asks

    def has_fault(self, name, path=None):
        return False

    def login_refused(self, handler):
        return False

    def device_path(self, host_path):
        return "/" + os.path.relpath(host_path, self.tree)

    def path(self, device_path):
        return os.path.join(self.tree, device_path.lstrip("/"))

    # --- timers

    def later(self, seconds, fn):
        """Call fn after `seconds`, unless the device is powered off (or the
        simulator stops) meanwhile."""
        epoch = self.epoch

        def call():
            if self.epoch == epoch and not self.sim.stopping:
                fn()
        self.sim.ioloop.call_later(seconds, call,
                                   _errback=self.sim.task_failed)

    # --- boot, FTP server, reboot

    def boot(self):
        self.boots += 1
        markers, version = firmware.describe(self.tree)
        self.log.write("BOOT", self.boots,
                       "markers=" + (",".join(markers) or "-"),
                       "version=" + version)
        self.state = "running"
        self.ftp_up()

    def ftp_up(self):
        if self.state != "running" or self.server is not None:
            return
        sock, self.first_socket = self.first_socket, None
        handler = type("LightKftpdHandler", (ftp.DeviceFTPHandler,), {
            "device": self,
            "authorizer": ftp.DeviceAuthorizer(self),
        })
        try:
            server = FTPServer(sock if sock is not None else
                               (self.host, self.port), handler,
                               ioloop=self.sim.ioloop)
        except OSError as err:
            self.log.write("FTP-BIND-FAILED", "%s:%s" % (self.host, self.port),
                           err.strerror or err)
            self.later(BIND_RETRY, self.ftp_up)
            return
        # The loop serves every device: pyftpdlib's limit counts the
        # sockets of all of them.
        server.max_cons = 0
        self.server = server
        self.log.write("FTP-UP", "%s:%d" % (self.host, self.port))

    def ftp_down(self, reason):
        if self.server is None:
            return
        server, self.server = self.server, None
        for handler in list(self.sim.ioloop.socket_map.values()):
            if isinstance(handler, FTPHandler) and \
                    getattr(handler, "device", None) is self:
                handler.close()     # with its data connection
        for handler in list(self.sim.ioloop.socket_map.values()):
            control = getattr(handler, "cmd_channel", None)
            if control is not None and getattr(control, "device", None) is self:
                handler.close()
        server.close()
        self.log.write("FTP-DOWN", reason)

    def reboot(self, reason):
        if self.state != "running":
            return
        self.log.write("REBOOT", reason)
        self.state = "rebooting"
        self.later(SHUTDOWN_GRACE, self._power_cycle)

    def _power_cycle(self):
        self.epoch += 1           # an installer still running dies here
        self.ftp_down("reboot")
        if not self.sim.keep_tmp:
            _empty(os.path.join(self.tree, "tmp"))
        self.sim.tmp_watch.dispatch()
        self.later(self.sim.reboot_outage, self.boot)

    def shutdown(self):
        self.epoch += 1
        self.ftp_down("shutdown")
        self.state = "off"
        self.log.write("SHUTDOWN")
        self.log.close()

    # --- store hooks

    def file_stored(self, handler, host_path, complete):
        path = self.device_path(host_path)
        size = os.path.getsize(host_path) if os.path.exists(host_path) else 0
        self.sim.tmp_watch.dispatch()   # the stored file's FILE-NEW first
        if not complete:
            self.log.write("STORE-INCOMPLETE", handler.peer, path, size)
            return
        self.log.write("STORED", handler.peer, path, size)
        if path == UPGRADE_TRIGGER:
            self._install(self._hook_start(INSTALLER, path))
        elif path == RESET_REQUEST:
            self._reset(self._hook_start(RESET_PROGRAM, path))

    def _hook_start(self, program, path):
        self.hook_seq += 1
        self.log.write("HOOK-START", self.hook_seq, program, path)
        return self.hook_seq

    def _hook_end(self, hook_id, program, status):
        self.sim.tmp_watch.dispatch()   # the program's files first
        self.log.write("HOOK-END", hook_id, program, "status=%d" % status)

    def _reset(self, hook_id):
        """/sbin/kreset: forget the request, then reboot."""
        _remove(self.path(RESET_REQUEST))
        self.sim.tmp_watch.dispatch()
        self.reboot("/sbin/reboot")
        self._hook_end(hook_id, RESET_PROGRAM, 0)

    def _install(self, hook_id):
        """The installer's steps on a timetable (payload/script/fwupgrade2):
        take the package, pause, stop the services (the FTP server with
        them), pause, start the FTP server again (after the restart
        outage), then the archive, then the done marker."""
        try:
            mode = os.stat(self.path(INSTALLER)).st_mode
        except OSError:
            self._hook_end(hook_id, INSTALLER, 127)     # not found
            return
        if not mode & 0o111:
            self._hook_end(hook_id, INSTALLER, 126)     # not executable
            return
        if not os.path.isfile(self.path(PACKAGE)):
            self._hook_end(hook_id, INSTALLER, 1)       # "Image firmware not present"
            return
        os.replace(self.path(PACKAGE), self.path(PACKED))
        self.sim.tmp_watch.dispatch()

        def stop_services():
            self.ftp_down("kftpd-ended")
            self.later(RESTART_PAUSE, restart)

        def restart():
            self.later(self.sim.restart_outage, unpack)

        def unpack():
            self.ftp_up()
            _remove(self.path(DONE))
            contents = self.sim.packages.contents(self.path(PACKED))
            if contents is None or not contents.packed:
                finish(None)        # gunzip refused it: nothing unpacked
                return
            _touch(self.path(ARCHIVE))
            self.sim.tmp_watch.dispatch()   # logged now: its life starts here
            life = self.sim.archive_life(contents.size)
            self.later(life / 2, unzipped)
            self.later(life, lambda: finish(contents))

        def unzipped():
            _remove(self.path(PACKED))
            self.sim.tmp_watch.dispatch()

        def finish(contents):
            if contents is not None:
                unzipped()      # due at the same moment with a life of 0
                for name, (data, member_mode) in contents.members.items():
                    _write(self.path(name), data, member_mode)
            _remove(self.path(ARCHIVE))
            _touch(self.path(DONE))
            self._hook_end(hook_id, INSTALLER, 0)

        self.later(STOP_PAUSE, stop_services)


def _touch(path):
    open(path, "ab").close()


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _write(path, data, mode):
    """Write a file as tar would: a link or file in its place is replaced."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    _remove(path)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _empty(path):
    """A reboot empties the RAM disk /tmp."""
    if os.path.islink(path) or not os.path.isdir(path):
        return
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full, ignore_errors=True)
        else:
            _remove(full)


LIGHT_MARK = "light-device"   # in a device's folder: the folder is ours


class LightSim:
    """Every light device of the process and the loop that serves them."""

    def __init__(self, args):
        self.password = args.password
        self.keep_tmp = args.keep_tmp
        self.restart_outage = args.restart_outage
        self.reboot_outage = args.reboot_outage
        self.flash_speed = args.flash_speed * 1e6
        self.archive_seconds = args.archive_seconds
        self.generation = args.generation
        self.factory = None
        self.packages = PackageCache()
        self.ioloop = IOLoop()
        self.tmp_watch = SharedTmpWatch()
        self.stopping = False
        self.devices = []
        self.task_errors = 0
        if args.factory_package:
            self.factory = self.packages.contents(args.factory_package)
            if self.factory is None or not self.factory.packed:
                raise RuntimeError("cannot read the package %s"
                                   % args.factory_package)

    def archive_life(self, size):
        """How long /tmp/KESTO_UPGRADE.tar stays: gunzip writes the
        unpacked size, then tar writes it again, at the flash speed."""
        if self.archive_seconds is not None:
            return self.archive_seconds
        if self.flash_speed <= 0:
            return ARCHIVE_LEAST
        return max(ARCHIVE_LEAST, 2.0 * size / self.flash_speed)

    def task_failed(self):
        """A device's timer failed (pyftpdlib calls this inside its
        except clause): say so on stderr, the device goes on."""
        self.task_errors += 1
        traceback.print_exc(file=sys.stderr)

    def add(self, root, sock, host, fresh):
        port = sock.getsockname()[1]
        folder = os.path.join(root, "%s_%d" % (host, port))
        device = LightDevice(self, host, sock, folder,
                             lambda tree: self._prepare(folder, tree, fresh))
        self.devices.append(device)
        return device

    def _prepare(self, folder, tree, fresh):
        """A factory tree when asked for (or when the device has none yet);
        otherwise the device boots what its tree holds."""
        os.makedirs(folder, exist_ok=True)
        mark = os.path.join(folder, LIGHT_MARK)
        has_tree = os.path.isdir(tree) and os.listdir(tree)
        if has_tree and not os.path.exists(mark):
            raise RuntimeError("%s holds a tree this simulator did not "
                               "make; refusing to overwrite it" % tree)
        if has_tree and not fresh:
            os.makedirs(os.path.join(tree, "tmp"), exist_ok=True)
            return
        shutil.rmtree(tree, ignore_errors=True)
        _touch(mark)
        if self.factory is not None:
            names = self.factory.members
            generation = {(True, True): "both", (True, False): "rx350",
                          (False, True): "rx210", (False, False): "none"}[
                ("etc/KESTO_ZB4410" in names, "etc/ethers" in names)]
            firmware.write_firmware(tree, generation)
            for name, (data, mode) in names.items():
                _write(os.path.join(tree, name), data, mode)
        else:
            firmware.write_firmware(tree, self.generation or "rx350")
        os.makedirs(os.path.join(tree, "var/run"), exist_ok=True)

    def run(self, out):
        for device in self.devices:
            device.boot()
        self.tmp_watch.dispatch()
        for device in self.devices:
            out.write("READY %s %d\n" % (device.host, device.port))
        out.flush()
        parent = os.getppid()
        sched = self.ioloop.sched
        try:
            while not self.stopping and os.getppid() == parent:
                # pyftpdlib's handlers push their idle timers back by
                # changing them in place in the scheduler's heap; with many
                # connections one such timer can end up on top and hold
                # every timer below it (a device's restart) until it is due.
                heapq.heapify(sched._tasks)
                wait = TURN
                if sched._tasks:
                    wait = max(0.0, min(wait, sched._tasks[0].timeout -
                                        time.monotonic()))
                # never 0: pyftpdlib's epoll takes 0 for "wait for ever"
                self.ioloop.poll(max(wait, 0.001))
                sched.poll()
                self.tmp_watch.dispatch()
        finally:
            self.stopping = True
            for device in self.devices:
                device.shutdown()
            self.ioloop.close()
            self.tmp_watch.close()

    def stop(self):
        self.stopping = True


def _bind(host, port):
    """A listening socket on host:port (0: a free port)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(100)
    except OSError:
        sock.close()
        raise
    return sock


def _endpoints(args, parser):
    """[(host, port)] of the devices, in the order given."""
    if args.listen:
        found = []
        for item in args.listen:
            host, sep, port = item.rpartition(":")
            host = host.strip("[]")
            if not sep or not host or not port.isdigit() or int(port) > 65535:
                parser.error("--listen needs ADDRESS:PORT, got %r" % item)
            found.append((host, int(port)))
        return found
    if args.addresses:
        first, count = args.addresses
        try:
            start = ipaddress.IPv4Address(first)
            count = int(count)
        except ValueError:
            parser.error("--addresses needs an IPv4 address and a count")
        if not 1 <= count <= 4096:
            parser.error("--addresses: the count must be 1..4096")
        return [(str(start + i), args.port) for i in range(count)]
    if not 1 <= args.count <= 4096:
        parser.error("--count must be 1..4096")
    if args.port == 0:
        return [(args.host, 0)] * args.count
    if args.port + args.count - 1 > 65535:
        parser.error("--port + --count runs past port 65535")
    return [(args.host, args.port + i) for i in range(args.count)]


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m devicesim.light",
        description="Many light simulated devices in one process: the "
                    "device's FTP server on an address each, a timed "
                    "installer instead of the device's programs. Prints "
                    "'READY HOST PORT' for every device once all listen; "
                    "runs until SIGTERM, SIGINT or SIGHUP.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--count", type=int, default=1,
                       help="devices on --host: with --port 0 each on a "
                            "free port, else on --port, --port + 1, ... "
                            "(default 1)")
    where.add_argument("--addresses", nargs=2, metavar=("FIRST", "COUNT"),
                       help="COUNT devices on consecutive IPv4 addresses "
                            "from FIRST, each on --port")
    where.add_argument("--listen", action="append", metavar="ADDRESS:PORT",
                       help="a device on this address and port (repeatable)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address of the --count devices (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=21,
                   help="FTP port; 0 picks free ones (default 21)")
    p.add_argument("--root", metavar="DIR",
                   help="the devices' folders, DIR/HOST_PORT/ (default: a "
                        "temporary folder, removed at exit)")
    p.add_argument("--password",
                   default=os.environ.get("QUELVARD_FACTORY_PASSWORD",
                                          FACTORY_PASSWORD),
                   help="root's password (default: the factory password)")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--generation", choices=firmware.GENERATIONS,
                        help="start every device from this generation's "
                             "factory tree")
    source.add_argument("--factory-package", metavar="FILE",
                        help="start every device running this package: "
                             "the factory tree of its markers with its "
                             "version")
    p.add_argument("--flash-speed", type=float, default=1.0, metavar="MB_S",
                   help="the archive stays for twice the package's "
                        "unpacked size at this speed; 0 = at once "
                        "(default 1.0)")
    p.add_argument("--archive-seconds", type=float, metavar="S",
                   help="the archive stays this long, whatever the package")
    p.add_argument("--restart-outage", type=float, default=1.0,
                   metavar="SECONDS",
                   help="the FTP server's restart outage (default 1.0)")
    p.add_argument("--reboot-outage", type=float, default=3.0,
                   metavar="SECONDS",
                   help="how long a reboot keeps a device off (default 3.0)")
    p.add_argument("--keep-tmp", action="store_true",
                   help="keep /tmp across reboots")
    return p


def _raise_file_limit(wanted):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (min(wanted, hard), hard))
        except (OSError, ValueError):
            pass


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    for name in ("flash_speed", "restart_outage", "reboot_outage"):
        if getattr(args, name) < 0:
            parser.error("--%s must be 0 or more" % name.replace("_", "-"))
    if args.archive_seconds is not None and args.archive_seconds < 0:
        parser.error("--archive-seconds must be 0 or more")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0..65535")
    endpoints = _endpoints(args, parser)
    # each device: its listener, its log, a few connections
    _raise_file_limit(1024 + 8 * len(endpoints))

    temporary = None
    root = args.root
    if root is None:
        temporary = root = tempfile.mkdtemp(prefix="devicesim-light-")
    sim = None
    sockets = []
    try:
        sim = LightSim(args)
        for host, port in endpoints:
            sockets.append((host, _bind(host, port)))
        fresh = bool(args.generation or args.factory_package)
        for host, sock in sockets:
            sim.add(root, sock, host, fresh)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda *_: sim.stop())
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -10)   # timers on time
        except OSError:
            pass
        sim.run(sys.stdout)
        return 0
    except (RuntimeError, OSError) as err:
        print("devicesim.light: %s" % err, file=sys.stderr)
        return 1
    finally:
        for _, sock in sockets:
            sock.close()
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
