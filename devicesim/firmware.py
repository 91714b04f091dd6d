"""The device's file tree: factory trees, firmware packages and the tool set
that every boot adds.

A device tree is a plain directory that becomes "/" for the device's
programs (see sandbox.py) and for its FTP clients (see ftp.py).
"""

import os
import shutil
import subprocess

# The device's services in the order in which the upgrader stops them; the
# FTP server is the third one.
SERVICES = ("kpaneld", "kwebd", "kftpd", "kdiscod", "ksnmpd",
            "kclockd", "kaudiod", "kvideod", "kwatchd")
FTP_SERVICE = "kftpd"

GENERATIONS = ("rx210", "rx350", "both", "none")
MARKERS = ("KESTO_ZB4410", "ethers")   # second and first generation

BUSYBOX = "/bin/busybox"

# Written by the board controller (the simulator) while the FTP server
# accepts connections; the start-up script waits for it.
FTP_READY_FILE = "/var/run/kftpd.ready"
# Where the board controller's files appear inside the device.
CONTROL_DIR = "/dev/sim"

KFTPD_CONF = """\
# kftpd: programs started when a client stores a file.
# on-store <absolute stored path> <program to run>
on-store /tmp/KESTO_UPGRADE_go /bin/fwupgrade2
on-store /tmp/reset /sbin/kreset
"""

SERVICE_SCRIPT = """\
#!/bin/sh
# {name}: device service
echo $$ > /var/run/{name}.pid
while :; do
	sleep 3600
done
"""

KFTPD_INIT = """\
#!/bin/sh
# Start-up script of the FTP server kftpd.
DAEMON=/usr/sbin/kftpd
PIDFILE=/var/run/kftpd.pid
READY={ready}

# wait_for up|down: wait (at most 30 s) until the server accepts
# connections, or until it has stopped accepting them.
wait_for() {{
	n=0
	while [ $n -lt 300 ]; do
		if [ -e $READY ]; then
			[ "$1" = up ] && return 0
		else
			[ "$1" = down ] && return 0
		fi
		sleep 0.1
		n=$((n + 1))
	done
	return 1
}}

start() {{
	if [ -f $PIDFILE ] && [ "$(cat /proc/$(cat $PIDFILE)/comm 2>/dev/null)" = kftpd ]; then
		return 0
	fi
	$DAEMON </dev/null >/dev/null 2>&1 &
	wait_for up
}}

stop() {{
	if [ -f $PIDFILE ]; then
		kill "$(cat $PIDFILE)" 2>/dev/null
		rm -f $PIDFILE
	fi
	wait_for down
}}

case "$1" in
	start) start ;;
	stop) stop ;;
	restart) stop; start ;;
	*) echo "Usage: $0 {{start|stop|restart}}" >&2; exit 1 ;;
esac
""".format(ready=FTP_READY_FILE)

KRESET = """\
#!/bin/sh
# Reset request: forget it, then restart the device.
rm -f /tmp/reset
/sbin/reboot
"""

PGREP = """\
#!/bin/sh
# pgrep NAME: print the PID of every process whose name contains NAME.
# Exit status 0 when at least one is found, 1 when none is.
if [ $# -ne 1 ] || [ -z "$1" ]; then
	echo "usage: pgrep NAME" >&2
	exit 2
fi
status=1
for dir in /proc/[0-9]*; do
	pid=${dir#/proc/}
	[ "$pid" = "$$" ] && continue
	{ read -r comm < "$dir/comm"; } 2>/dev/null || continue
	case "$comm" in
		*"$1"*) echo "$pid"; status=0 ;;
	esac
done
exit $status
"""

# The first generation carries its own installer; it keeps the same
# contract as the one the tool uploads to second-generation devices.
RX210_FWUPGRADE = """\
#!/bin/sh
# Firmware installer of the RX210 board.
SERVICES="kpaneld kwebd kftpd kdiscod ksnmpd kclockd kaudiod kvideod kwatchd"
PKG=/tmp/KESTO_UPGRADE.pkg
ARCHIVE=/tmp/KESTO_UPGRADE.tar

if [ ! -f $PKG ]; then
	echo "Image firmware not present"
	exit 1
fi
mv $PKG $ARCHIVE.gz
sleep 2

echo -n "Stopping services"
for s in $SERVICES; do
	echo -n "."
	kill -9 $(pidof $s) 2>/dev/null
done
echo "DONE"
sleep 2

running=0
for attempt in 1 2 3; do
	/etc/init.d/kftpd restart
	if /usr/bin/pgrep kftpd >/dev/null; then
		running=1
		break
	fi
	sleep 1
done
[ $running -eq 1 ] || /sbin/reboot

# never let an earlier run's marker pass for this one's
rm -f /tmp/KESTO_UPGRADE_done
gunzip $ARCHIVE.gz && tar -vxf $ARCHIVE -C /
/upgrade.sh
rm -rf $ARCHIVE /upgrade.sh
touch /tmp/KESTO_UPGRADE_done
"""

# Always the board's own: the device cannot restart itself any other way.
REBOOT = """\
#!/bin/sh
# Restart the device: the board powers it down and up again.
sync
echo reboot > {control}/events
""".format(control=CONTROL_DIR)

