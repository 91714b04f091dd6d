"""The simulated device: boots the tree in a sandbox, runs its FTP server
while the device's kftpd process lives, starts the store hooks, reboots.

Everything runs on one thread (the FTP server's IO loop is polled from the
main loop), except the reader of the device's events FIFO, which only
queues lines.

The FTP server follows the device's kftpd process: the simulator watches
the sandbox's processes, and when the kftpd process it serves for ends
(the upgrader kills it, or "/etc/init.d/kftpd stop"), it closes the
listener and every connection. When a new kftpd process appears, it listens
again on the same port after the restart outage (at boot: at once), and
then creates /var/run/kftpd.ready, which the start-up script waits for.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import firmware, ftp
from .eventlog import EventLog
from .sandbox import ControlChannel, FlashThrottle, Sandbox
from .tmpwatch import TmpWatch

SCAN_INTERVAL = 0.1       # seconds between looks at the device's processes
BUSY_INTERVAL = 0.01      # the same while a hook runs and writes are paced
SHUTDOWN_GRACE = 0.3      # from a reboot request until the device goes down
BOOT_LIMIT = 20.0         # the first boot must bring up FTP within this

FAULTS = ("refuse-login", "drop-control-mid-upload", "drop-data-mid-upload",
          "never-answer", "refuse-chmod", "no-archive", "no-marker",
          "refuse-store", "slow-store", "fall-back", "stall-upload",
          "hang-after-reboot", "refuse-retr",
          # devices that hold the client until it cuts them
          "trickle-greeting", "endless-reply", "no-line-end",
          "pasv-elsewhere", "silent-data", "endless-listing",
          "endless-version", "refuse-list-tmp",
          # looks that fail
          "drop-first-etc-listing", "refuse-dele", "refuse-cwd",
          "refuse-retr-once-after-reboot",
          # devices that leave a naive tool with false evidence
          "ignore-reset", "refuse-logins-after-reset", "vanish-after-trigger",
          # replies a client must read with care
          "split-listing-line", "long-listing-line", "refuse-type",
          "refuse-pasv")

UPGRADE_TRIGGER = "/tmp/KESTO_UPGRADE_go"
RESET_REQUEST = "/tmp/reset"


class BootError(RuntimeError):
    pass


class Device:
    def __init__(self, tree, host="127.0.0.1", port=21, password="",
                 faults=(), flash_speed=0.0, restart_outage=1.0,
                 reboot_outage=3.0, drop_after=65536, log=None,
                 console=None, stdout=None, fault_file=None, keep_tmp=False,
                 fault_rate=0):
        self.tree = os.path.realpath(tree)
        self.host = host
        self.port = port
        self.password = password
        self.faults = frozenset(faults)
        self.fault_file = fault_file  # upload faults hit only this name
        self.restart_outage = restart_outage
        self.reboot_outage = reboot_outage
        self.drop_after = drop_after
        self.fault_rate = fault_rate  # endless streams' bytes/s, 0 = unpaced
        self.etc_listing_dropped = False  # drop-first-etc-listing acted
        self.retr_refused_boot = 0   # boot whose first RETR was refused
        self.refuse_next_login = False  # a reset was stored since the last
        self.refused_login = None     # refused connection (its handler)
        self.vanished = False     # vanish-after-trigger acted
        self.keep_tmp = keep_tmp  # /tmp survives reboots
        self.log = log if log is not None else EventLog(None)
        self.console = console
        self.stdout = stdout if stdout is not None else sys.stdout
        self.throttle = FlashThrottle(flash_speed) if flash_speed > 0 else None

        self.rundir = tempfile.mkdtemp(prefix="devicesim-")
        self.control = ControlChannel(self.rundir)
        self.sandbox = None
        self.tmp_watch = None     # names coming and going in /tmp
        self.server = None
        self.state = "off"        # off, booting, running, rebooting
        self.boots = 0
        self.announced = False
        self.ftpd_pid = None      # kftpd process the server belongs to
        self.pending = None       # (pid, due): a new kftpd coming up
        self.boot_deadline = None
        self.timers = []          # [(due, function)]
        self.hook_seq = 0
        self.hooks = {}           # hook id -> program
        self.ending = []          # [id, program, status, bytes to flush]
        self.stop_requested = False
        self.next_scan = 0.0
        self.saved_image = None   # fall-back: the tree before the upgrade

    def has_fault(self, name, path=None):
        """True when the fault is set; with a path (an upload), only when
        no --fault-file was given or the path's name is that file."""
        if name not in self.faults:
            return False
        if path is None or not self.fault_file:
            return True
        return os.path.basename(path) == self.fault_file

    def device_path(self, host_path):
        """The device's absolute path of a file of the tree."""
        return "/" + os.path.relpath(host_path, self.tree)

    # --- main loop

    def run(self):
        """Boot, then serve until stop() is called (from a signal handler)
        or the process that started the simulator has gone: a test that
        died must not leave its device running."""
        parent = os.getppid()
        try:
            self._boot()
            while not self.stop_requested and os.getppid() == parent:
                self._step()
        finally:
            self._shutdown()

    def stop(self):
        self.stop_requested = True

    def _busy(self):
        """While a hook runs, or the flash holds the device, look often,
        so that the flash throttle catches a writer (gunzip, tar) soon
        after it starts."""
        return self.throttle is not None and \
            (bool(self.hooks) or bool(self.ending) or self.throttle.active())

    def _step(self):
        tick = BUSY_INTERVAL if self._busy() else 0.05
        if self.server is not None:
            self.server.ioloop.loop(timeout=tick, blocking=False)
        else:
            time.sleep(tick)
        now = time.monotonic()
        # The device's messages are taken before /tmp's changes are logged:
        # a file that a program made before it reported its end then always
        # comes first in the log.
        messages = []
        while not self.control.events.empty():
            messages.append(self.control.events.get())
        self._note_files()
        for line in messages:
            self._device_event(line)
        due = [t for t in self.timers if t[0] <= now]
        if due:
            self.timers = [t for t in self.timers if t[0] > now]
            for _, fn in sorted(due, key=lambda t: t[0]):
                fn()
        # Asked again: a hook started by an upload just now is paced from
        # this look on, not from the next scan.
        if self.sandbox is not None and (self._busy() or now >= self.next_scan):
            self.next_scan = now + SCAN_INTERVAL
            self._watch()
        self._end_hooks()

    def _later(self, seconds, fn):
        self.timers.append((time.monotonic() + seconds, fn))

    # --- boot, reboot, shutdown

    def _boot(self):
        firmware.add_tool_set(self.tree)
        tmp = os.path.join(self.tree, "tmp")
        if self.tmp_watch is None:
            self.tmp_watch = TmpWatch(tmp)
        else:
            self._note_files()
            self.tmp_watch.watch()
        if self.has_fault("no-marker"):
            firmware.remove_markers(self.tree)
        self.boots += 1
        markers, version = firmware.describe(self.tree)
        self.log.write("BOOT", self.boots,
                       "markers=" + (",".join(markers) or "-"),
                       "version=" + version)
        self.ftpd_pid = None
        self.pending = None
        self.sandbox = Sandbox(self.tree, self.rundir, self.console)
        self.sandbox.start()
        self.state = "booting"
        self.boot_deadline = time.monotonic() + BOOT_LIMIT

    def reboot(self, reason):
        if self.state in ("rebooting", "off"):
            return
        self.log.write("REBOOT", reason)
        self.state = "rebooting"
        self._later(SHUTDOWN_GRACE, self._power_cycle)

    def _power_cycle(self):
        self.hooks.clear()
        self._end_hooks(going_down=True)
        self._ftp_down("reboot")
        self._end_sandbox()
        if not self.keep_tmp:
            _clear_ram_disk(os.path.join(self.tree, "tmp"))
        if self.saved_image is not None:
            self._fall_back()
        self._later(self.reboot_outage, self._boot)

    def _end_sandbox(self):
        if self.throttle is not None:
            self.throttle.reset()
        if self.sandbox is not None:
            self.sandbox.stop()
            self.sandbox = None

    def _shutdown(self):
        self._end_hooks(going_down=True)
        self._ftp_down("shutdown")
        self._end_sandbox()
        self._note_files()
        if self.tmp_watch is not None:
            self.tmp_watch.close()
        self.state = "off"
        self.log.write("SHUTDOWN")
        shutil.rmtree(self.rundir, ignore_errors=True)
        self._drop_saved_image()

    def _note_files(self):
        if self.tmp_watch is not None:
            for kind, path, how in self.tmp_watch.changes():
                self.log.write(kind, path, how)

    # --- the device's processes

    def _watch(self):
        sandbox = self.sandbox
        if not sandbox.running():
            if self.state != "rebooting":
                self._ftp_down("device-halted")
                self._end_sandbox()
                self.state = "running"
                self.reboot("device-halted")
            return
        if self.throttle is not None:
            procs = self.throttle.tick(sandbox, slicing=bool(self.hooks))
        else:
            procs = sandbox.processes()
        daemons = ftp_daemons(procs)
        now = time.monotonic()
        if self.ftpd_pid is not None and self.ftpd_pid not in daemons:
            self._ftp_down("kftpd-ended")
        if self.ftpd_pid is None and daemons:
            if self.pending is None or self.pending[0] not in daemons:
                outage = 0.0 if self.state == "booting" else self.restart_outage
                self.pending = (daemons[0], now + outage)
            if now >= self.pending[1]:
                self._ftp_up(self.pending[0])
        elif not daemons:
            self.pending = None
        if self.state == "booting" and self.server is None and \
                now > self.boot_deadline and not self.announced:
            raise BootError("the device's FTP server did not start")

    def _device_event(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "reboot":
            self.reboot("/sbin/reboot")
        elif words[0] == "hook-end" and len(words) == 3:
            program = self.hooks.pop(int(words[1]), "?")
            self.ending.append([words[1], program, words[2], None])
        else:
            self.log.write("DEVICE-EVENT", line)

    def _end_hooks(self, going_down=False):
        """Log the ends of the hooks that have ended, each once the flash
        has taken what the device had written when it ended. A program
        that ends within the slice of its last burst is gone before that
        burst is charged, so nothing is left to hold; without this wait
        its end would come up to a slice's writing early. Called after a
        look, so an ended program's last writes (in its parent's counts
        by now) are charged; when the device goes down, at once."""
        waiting = []
        for entry in self.ending:
            hook_id, program, status, mark = entry
            if not going_down and self.throttle is not None and \
                    self.sandbox is not None:
                if mark is None:
                    entry[3] = mark = self.throttle.charged
                if self.throttle.flushed() < mark:
                    waiting.append(entry)
                    continue
            self.log.write("HOOK-END", hook_id, program, "status=" + status)
        self.ending = waiting

    # --- the FTP server

    def _ftp_up(self, pid):
        if self.state == "rebooting":
            return
        try:
            self.server = ftp.make_server(self, self.host, self.port)
        except OSError as err:
            if not self.announced:
                raise BootError("cannot listen on %s:%s: %s"
                                % (self.host, self.port, err))
            self.log.write("FTP-BIND-FAILED", "%s:%s" % (self.host, self.port),
                           err.strerror or err)
            self.pending = (pid, time.monotonic() + 0.5)
            return
        self.port = self.server.address[1]
        self.ftpd_pid = pid
        self.pending = None
        self.state = "running"
        open(os.path.join(self.tree, firmware.FTP_READY_FILE.lstrip("/")),
             "w").close()
        self.log.write("FTP-UP", "%s:%d" % (self.host, self.port))
        if not self.announced:
            self.announced = True
            self.stdout.write("READY %d\n" % self.port)
            self.stdout.flush()

    def _ftp_down(self, reason):
        self.ftpd_pid = None
        if self.server is None:
            return
        server, self.server = self.server, None
        server.close_all()
        try:
            os.unlink(os.path.join(self.tree,
                                   firmware.FTP_READY_FILE.lstrip("/")))
        except OSError:
            pass
        self.log.write("FTP-DOWN", reason)

    # --- store hooks

    def file_stored(self, handler, host_path, complete):
        path = self.device_path(host_path)
        size = os.path.getsize(host_path) if os.path.exists(host_path) else 0
        self._note_files()      # the stored file's FILE-NEW comes first
        if not complete:
            self.log.write("STORE-INCOMPLETE", handler.peer, path, size)
            return
        self.log.write("STORED", handler.peer, path, size)
        if path == RESET_REQUEST and \
                self.has_fault("refuse-logins-after-reset"):
            self.refuse_next_login = True
        if path == RESET_REQUEST and self.has_fault("ignore-reset"):
            # Taken, and then nothing: no reset program, no reboot.
            self.log.write("FAULT", "ignore-reset", handler.peer, path)
            return
        if path == UPGRADE_TRIGGER and self.has_fault("vanish-after-trigger"):
            self._vanish(handler, path)
            return
        if path == UPGRADE_TRIGGER and self.has_fault("fall-back") and \
                self.saved_image is None:
            self._save_image()
        for stored, program in firmware.store_hooks(self.tree):
            if stored != path:
                continue
            if self.has_fault("no-archive") and path == UPGRADE_TRIGGER:
                # The package is lost before the installer starts, so it
                # never gets to unpack it.
                pkg = os.path.join(self.tree, "tmp/KESTO_UPGRADE.pkg")
                if os.path.lexists(pkg):
                    os.unlink(pkg)
                self.log.write("FAULT", "no-archive", "/tmp/KESTO_UPGRADE.pkg")
            self.hook_seq += 1
            asked = time.time()     # the program may start from here on
            if self.control.run(self.hook_seq, program):
                self.hooks[self.hook_seq] = program
                self.log.write("HOOK-START", self.hook_seq, program, path,
                               at=asked)
            else:
                self.log.write("HOOK-LOST", self.hook_seq, program, path)

    def login_refused(self, handler):
        """refuse-logins-after-reset: True for every login of the first
        connection that tries one after a reset was stored."""
        if not self.has_fault("refuse-logins-after-reset"):
            return False
        if self.refuse_next_login:
            self.refuse_next_login = False
            self.refused_login = handler
        return handler is self.refused_login

    def _vanish(self, handler, path):
        """vanish-after-trigger: the device drops off the network. Its
        connections are cut (the trigger's 226 is already sent), every
        new one is left silent, and the installer never starts: the
        server keeps listening, so no connection is ever refused."""
        self.vanished = True
        self.log.write("FAULT", "vanish-after-trigger", handler.peer, path)
        if self.server is not None:
            ftp.cut_connections(self.server)

    # --- fall-back: the new image fails its first boot

    def _save_image(self):
        """Keep a copy of the tree as it is now (but /tmp), before the
        installer changes it. The first trigger after a boot counts: a
        second one before the reboot keeps the image the device booted."""
        self.saved_image = tempfile.mkdtemp(prefix="devicesim-image-")
        try:
            _copy_tree(self.tree, self.saved_image, skip=("tmp",))
        except (OSError, subprocess.CalledProcessError) as err:
            self._drop_saved_image()
            self.log.write("FAULT", "fall-back", "/", "not-saved", err)

    def _fall_back(self):
        """At the reboot after a trigger (the device is off): put the saved
        tree back, so that the device boots its previous image."""
        saved, self.saved_image = self.saved_image, None
        try:
            for name in os.listdir(self.tree):
                if name != "tmp":
                    _remove(os.path.join(self.tree, name))
            _copy_tree(saved, self.tree)
        except (OSError, subprocess.CalledProcessError) as err:
            self.log.write("FAULT", "fall-back", "/", "not-restored", err)
            return
        finally:
            shutil.rmtree(saved, ignore_errors=True)
        _, version = firmware.describe(self.tree)
        self.log.write("FAULT", "fall-back", "/", "version=" + version)

    def _drop_saved_image(self):
        if self.saved_image is not None:
            shutil.rmtree(self.saved_image, ignore_errors=True)
            self.saved_image = None


def _copy_tree(source, target, skip=()):
    """Copy the entries of source into target, as they are (modes, links,
    special files), leaving out the top-level names in skip."""
    names = [n for n in sorted(os.listdir(source)) if n not in skip]
    if names:
        subprocess.run(["cp", "-a", "--"] +
                       [os.path.join(source, n) for n in names] + [target],
                       check=True, stdin=subprocess.DEVNULL)


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except OSError:
            pass


def ftp_daemons(procs):
    """PIDs of the FTP server's processes among procs, lowest first.

    The start-up script has the server's name too, and so has any process
    caught in the middle of an exec into either of them: for that moment
    its command line reads empty. Only a process whose command line is
    known, and is not the start-up script's, counts; taking a half-exec'd
    start-up script for the server would bring the server up before the
    device's one is there, and down again a tick later."""
    return sorted(p.pid for p in procs
                  if p.comm == firmware.FTP_SERVICE and p.cmdline
                  and not any("init.d" in a for a in p.cmdline))


def _clear_ram_disk(path):
    """Empties the device's /tmp, a RAM disk that does not survive a reboot."""
    if os.path.islink(path) or not os.path.isdir(path):
        return
    for name in os.listdir(path):
        _remove(os.path.join(path, name))
