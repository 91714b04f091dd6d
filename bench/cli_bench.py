"""quelvard-cli against simulated devices in a network lab (run through
devicesim/lab.sh run 17): one device alone; eight at --parallel 4; the same
eight again, all current by then; the same eight upgraded once more
(--force), alone and then with a wedged ninth; sixteen at --parallel 16
(--force); one device that drops off the network after its trigger.

  /usr/bin/python3 bench/cli_bench.py --cli QUELVARD_CLI --out FILE

One device: from the program's start to the moment it saw the done marker
(its step log: "phase: sending reset"), against the device's own work from
its event log (trigger STORED -> done marker FILE-NEW); and from the reset
request STORED to the program's "came back", against the device's own
reboot (reset STORED -> FTP-UP after the reboot). Eight devices: the whole
run against 2 x the single device's whole run (two waves of four), and how
many were lost. The second run over the eight: its whole time, against a
goal of 5 s, and that every row is "current". A wedged device (its greeting
trickles for ever; it takes lab device 1's namespace once the single device
is gone, and comes last in the list, so that all its time adds to the run):
the run of the eight with it against the eight alone, against the bound the
limits table in transfer/README.md gives such a device (connectMs + replyMs:
one connect, and one whole reply that never comes); its row must be
"failed" with a reason naming replyMs, the eight "upgraded", the exit
status 1. Sixteen at once: the whole
run against one device alone, none lost, and over its devices the longest
own work and reboot and the most the program added to each, so that the
devices' share of the time can be told from the tool's. A device that drops off (its link
goes down the moment its log shows the trigger stored, lab device 1 once
more): from the start of the archive wait to the program's end, against the
bound the limits table gives that wait (waitMs, plus one look's connectMs
and a second); its row must be "failed", "stopped answering" naming the
wait, the exit status 1. For each run the program's own
CPU time per device (user + system, from its resource usage), so that the
tool's cost can be told from the simulated devices' (16 devices unpacking
at once load a 2-core machine far more than the tool does). Prints the
table (also to --out); exits 1 when a figure could not be measured, a
device was lost or a faulty device's row or bound was not as it must be.
A lost device's step log and what its own log shows of that run go to
standard error.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
import fleetlab  # noqa: E402

KNOBS = ["--generation", "rx350", "--flash-speed", "2", "--restart-outage", "1",
         "--reboot-outage", "3"]
KNOB_TEXT = "rx350, flash-speed 2 MB/s, restart-outage 1 s, reboot-outage 3 s"


WEDGED_FAULT = "trickle-greeting"
# The product's goals: the tool adds at most this many seconds to the
# device's own work and to its reboot; sixteen at once take at most this
# many times one device alone.
OVER_WORK_GOAL = 0.3
OVER_REBOOT_GOAL = 2
SIXTEEN_GOAL = 1.05


class Failed(Exception):
    pass


def need(value, what):
    if value is None:
        raise Failed("not measured: " + what)
    return value


def limits():
    """The bounds the faulty devices are held to, from the limits table:
    one that never completes its greeting may hold a run one connect and
    one whole reply; one that drops off after its trigger ends the archive
    wait at its deadline, plus one look's connect and a second."""
    connect, reply = fleetlab.table_limit("connectMs"), fleetlab.table_limit("replyMs")
    wait = fleetlab.table_limit("RunLimits::waitMs")
    return {"connect": connect, "reply": reply, "bound": connect + reply, "wait": wait,
            "drop_bound": wait + connect + 1}


