"""A crowd of light devices upgraded by quelvard-cli, measured: run inside a
lab whose crowd namespace holds the light simulator (devicesim/lab.sh run
--crowd N --light-crowd DIR), as root:

  QV_LAB_LIGHT_ARGS="--flash-speed 2 --restart-outage 1 --reboot-outage 3" \\
    bash devicesim/lab.sh run --crowd 200 --light-crowd /tmp/crowd 0 -- \\
    /usr/bin/python3 tests/devicesim/light_crowd.py QUELVARD_CLI [PARALLEL]

Upgrades every crowd device in one run (--parallel PARALLEL, 64 by
default, at most 15 minutes), then prints the run's wall time, the
simulator's and the tool's CPU seconds during it, how many devices ended
upgraded, and the spread of each device's own phases from its event log.
Exit status 0 when every device was upgraded.
"""

import csv
import os
import subprocess
import sys
import tempfile
import time

RUN_LIMIT = 900.0


def cpu_seconds(pid):
    """User + system seconds a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def events(path):
    out = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) >= 2:
                out.append((float(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""))
    return out


def phases(log):
    """The device's own times, from its log: trigger stored to done marker
    made, the archive's life, the reset's outage."""
    ev = events(log)

    def first(kind, text, after=0.0):
        return next((t for t, k, d in ev if k == kind and text in d and t >= after), None)
    trigger = first("STORED", " /tmp/KESTO_UPGRADE_go ")
    archive = first("FILE-NEW", "/tmp/KESTO_UPGRADE.tar ", trigger or 0)
    done = first("FILE-NEW", "/tmp/KESTO_UPGRADE_done ", archive or 0)
    down = first("FTP-DOWN", "reboot")
    up = first("FTP-UP", "", down or 0) if down else None
    found = {}
    if trigger and done:
        found["trigger to done"] = done - trigger
    if archive and done:
        found["archive"] = done - archive
    if down and up:
        found["reboot outage"] = up - down
    return found


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    cli = sys.argv[1]
    parallel = sys.argv[2] if len(sys.argv) == 3 else "64"
    root = os.environ.get("QV_LAB_LIGHT_ROOT")
    sim_pid = int(os.environ.get("QV_LAB_LIGHT_PID", "0"))
    if not root or not sim_pid:
        print("not in a lab with --light-crowd", file=sys.stderr)
        return 2
    with open(os.path.join(root, "ready")) as f:
        devices = [line.split()[1:3] for line in f if line.startswith("READY ")]
    addresses = [host if port == "21" else "%s:%s" % (host, port) for host, port in devices]

    work = tempfile.mkdtemp(prefix="light-crowd-")
    report = os.path.join(work, "report.csv")
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"), LC_ALL="C.UTF-8")
    env.pop("QUELVARD_PASSWORD", None)
    sim_before = cpu_seconds(sim_pid)
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    with open(os.path.join(work, "stderr"), "wb") as err:
        proc = subprocess.Popen([cli, "upgrade", "--parallel", parallel, "--report", report]
                                + addresses, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        deadline = started + RUN_LIMIT
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                print("the run was stopped after %d s" % RUN_LIMIT)
                break
            time.sleep(0.05)
    wall = time.monotonic() - started
    sim_cpu = cpu_seconds(sim_pid) - sim_before
    load_after = os.getloadavg()[0]
    with open(report, newline="") as f:
        rows = list(csv.DictReader(f))
    upgraded = sum(1 for r in rows if r["result"] == "upgraded")

    print("devices: %d, --parallel %s, load average %.1f before, %.1f after"
          % (len(addresses), parallel, load_before, load_after))
    print("run (wall): %.1f s, exit status %d" % (wall, os.waitstatus_to_exitcode(status)))
    print("upgraded: %d of %d" % (upgraded, len(rows)))
    print("simulator CPU during the run: %.2f s (user + system)" % sim_cpu)
    print("tool CPU: %.2f s (user + system)" % (usage.ru_utime + usage.ru_stime))
    spread = {}
    for host, port in devices:
        for name, seconds in phases(os.path.join(root, "%s_%s" % (host, port), "events.log")).items():
            spread.setdefault(name, []).append(seconds)
    for name, values in spread.items():
        values.sort()
        print("%s: median %.3f s, %.3f .. %.3f s (%d devices)"
              % (name, values[len(values) // 2], values[0], values[-1], len(values)))
    print("the run's folder: %s" % work)
    return 0 if upgraded == len(addresses) == len(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
