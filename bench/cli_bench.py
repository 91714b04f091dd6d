"""quelvard-cli against simulated devices in a network lab (run through
devicesim/lab.sh run 9): one device alone, then eight at --parallel 4.

  /usr/bin/python3 bench/cli_bench.py --cli QUELVARD_CLI --out FILE

One device: from the program's start to the moment it saw the done marker
(its step log: "phase: sending reset"), against the device's own work from
its event log (trigger STORED -> done marker FILE-NEW); and from the reset
request STORED to the program's "came back", against the device's own
reboot (reset STORED -> FTP-UP after the reboot). Eight devices: the whole
run against 2 x the single device's whole run (two waves of four), and how
many were lost. Prints the table (also to --out); exits 1 when a figure
could not be measured or a device was lost.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
import fleetlab  # noqa: E402

KNOBS = ["--generation", "rx350", "--flash-speed", "2", "--restart-outage", "1",
         "--reboot-outage", "3"]
KNOB_TEXT = "rx350, flash-speed 2 MB/s, restart-outage 1 s, reboot-outage 3 s"


class Failed(Exception):
    pass


def need(value, what):
    if value is None:
        raise Failed("not measured: " + what)
    return value


def one_device(cli, work):
    [device] = fleetlab.start_devices(work, [(1, KNOBS)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", device.address])
        status = run.wait(300)
    finally:
        device.stop()
    if status != 0:
        raise Failed("one device: exit status %d\n%s" % (status, run.stderr()))
    trigger = need(device.first("STORED", " /tmp/KESTO_UPGRADE_go "), "trigger stored")
    done = need(device.first("FILE-NEW", "/tmp/KESTO_UPGRADE_done", after=trigger),
                "done marker made")
    reset = need(device.first("STORED", " /tmp/reset "), "reset stored")
    reboot = need(device.first("REBOOT", after=reset), "reboot")
    up = need(device.first("FTP-UP", after=reboot), "server up after the reboot")
    seen = need(run.step_time(device.address, "phase: sending reset"), "done marker seen")
    back = need(run.step_time(device.address, "return: came back"), "came back")
    return {
        "start_to_seen": seen - run.started,
        "device_work": done - trigger,
        "start_to_trigger": trigger - run.started,
        "done_to_seen": seen - done,
        "reset_to_back": back - reset,
        "device_reboot": up - reset,
        "whole": run.ended - run.started,
    }


def eight_devices(cli, work):
    devices = fleetlab.start_devices(work, [(i, KNOBS) for i in range(2, 10)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "4"] +
                              [d.address for d in devices])
        status = run.wait(400)
    finally:
        for d in devices:
            d.stop()
    rows, problems = fleetlab.read_report(run.report_path()) if run.report_path() else ([], [])
    upgraded = {r["address"] for r in rows if r["result"] == "upgraded"}
    lost = [d.address for d in devices if d.address not in upgraded]
    return {"whole": run.ended - run.started, "lost": lost, "status": status,
            "problems": problems}


def table(single, fleet):
    lines = ["quelvard-cli, simulated devices in a network lab (%s)" % KNOB_TEXT]
    row = "  %-44s %8s   %s"
    lines.append(row % ("one device", "seconds", "goal"))
    over = single["start_to_seen"] - single["device_work"]
    lines.append(row % ("start -> done marker seen", "%.2f" % single["start_to_seen"], ""))
    lines.append(row % ("  device's own work (trigger -> done marker)",
                        "%.2f" % single["device_work"], ""))
    lines.append(row % ("  over the device's work", "%+.2f" % over,
                        "<= 3 s: %s" % ("met" if over <= 3 else "MISSED")))
    lines.append(row % ("  of which start -> trigger stored", "%.2f" % single["start_to_trigger"],
                        ""))
    lines.append(row % ("  of which done marker made -> seen", "%.2f" % single["done_to_seen"], ""))
    extra = single["reset_to_back"] - single["device_reboot"]
    lines.append(row % ("reset stored -> came back", "%.2f" % single["reset_to_back"], ""))
    lines.append(row % ("  device's own reboot (reset -> server up)",
                        "%.2f" % single["device_reboot"], ""))
    lines.append(row % ("  over the device's reboot", "%+.2f" % extra,
                        "<= 2 s: %s" % ("met" if extra <= 2 else "MISSED")))
    lines.append(row % ("whole run, one device", "%.2f" % single["whole"], ""))
    ratio = fleet["whole"] / (2 * single["whole"])
    lines.append(row % ("8 devices, --parallel 4: whole run", "%.2f" % fleet["whole"], ""))
    lines.append(row % ("  against 2 x one device", "%.2f x" % ratio,
                        "<= 2.3 x: %s" % ("met" if ratio <= 2.3 else "MISSED")))
    lines.append(row % ("  devices lost", "%d" % len(fleet["lost"]),
                        "0: %s" % ("met" if not fleet["lost"] else "MISSED " +
                                   " ".join(fleet["lost"]))))
    return "\n".join(lines) + "\n\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    problem = fleetlab.lab_problem()
    if problem is None and fleetlab.lab_devices() < 9:
        problem = "the lab needs 9 devices"
    if problem:
        print("cli_bench: no lab: " + problem, file=sys.stderr)
        return 1
    work = fleetlab.work_dir("qv-cli-bench-")
    try:
        single = one_device(args.cli, work)
        fleet = eight_devices(args.cli, work)
    except (Failed, RuntimeError) as e:
        print("cli_bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        fleetlab.remove(work)
    text = table(single, fleet)
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    if fleet["lost"] or fleet["problems"]:
        print("cli_bench: devices lost: %s; report problems: %s" %
              (fleet["lost"], fleet["problems"]), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