def device_times(device, run):
    """One device's own times in a run, from its event log (from the run's
    start on), and when the program saw them, from its step log: a dict,
    or the first thing missing (a string)."""
    marks = {}
    for name, find in (
            ("trigger", lambda: device.first("STORED", fleetlab.TRIGGER, after=run.started)),
            ("done", lambda: device.first("FILE-NEW", "/tmp/KESTO_UPGRADE_done",
                                          after=marks["trigger"])),
            ("reset", lambda: device.first("STORED", " /tmp/reset ", after=marks["done"])),
            ("reboot", lambda: device.first("REBOOT", after=marks["reset"])),
            ("up", lambda: device.first("FTP-UP", after=marks["reboot"])),
            ("seen", lambda: run.step_time(device.address, "phase: sending reset")),
            ("back", lambda: run.step_time(device.address, "return: came back"))):
        marks[name] = find()
        if marks[name] is None:
            return name
    return {
        "start_to_seen": marks["seen"] - run.started,
        "device_work": marks["done"] - marks["trigger"],
        "start_to_trigger": marks["trigger"] - run.started,
        "done_to_seen": marks["seen"] - marks["done"],
        "reset_to_back": marks["back"] - marks["reset"],
        "device_reboot": marks["up"] - marks["reset"],
    }