# The device's init, run as the sandbox's first program. It starts the
# services, then runs the programs that the board controller asks for:
# one request per line on the command FIFO, "run ID PROGRAM".
INIT = """\
#!/bin/sh
export PATH=/sbin:/usr/sbin:/bin:/usr/bin
cd /
rm -f /var/run/*.pid
# Requests that arrive while the services start wait in the FIFO.
exec 3<>{control}/cmd
for s in {services}; do
	if [ $s = kftpd ] && [ -x /etc/init.d/kftpd ]; then
		/etc/init.d/kftpd start 3<&-
	elif [ -x /usr/sbin/$s ]; then
		/usr/sbin/$s </dev/null >/dev/null 2>&1 3<&- &
	fi
done
while read -r verb id prog <&3; do
	case "$verb" in
		run) ( "$prog" </dev/null 3<&-; echo "hook-end $id $?" > {control}/events ) 3<&- & ;;
	esac
done
""".format(services=" ".join(SERVICES), control=CONTROL_DIR)


def _write(root, path, text, mode=0o644):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    if os.path.lexists(full):
        os.unlink(full)
    with open(full, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.chmod(full, mode)


def _make_dirs(root):
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc/init.d", "var/run",
              "proc", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o1777)


def firmware_files(generation):
    """The firmware's own files of a factory tree: {path: (text, mode)}."""
    if generation not in GENERATIONS:
        raise ValueError("unknown generation %r" % generation)
    files = {
        "/etc/kftpd.conf": (KFTPD_CONF, 0o644),
        "/etc/init.d/kftpd": (KFTPD_INIT, 0o755),
        "/sbin/kreset": (KRESET, 0o755),
        "/usr/bin/pgrep": (PGREP, 0o755),
        "/etc/version": ("%s factory\n" % generation.upper(), 0o644),
    }
    for name in SERVICES:
        files["/usr/sbin/" + name] = (SERVICE_SCRIPT.format(name=name), 0o755)
    if generation in ("rx350", "both"):
        files["/etc/KESTO_ZB4410"] = ("", 0o644)
    if generation in ("rx210", "both"):
        files["/etc/ethers"] = ("", 0o644)
        files["/bin/fwupgrade2"] = (RX210_FWUPGRADE, 0o755)
    return files


def write_firmware(root, generation):
    """Write the firmware files of a factory tree (no tool set) into root."""
    _make_dirs(root)
    for path, (text, mode) in firmware_files(generation).items():
        _write(root, path, text, mode)


def is_device_tree(root):
    return os.path.isfile(os.path.join(root, BUSYBOX.lstrip("/")))


def wipe(root):
    """Empty root so that a factory install starts from nothing. Refuses a
    non-empty directory that is not a device tree."""
    if not os.path.isdir(root):
        os.makedirs(root)
        return
    entries = os.listdir(root)
    if entries and not is_device_tree(root):
        raise RuntimeError("%s is neither empty nor a device tree; "
                           "refusing to overwrite it" % root)
    for name in entries:
        full = os.path.join(root, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def install_package(root, package):
    """Unpack a gzip'd tar firmware package as the device's tree."""
    subprocess.run(["tar", "-xzpf", os.path.abspath(package), "-C", root],
                   check=True, stdin=subprocess.DEVNULL)


def add_tool_set(root):
    """What every boot adds to the tree: busybox with a link for each of
    its applets where the tree has no file of that name, the board's
    /sbin/reboot, and the device's basic programs when the tree lacks them.
    """
    _make_dirs(root)
    target = os.path.join(root, BUSYBOX.lstrip("/"))
    if os.path.islink(target) or not os.path.isfile(target) or \
            os.path.getsize(target) != os.path.getsize(BUSYBOX):
        if os.path.lexists(target):
            os.unlink(target)
        shutil.copy2(BUSYBOX, target)
    os.chmod(target, 0o755)

    listing = subprocess.run([BUSYBOX, "--list-full"], check=True,
                             capture_output=True, text=True).stdout
    for rel in listing.split():
        if rel in ("sbin/reboot", "bin/busybox"):
            continue
        link = os.path.join(root, rel)
        if os.path.lexists(link):
            continue
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.relpath(target, os.path.dirname(link)), link)

    _write(root, "/sbin/reboot", REBOOT, 0o755)
    basics = firmware_files("none")
    for path in ("/etc/init.d/kftpd", "/sbin/kreset", "/usr/bin/pgrep") + \
            tuple("/usr/sbin/" + s for s in SERVICES):
        if not os.path.lexists(os.path.join(root, path.lstrip("/"))):
            text, mode = basics[path]
            _write(root, path, text, mode)
    ready = os.path.join(root, FTP_READY_FILE.lstrip("/"))
    if os.path.lexists(ready):
        os.unlink(ready)


def remove_markers(root):
    for m in MARKERS:
        p = os.path.join(root, "etc", m)
        if os.path.lexists(p):
            os.unlink(p)


def describe(root):
    """(markers present, first line of /etc/version) of a tree."""
    present = [m for m in MARKERS
               if os.path.lexists(os.path.join(root, "etc", m))]
    version = "-"
    try:
        with open(os.path.join(root, "etc/version"), encoding="latin-1") as f:
            version = f.readline().strip() or "-"
    except OSError:
        pass
    return present, version


def store_hooks(root):
    """The hooks of /etc/kftpd.conf: [(stored path, program)]. Read at
    every store, so that an upgraded tree brings its own."""
    hooks = []
    try:
        with open(os.path.join(root, "etc/kftpd.conf"),
                  encoding="latin-1") as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if len(words) == 3 and words[0] == "on-store":
                    hooks.append((words[1], words[2]))
    except OSError:
        pass
    return hooks
