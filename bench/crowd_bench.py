"""The `crowd` section of the benchmark: quelvard-cli against a site of 200
light simulated devices, what a run of that size costs the tool, against
the product's goals. Runs as the command of a lab whose crowd namespace
holds one light simulator (bench/run.sh starts it so):

  QV_LAB_LIGHT_ARGS="..." bash devicesim/lab.sh run --crowd 217 \\
    --light-crowd DIR 0 -- /usr/bin/python3 bench/crowd_bench.py --cli CLI --out FILE

A light device speaks the full device's conversation, but its installer is
timed, not computed (devicesim/README.md, "Light devices"), so the
simulator's cost stays small and what is measured is the tool. Every run
gets fresh devices (an upgraded device would be current the next time):

  one      device 1 alone: the time one device takes
  sixteen  devices 2-17 at --parallel 16, against one device alone
  site     devices 18-217 at --parallel 64, against four waves of one
           device (200 devices at 64 a time is four waves)
  again    the same 200 again: every row `current`

For the site run it samples the tool's threads and open sockets every
50 ms, and reads its CPU time and peak memory when it ends (wait4), the
simulator's CPU time, the connections the devices accepted (their event
logs), the report's and the step logs' sizes. Each run is bounded.
"""

import argparse
import csv
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

RUN_LIMIT = 900.0
# The product's goals.
SIXTEEN_GOAL = 1.05      # 16 at 16-way, against one device alone
SITE_GOAL = 1.2          # 200 at --parallel 64, against four waves of one device
AGAIN_GOAL = 10.0        # the same 200 again, all current, seconds