def one_device(cli, work):
    [device] = fleetlab.start_devices(work, [(1, KNOBS)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", device.address])
        status = run.wait(300)
    finally:
        device.stop()
    if status != 0:
        raise Failed("one device: exit status %d\n%s" % (status, run.stderr()))
    times = device_times(device, run)
    if isinstance(times, str):
        raise Failed("not measured: one device: " + times)
    return dict(times, cpu=run.cpu, whole=run.ended - run.started)


def slowest(run, devices):
    """Over a run's upgraded devices: the longest own work and reboot, and
    the most the program added to each (done marker made -> seen, server
    up -> came back)."""
    times = [device_times(d, run["run"]) for d in devices
             if run["results"].get(d.address) == "upgraded"]
    times = [t for t in times if not isinstance(t, str)]
    if not times:
        return None
    return {"device_work": max(t["device_work"] for t in times),
            "done_to_seen": max(t["done_to_seen"] for t in times),
            "device_reboot": max(t["device_reboot"] for t in times),
            "over_reboot": max(t["reset_to_back"] - t["device_reboot"] for t in times),
            "measured": len(times)}


def fleet_run(cli, work, devices, args, timeout):
    run = fleetlab.CliRun(cli, work, args + [d.address for d in devices])
    status = run.wait(timeout)
    rows, problems = fleetlab.read_report(run.report_path()) if run.report_path() else ([], [])
    results = {r["address"]: r["result"] for r in rows}
    details = {r["address"]: r["detail"] for r in rows}
    return {"whole": run.ended - run.started, "status": status, "problems": problems,
            "results": results, "details": details, "cpu_per_device": run.cpu / len(devices),
            "run": run}


def lost(run, devices, result):
    """The devices whose row is not `result`, with what their row says."""
    return ["%s (%s)" % (d.address, run["details"].get(d.address) or
                         run["results"].get(d.address, "no row"))
            for d in devices if run["results"].get(d.address) != result]


def many_devices(cli, work):
    """Eight at --parallel 4, the same eight again, the eight once more alone
    and with a wedged ninth (both --force), then sixteen at once."""
    devices = fleetlab.start_devices(work, [(i, KNOBS) for i in range(2, 18)])
    eight_devices = devices[:8]
    wedged = []
    try:
        eight = fleet_run(cli, work, eight_devices, ["upgrade", "--parallel", "4"], 400)
        again = fleet_run(cli, work, eight_devices, ["upgrade", "--parallel", "4"], 120)
        wedged = fleetlab.start_devices(os.path.join(work, "wedged"),
                                        [(1, KNOBS + ["--fault", WEDGED_FAULT])])
        alone = fleet_run(cli, work, eight_devices, ["upgrade", "--parallel", "4", "--force"], 400)
        with_wedged = fleet_run(cli, work, eight_devices + wedged,
                                ["upgrade", "--parallel", "4", "--force"], 400)
        sixteen = fleet_run(cli, work, devices, ["upgrade", "--parallel", "16", "--force"], 600)
    finally:
        for d in devices + wedged:
            d.stop()
    eight["lost"] = lost(eight, eight_devices, "upgraded")
    again["lost"] = lost(again, eight_devices, "current")
    alone["lost"] = lost(alone, eight_devices, "upgraded")
    with_wedged["lost"] = lost(with_wedged, eight_devices, "upgraded")
    address = wedged[0].address
    with_wedged["wedged"] = "%s: %s" % (with_wedged["results"].get(address, "no row"),
                                        with_wedged["details"].get(address, ""))
    sixteen["lost"] = lost(sixteen, devices, "upgraded")
    sixteen["slowest"] = slowest(sixteen, devices)
    for name, run, ran, result in (("8 devices", eight, eight_devices, "upgraded"),
                                   ("8 again", again, eight_devices, "current"),
                                   ("8 once more", alone, eight_devices, "upgraded"),
                                   ("8 + 1 wedged", with_wedged, eight_devices, "upgraded"),
                                   ("16 devices", sixteen, devices, "upgraded")):
        show_lost(name, run, ran, result)
    return eight, again, alone, with_wedged, sixteen


def dropped_device(cli, work, limits):
    """One device whose link goes down the moment its log shows the trigger
    stored: lab device 1 once more, the single and the wedged device gone."""
    [device] = fleetlab.start_devices(os.path.join(work, "dropped"), [(1, KNOBS)])
    try:
        fleetlab.keep_neighbour(device.index)
        run = fleetlab.CliRun(cli, work, ["upgrade", device.address])
        times = fleetlab.drop_after_trigger(device, 120)
        if times is None:
            run.proc.kill()
            run.proc.wait(10)
            raise Failed("dropped device: no trigger stored within 120 s")
        status = run.wait(limits["drop_bound"] + 120)
    finally:
        device.stop()
    rows, problems = fleetlab.read_report(run.report_path()) if run.report_path() else ([], [])
    row = rows[0] if len(rows) == 1 else {}
    began = need(run.step_time(device.address, "phase: waiting for unpacking"),
                 "dropped device: the archive wait's start")
    return {"status": status, "problems": problems, "cpu": run.cpu,
            "row": "%s: %s" % (row.get("result", "no row"), row.get("detail", "")),
            "start_to_trigger": times[0] - run.started, "trigger_to_down": times[1] - times[0],
            "wait_to_end": run.ended - began, "whole": run.ended - run.started}


def dropped_checks(dropped, limits):
    """[(what, met)] for the device that dropped off after its trigger."""
    named = "failed: stopped answering (the %d s wait in /tmp ran out)" % limits["wait"]
    return [
        ("archive wait -> end <= %g s" % limits["drop_bound"],
         dropped["wait_to_end"] <= limits["drop_bound"]),
        ("its row failed, stopped answering, naming the wait", dropped["row"] == named),
        ("exit status 1", dropped["status"] == 1),
    ]


def show_lost(name, run, devices, result):
    """For each device whose row is not `result`: its step log (the
    `evidence:` lines say what each step saw) and what its own log shows of
    that run (hooks, the server, /tmp), to standard error."""
    started = run["run"].started
    for d in devices:
        if run["results"].get(d.address) == result:
            continue
        print("cli_bench: %s: %s: %s" % (name, d.address, run["details"].get(d.address)),
              file=sys.stderr)
        for stamp, line in run["run"].step_log(d.address):
            print("  step %s %s" % (stamp.isoformat(), line), file=sys.stderr)
        for t, kind, details in d.events():
            if t >= started and kind in ("FILE-NEW", "FILE-GONE", "HOOK-START", "HOOK-END",
                                         "FTP-UP", "FTP-DOWN", "STORED", "REBOOT"):
                print("  device %.3f %s %s" % (t, kind, details), file=sys.stderr)


def wedged_checks(alone, with_wedged, limits):
    """(over the eight alone, [(what, met)]) for the run with the wedged device."""
    over = with_wedged["whole"] - alone["whole"]
    named = "no whole reply within %g s" % limits["reply"]
    return over, [
        ("over the 8 alone <= %g s" % limits["bound"], over <= limits["bound"]),
        ("wedged row failed, naming replyMs", with_wedged["wedged"].startswith("failed: ") and
         named in with_wedged["wedged"]),
        ("the 8 others upgraded", not with_wedged["lost"]),
        ("exit status 1", with_wedged["status"] == 1),
    ]


def table(single, fleet, again, alone, with_wedged, sixteen, dropped, limits):
    def goal(met, text):
        return "%s: %s" % (text, "met" if met else "MISSED")

    lines = ["quelvard-cli, simulated devices in a network lab (%s)" % KNOB_TEXT]
    row = "  %-44s %8s   %s"
    lines.append(row % ("one device", "seconds", "goal"))
    over = single["start_to_seen"] - single["device_work"]
    lines.append(row % ("start -> done marker seen", "%.2f" % single["start_to_seen"], ""))
    lines.append(row % ("  device's own work (trigger -> done marker)",
                        "%.2f" % single["device_work"], ""))
    lines.append(row % ("  over the device's work", "%+.2f" % over,
                        goal(over <= OVER_WORK_GOAL, "<= +%g s" % OVER_WORK_GOAL)))
    lines.append(row % ("  of which start -> trigger stored", "%.2f" % single["start_to_trigger"],
                        ""))
    lines.append(row % ("  of which done marker made -> seen", "%.2f" % single["done_to_seen"], ""))
    extra = single["reset_to_back"] - single["device_reboot"]
    lines.append(row % ("reset stored -> came back", "%.2f" % single["reset_to_back"], ""))
    lines.append(row % ("  device's own reboot (reset -> server up)",
                        "%.2f" % single["device_reboot"], ""))
    lines.append(row % ("  over the device's reboot", "%+.2f" % extra,
                        goal(extra <= OVER_REBOOT_GOAL, "<= +%g s" % OVER_REBOOT_GOAL)))
    lines.append(row % ("whole run, one device", "%.2f" % single["whole"], ""))

    def lost_line(run, label):
        lines.append(row % ("  " + label, "%d" % len(run["lost"]),
                            goal(not run["lost"], "0") + "".join(" " + d for d in run["lost"])))

    ratio = fleet["whole"] / (2 * single["whole"])
    lines.append(row % ("8 devices, --parallel 4: whole run", "%.2f" % fleet["whole"], ""))
    lines.append(row % ("  against 2 x one device", "%.2f x" % ratio, goal(ratio <= 2.3, "<= 2.3 x")))
    lost_line(fleet, "devices lost")
    lines.append(row % ("the same 8 again (all current): whole run", "%.2f" % again["whole"],
                        goal(again["whole"] <= 5, "<= 5 s")))
    lost_line(again, "rows not current")
    lines.append(row % ("the same 8 once more (--force): whole run", "%.2f" % alone["whole"], ""))
    lost_line(alone, "devices lost")
    over, checks = wedged_checks(alone, with_wedged, limits)
    lines.append(row % ("the same 8 + 1 wedged, last: whole run", "%.2f" % with_wedged["whole"],
                        ""))
    lines.append(row % ("  over the 8 alone", "%+.2f" % over,
                        goal(checks[0][1], "<= %g s = connectMs %g s + replyMs %g s" %
                             (limits["bound"], limits["connect"], limits["reply"]))))
    lines.append(row % ("  the wedged device's row (%s)" % WEDGED_FAULT, "",
                        goal(checks[1][1], with_wedged["wedged"])))
    lost_line(with_wedged, "of the 8 others, not upgraded")
    lines.append(row % ("  exit status", "%d" % with_wedged["status"],
                        goal(checks[3][1], "1")))
    ratio16 = sixteen["whole"] / single["whole"]
    lines.append(row % ("16 devices, --parallel 16: whole run", "%.2f" % sixteen["whole"], ""))
    lines.append(row % ("  against one device alone", "%.2f x" % ratio16,
                        goal(ratio16 <= SIXTEEN_GOAL, "<= %g x" % SIXTEEN_GOAL)))
    lost_line(sixteen, "devices lost")
    most = sixteen["slowest"]
    if most:
        lines.append(row % ("  over its %d upgraded devices:" % most["measured"], "", ""))
        lines.append(row % ("    longest own work (trigger -> done marker)",
                            "%.2f" % most["device_work"], ""))
        lines.append(row % ("    longest done marker made -> seen", "%.2f" % most["done_to_seen"],
                            ""))
        lines.append(row % ("    longest own reboot (reset -> server up)",
                            "%.2f" % most["device_reboot"], ""))
        lines.append(row % ("    most over a device's reboot", "%+.2f" % most["over_reboot"],
                            ""))
    checks = dropped_checks(dropped, limits)
    lines.append(row % ("one device that drops off after its trigger", "", ""))
    lines.append(row % ("  start -> trigger stored", "%.2f" % dropped["start_to_trigger"], ""))
    lines.append(row % ("  trigger stored -> its link down", "%.2f" % dropped["trigger_to_down"],
                        ""))
    lines.append(row % ("  archive wait began -> run ended", "%.2f" % dropped["wait_to_end"],
                        goal(checks[0][1], "<= %g s = waitMs %g s + connectMs %g s + 1 s" %
                             (limits["drop_bound"], limits["wait"], limits["connect"]))))
    lines.append(row % ("  its row", "", goal(checks[1][1], dropped["row"])))
    lines.append(row % ("  exit status", "%d" % dropped["status"], goal(checks[2][1], "1")))
    lines.append(row % ("  whole run", "%.2f" % dropped["whole"], ""))
    lines.append(row % ("the tool's CPU time per device (user + system)", "", ""))
    for name, figure in (("one device alone", single["cpu"]),
                         ("8 at --parallel 4", fleet["cpu_per_device"]),
                         ("the same 8 again, current", again["cpu_per_device"]),
                         ("the same 8 once more (--force)", alone["cpu_per_device"]),
                         ("the same 8 + 1 wedged (per device of 9)",
                          with_wedged["cpu_per_device"]),
                         ("16 at --parallel 16", sixteen["cpu_per_device"]),
                         ("the one that drops off", dropped["cpu"])):
        lines.append(row % ("  " + name, "%.3f" % figure, ""))
    return "\n".join(lines) + "\n\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    problem = fleetlab.lab_problem()
    if problem is None and fleetlab.lab_devices() < 17:
        problem = "the lab needs 17 devices"
    if problem:
        print("cli_bench: no lab: " + problem, file=sys.stderr)
        return 1
    work = fleetlab.work_dir("qv-cli-bench-")
    try:
        bounds = limits()
        single = one_device(args.cli, work)
        fleet, again, alone, with_wedged, sixteen = many_devices(args.cli, work)
        dropped = dropped_device(args.cli, work, bounds)
    except (Failed, RuntimeError) as e:
        print("cli_bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        fleetlab.remove(work)
    text = table(single, fleet, again, alone, with_wedged, sixteen, dropped, bounds)
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    for name, run in (("8 devices", fleet), ("8 again", again), ("8 once more", alone),
                      ("8 + 1 wedged", with_wedged), ("16 devices", sixteen)):
        if run["lost"] or run["problems"]:
            print("cli_bench: %s: devices lost: %s; report problems: %s" %
                  (name, run["lost"], run["problems"]), file=sys.stderr)
            return 1
    for name, checks in (("8 + 1 wedged", wedged_checks(alone, with_wedged, bounds)[1]),
                         ("the one that drops off", dropped_checks(dropped, bounds))):
        missed = [what for what, met in checks if not met]
        if missed:
            print("cli_bench: %s: not met: %s" % (name, "; ".join(missed)), file=sys.stderr)
            return 1
    if dropped["problems"]:
        print("cli_bench: the one that drops off: report problems: %s" % dropped["problems"],
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
