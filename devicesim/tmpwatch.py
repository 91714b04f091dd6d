"""Watches the device's /tmp for names that come and go, through inotify.

The kernel queues every change, so a file that lives for a millisecond
between two looks of the simulator is still reported, in order. Tests read
these events from the log instead of sampling /tmp over FTP and hoping to
catch a short-lived file.
"""

import ctypes
import errno
import os
import struct

_IN_MOVED_FROM = 0x00000040
_IN_MOVED_TO = 0x00000080
_IN_CREATE = 0x00000100
_IN_DELETE = 0x00000200
_IN_Q_OVERFLOW = 0x00004000
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = 0o2000000

_HEADER = struct.Struct("iIII")   # wd, mask, cookie, len; then the name

_libc = ctypes.CDLL(None, use_errno=True)
_libc.inotify_init1.argtypes = [ctypes.c_int]
_libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_uint32]


class TmpWatch:
    """inotify on one directory of the tree. changes() returns what
    happened since the last call, oldest first, as (kind, device path, how):
    kind "FILE-NEW" (how: created, moved-in) or "FILE-GONE" (deleted,
    moved-out), or ("FILE-EVENTS-LOST", path, "queue-overflow")."""

    def __init__(self, host_dir, device_dir="/tmp"):
        self.host_dir = host_dir
        self.device_dir = device_dir
        self.fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self.fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, "inotify_init1: " + os.strerror(err))
        self.watch()

    def watch(self):
        """(Re)attach to the directory, for instance after a reboot; a
        directory that is missing or a symbolic link is not watched."""
        if os.path.islink(self.host_dir) or not os.path.isdir(self.host_dir):
            return False
        mask = _IN_CREATE | _IN_DELETE | _IN_MOVED_FROM | _IN_MOVED_TO
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(self.host_dir), mask)
        return wd >= 0

    def changes(self):
        if self.fd < 0:
            return []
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
        result = []
        at = 0
        while at + _HEADER.size <= len(data):
            _, mask, _, length = _HEADER.unpack_from(data, at)
            at += _HEADER.size
            name = data[at:at + length].split(b"\0", 1)[0]
            at += length
            path = self.device_dir + "/" + name.decode("latin-1")
            if mask & _IN_Q_OVERFLOW:
                result.append(("FILE-EVENTS-LOST", self.device_dir,
                               "queue-overflow"))
            elif mask & _IN_CREATE:
                result.append(("FILE-NEW", path, "created"))
            elif mask & _IN_MOVED_TO:
                result.append(("FILE-NEW", path, "moved-in"))
            elif mask & _IN_DELETE:
                result.append(("FILE-GONE", path, "deleted"))
            elif mask & _IN_MOVED_FROM:
                result.append(("FILE-GONE", path, "moved-out"))
        return result

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