def say(text):
    print("crowd_bench: " + text, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler(threading.Thread):
    """The peak of a process's threads and open sockets, every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.threads = 0
        self.sockets = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
                fds = os.listdir("/proc/%d/fd" % self.pid)
                sockets = 0
                for fd in fds:
                    try:
                        if os.readlink("/proc/%d/fd/%s" % (self.pid, fd)).startswith("socket:"):
                            sockets += 1
                    except OSError:
                        pass
                self.sockets = max(self.sockets, sockets)
            except OSError:
                return
            self.done.wait(0.05)


def run_cli(cli, addresses, parallel, work, name, sample=False):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    report = os.path.join(folder, "report.csv")
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"), LC_ALL="C.UTF-8")
    env.pop("QUELVARD_PASSWORD", None)
    started = time.monotonic()
    with open(os.path.join(folder, "stderr"), "wb") as err:
        proc = subprocess.Popen([cli, "upgrade", "--parallel", str(parallel), "--report", report]
                                + addresses, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        sampler = Sampler(proc.pid) if sample else None
        if sampler:
            sampler.start()
        deadline = started + RUN_LIMIT
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                say("%s: stopped after %d s" % (name, RUN_LIMIT))
                break
            time.sleep(0.02)
        if sampler:
            sampler.done.set()
            sampler.join()
    wall = time.monotonic() - started
    with open(report, newline="") as f:
        rows = list(csv.DictReader(f))
    results = {}
    for r in rows:
        results[r["result"]] = results.get(r["result"], 0) + 1
    step_logs = 0
    for base, _, files in os.walk(os.path.join(folder, "state")):
        step_logs += sum(os.path.getsize(os.path.join(base, f)) for f in files)
    out = {"wall": wall, "status": os.waitstatus_to_exitcode(status), "rows": len(rows),
           "results": results, "cpu": usage.ru_utime + usage.ru_stime,
           "maxrss_kib": usage.ru_maxrss, "report_bytes": os.path.getsize(report),
           "step_log_bytes": step_logs}
    if sampler:
        out["threads"] = sampler.threads
        out["sockets"] = sampler.sockets
    say("%s: %d devices in %.1f s, %s" % (name, len(addresses), wall, results))
    return out


def connections(root, devices, since):
    """Connections the devices accepted after `since` (their event logs' CONNECT)."""
    count = 0
    for host, port in devices:
        path = os.path.join(root, "%s_%s" % (host, port), "events.log")
        try:
            with open(path, encoding="latin-1") as f:
                for line in f:
                    parts = line.split(" ", 2)
                    if len(parts) >= 2 and parts[1] == "CONNECT" and float(parts[0]) >= since:
                        count += 1
        except OSError:
            pass
    return count


def table(one, sixteen, site, again, sim_cpu, conns, n16, n, parallel):
    row = "| %s | %s | %s |"
    lines = ["| Quelvard-cli against light devices | Measured | Goal |", "|---|---|---|"]

    def goal(met, text):
        return "%s: %s" % (text, "met" if met else "missed")
    lines.append(row % ("one device alone", "%.2f s" % one["wall"], ""))
    r16 = sixteen["wall"] / one["wall"]
    lines.append(row % ("%d at `--parallel %d`" % (n16, n16),
                        "%.2f s, %.3f x one device" % (sixteen["wall"], r16),
                        goal(r16 <= SIXTEEN_GOAL, "<= %g x" % SIXTEEN_GOAL)))
    count = math.ceil(n / parallel)
    waves = count * one["wall"]
    rs = site["wall"] / waves
    upgraded = site["results"].get("upgraded", 0)
    lines.append(row % ("%d at `--parallel %d`" % (n, parallel),
                        "%.2f s, %.3f x %d wave(s) of one device (%.2f s); %d of %d upgraded"
                        % (site["wall"], rs, count, waves, upgraded, site["rows"]),
                        goal(rs <= SITE_GOAL and upgraded == n, "<= %g x, all upgraded" % SITE_GOAL)))
    current = again["results"].get("current", 0)
    lines.append(row % ("the same %d again" % n, "%.2f s, %d of %d current"
                        % (again["wall"], current, again["rows"]),
                        goal(again["wall"] <= AGAIN_GOAL and current == n,
                             "<= %g s, all current" % AGAIN_GOAL)))
    lines.append("")
    lines.append("| What the %d-device run cost the tool | Measured |" % n)
    lines.append("|---|---|")
    lines.append("| CPU time per device (user + system) | %.3f s (%.2f s in all) |"
                 % (site["cpu"] / n, site["cpu"]))
    lines.append("| peak memory, per 100 devices | %.1f MiB (%.1f MiB peak) |"
                 % (site["maxrss_kib"] / 1024 * 100 / n, site["maxrss_kib"] / 1024))
    lines.append("| threads at most | %d |" % site["threads"])
    lines.append("| open sockets at most | %d |" % site["sockets"])
    lines.append("| connections the devices accepted | %d, %.1f per second |"
                 % (conns, conns / site["wall"]))
    lines.append("| the report; the step logs | %d bytes; %d bytes (%.1f KiB per device) |"
                 % (site["report_bytes"], site["step_log_bytes"], site["step_log_bytes"] / 1024 / n))
    lines.append("| the simulator's CPU time during the run | %.2f s |" % sim_cpu)
    lines.append("| the same %d again: CPU time per device | %.3f s |" % (n, again["cpu"] / n))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", required=True)
    # Smaller figures for a quick look; the section runs with the defaults.
    parser.add_argument("--site", type=int, default=200)
    parser.add_argument("--sixteen", type=int, default=16)
    parser.add_argument("--parallel", type=int, default=64)
    args = parser.parse_args()
    n, n16 = args.site, args.sixteen
    root = os.environ.get("QV_LAB_LIGHT_ROOT")
    sim_pid = int(os.environ.get("QV_LAB_LIGHT_PID", "0"))
    if not root or not sim_pid:
        say("not in a lab with --light-crowd")
        return 2
    with open(os.path.join(root, "ready")) as f:
        devices = [tuple(line.split()[1:3]) for line in f if line.startswith("READY ")]
    if len(devices) < 1 + n16 + n:
        say("the crowd has %d devices; %d are needed" % (len(devices), 1 + n16 + n))
        return 2
    address = [h if p == "21" else "%s:%s" % (h, p) for h, p in devices]
    work = tempfile.mkdtemp(prefix="crowd-bench-")
    load = os.getloadavg()[0]
    one = run_cli(args.cli, address[0:1], 1, work, "one")
    sixteen = run_cli(args.cli, address[1:1 + n16], n16, work, "sixteen")
    site_devices = slice(1 + n16, 1 + n16 + n)
    since = time.time()
    sim_before = cpu_seconds(sim_pid)
    site = run_cli(args.cli, address[site_devices], args.parallel, work, "site", sample=True)
    sim_cpu = cpu_seconds(sim_pid) - sim_before
    conns = connections(root, devices[site_devices], since)
    again = run_cli(args.cli, address[site_devices], args.parallel, work, "again")
    text = ("Load average %.1f at the start, %.1f at the end.\n\n" % (load, os.getloadavg()[0])
            + table(one, sixteen, site, again, sim_cpu, conns, n16, n, args.parallel))
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    good = all(r["status"] in (0, 1) for r in (one, sixteen, site, again))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
