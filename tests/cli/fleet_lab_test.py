"""quelvard-cli upgrade against simulated devices, each in a network
namespace of its own (run through devicesim/lab.sh run N). One case per
run:

  all      8 devices, --parallel 4: every one upgraded and booted into its
           new tree, 8 report rows, never more than 4 at once, exit 0
  mixed    7 devices: one refuses the package, one never comes back after
           its reset, one falls back to its old image, one already runs the
           carried version, the rest are fine: exit 1, each row is what
           the device's own log proves
  canary   6 devices, --canary 1, in two runs: a canary that refuses the
           package leaves the other two untouched; a canary that succeeds
           is followed by the rest
  limit    3 devices that refuse the package, --parallel 1
           --max-failures 2: the third is never contacted
  killed   4 devices, 2 fast and 2 slow: SIGKILL once the fast ones have
           ended: the report is well formed and holds exactly those two
  wedged   4 devices, one whose greeting never completes: it fails within
           its limits, the reason naming the limit; the rest are upgraded
  dropped  2 devices, one whose link goes down just after its trigger is
           stored: it fails "stopped answering", naming the archive wait's
           limit, once that wait's deadline has passed and within one
           connect limit and a second of it; the other is upgraded

  /usr/bin/python3 fleet_lab_test.py CASE QUELVARD_CLI

Fails (never skips) when it is not inside a lab.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetlab  # noqa: E402

# Quick devices: a fast flash, short outages.
QUICK = ["--flash-speed", "2", "--restart-outage", "0.3", "--reboot-outage", "0.5"]
NEW_VERSION = {"rx350": "RX350 3.4.2", "rx210": "RX210 2.8.14"}
GENERATION = {"rx350": "RX350", "rx210": "RX210"}
LAB_PASSWORD = "lab-Pw.7731"


def ends_as(row, result, words):
    """The row's result is `result` and its detail is `words`, or begins with
    them and goes on to name the next step ("package refused: ...")."""
    detail = row.get("detail") or ""
    return row.get("result") == result and (
        detail == words or (words != "" and detail.startswith(words + ": ")))


def rebooted_into_new_tree(checks, device, generation):
    """The device stored the reset, rebooted, and booted its new tree."""
    reset = device.first("STORED", " /tmp/reset ")
    reboot = device.first("REBOOT", after=reset or 0)
    boots = [d for t, k, d in device.events() if k == "BOOT" and t >= (reboot or 0)]
    ok = checks.check(reset is not None and reboot is not None,
                      "%s: no reset request stored or no reboot" % device.address)
    marker = "KESTO_ZB4410" if generation == "rx350" else "ethers"
    return ok and checks.check(
        any(NEW_VERSION[generation] in b and marker in b for b in boots),
        "%s: did not boot into the new tree (boots after the reboot: %r)" %
        (device.address, boots))


def case_all(cli, work, checks):
    generations = ["rx350" if i % 2 else "rx210" for i in range(1, 9)]
    devices = fleetlab.start_devices(work, [
        (i, QUICK + ["--generation", generations[i - 1], "--password", LAB_PASSWORD])
        for i in range(1, 9)])
    try:
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write(LAB_PASSWORD + "\n")
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "4", "--password-file",
                                          password_file] + [d.address for d in devices])
        status = run.wait(200)
        checks.check(status == 0, "exit status %d, expected 0\n%s" % (status, run.stderr()))

        report = run.report_path()
        checks.check(report is not None, "no report in the current folder")
        rows, problems = fleetlab.read_report(report) if report else ([], [])
        checks.check(not problems, "report: %s" % problems)
        checks.check(len(rows) == 8, "%d report rows, expected 8" % len(rows))
        by_address = {r["address"]: r for r in rows}
        for device, generation in zip(devices, generations):
            row = by_address.get(device.address)
            if not checks.check(row is not None, "%s: no report row" % device.address):
                continue
            checks.check(row["result"] == "upgraded" and row["detail"] == "",
                         "%s: %s %r" % (device.address, row["result"], row["detail"]))
            checks.check(row["generation"] == GENERATION[generation] and row["port"] == "21",
                         "%s: row %r" % (device.address, row))
            rebooted_into_new_tree(checks, device, generation)
            # "upgraded" only once the device answered again after its reboot.
            back = device.first("FTP-UP", after=device.first("REBOOT") or 0)
            came_back = run.step_time(device.address, "return: came back")
            checks.check(back is not None and came_back is not None and came_back >= back,
                         "%s: came back at %s, its server was up at %s" %
                         (device.address, came_back, back))
            checks.check(("%s upgraded (" % device.address) in " ".join(run.stderr().split()),
                         "%s: no progress line saying it was upgraded" % device.address)
            checks.check(device.address in run.stdout(), "%s: not in the table" % device.address)

        # Never more than four at a time, and really in parallel.
        spans = [(run.step_time(d.address, "start"), run.step_time(d.address, "result:"))
                 for d in devices]
        if checks.check(all(s and e for s, e in spans), "a step log lacks its start or end"):
            most = fleetlab.most_at_once(spans)
            checks.check(2 <= most <= 4, "%d devices at once with --parallel 4" % most)
        everything = run.every_output()
        checks.check(LAB_PASSWORD not in everything, "the password reached an output or a file")
    finally:
        for d in devices:
            d.stop()


REFUSES_PACKAGE = ["--fault", "refuse-store", "--fault-file", "KESTO_UPGRADE.pkg"]


def carried_package():
    """The RX350 package the program carries: a device booted from it is current."""
    return os.environ["QV_FIRMWARE_PACKAGE2"]


def untouched(checks, device, why):
    """The device's log shows no login at all: nothing stored, no restart."""
    checks.check(device.first("CONNECT") is None and device.first("STORED") is None and
                 device.first("REBOOT") is None,
                 "%s: contacted although %s" % (device.address, why))


def case_mixed(cli, work, checks):
    refuses, gone, falls_back, current = 1, 2, 3, 4
    options = {
        refuses: QUICK + ["--generation", "rx210"] + REFUSES_PACKAGE,
        # Off for ten minutes after its reset: far past --back-within.
        gone: ["--flash-speed", "2", "--restart-outage", "0.3", "--reboot-outage", "600"],
        falls_back: QUICK + ["--generation", "rx350", "--fault", "fall-back"],
        current: QUICK + ["--factory-package", carried_package()],
    }
    devices = fleetlab.start_devices(work, [(i, options.get(i, QUICK)) for i in range(1, 8)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", "--back-within", "20"] +
                              [d.address for d in devices])
        status = run.wait(200)
        checks.check(status == 1, "exit status %d, expected 1\n%s" % (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report: %s" % problems)
        checks.check(len(rows) == 7, "%d report rows, expected 7" % len(rows))
        by_address = {r["address"]: r for r in rows}
        expected = {refuses: ("failed", "package refused"), gone: ("failed", "did not come back"),
                    falls_back: ("failed", "came back running RX350 factory, not RX350 3.4.2"),
                    current: ("current", "")}
        table = run.stdout()
        for device in devices:
            row = by_address.get(device.address, {})
            result, detail = expected.get(device.index, ("upgraded", ""))
            checks.check(ends_as(row, result, detail),
                         "%s: %r, expected %s %r" % (device.address, row, result, detail))
            line = [l for l in table.splitlines() if l.startswith(device.address + " ")]
            checks.check(len(line) == 1 and line[0].split()[2] == result and
                         (detail == "" or "  " + detail in line[0]),
                         "%s: table line %r" % (device.address, line))
        # What the two devices saw: no package and no trigger; a reset and no boot after it.
        first = devices[refuses - 1]
        checks.check(first.first("STORED", "/tmp/KESTO_UPGRADE") is None and
                     first.first("HOOK-START") is None,
                     "%s: something was stored or started after the refused package" %
                     first.address)
        second = devices[gone - 1]
        reboot = second.first("REBOOT")
        checks.check(reboot is not None and second.first("BOOT", after=reboot) is None,
                     "%s: expected a reboot and no boot after it" % second.address)
        # The one that fell back: it was sent everything, restarted, and its
        # own log shows it booted its old version again.
        third = devices[falls_back - 1]
        fell = third.first("FAULT", "fall-back")
        checks.check(third.first("STORED", " /tmp/reset ") is not None and fell is not None and
                     third.first("BOOT", "version=RX350 factory", after=fell) is not None,
                     "%s: the log does not show a fall-back to the old image" % third.address)
        row = by_address.get(third.address, {})
        checks.check((row.get("before"), row.get("after")) == ("RX350 factory", "RX350 factory"),
                     "%s: versions %r" % (third.address, row))
        # The current one: logged in and looked, never written to or restarted.
        fourth = devices[current - 1]
        checks.check(fourth.first("CONNECT") is not None and fourth.first("STORED") is None and
                     fourth.first("REBOOT") is None,
                     "%s: a current device was written to or restarted" % fourth.address)
        for device in devices[4:]:
            rebooted_into_new_tree(checks, device, "rx350")
            row = by_address.get(device.address, {})
            checks.check((row.get("before"), row.get("after")) == ("RX350 factory", "RX350 3.4.2"),
                         "%s: versions %r" % (device.address, row))
    finally:
        for d in devices:
            d.stop()


def case_killed(cli, work, checks):
    fast = ["--flash-speed", "4", "--restart-outage", "0.3", "--reboot-outage", "0.5"]
    # About 80 s of writing: far from done when the run is killed.
    slow = ["--flash-speed", "0.2", "--restart-outage", "0.3", "--reboot-outage", "0.5"]
    devices = fleetlab.start_devices(work, [(1, fast), (2, fast), (3, slow), (4, slow)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "4"] +
                              [d.address for d in devices])
        deadline = time.monotonic() + 90
        rows = []
        while time.monotonic() < deadline and run.proc.poll() is None:
            report = run.report_path()
            if report:
                rows, _ = fleetlab.read_report(report)
                if len(rows) >= 2:
                    break
            time.sleep(0.2)
        checks.check(len(rows) >= 2, "the fast devices did not end within 90 s")
        time.sleep(1)
        checks.check(run.proc.poll() is None, "the run ended before it was killed")
        run.proc.send_signal(signal.SIGKILL)
        run.proc.wait(10)

        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report after SIGKILL: %s" % problems)
        reported = sorted(r["address"] for r in rows)
        ended = sorted(d.address for d in devices
                       if any(t.startswith("result:") for _, t in run.step_log(d.address)))
        checks.check(reported == ended,
                     "report rows %s, devices that had ended %s" % (reported, ended))
        checks.check(reported == [devices[0].address, devices[1].address],
                     "report rows %s, expected the two fast devices" % reported)
        checks.check(all(r["result"] == "upgraded" for r in rows), "rows: %r" % rows)
        for d in devices[2:]:
            checks.check(d.first("STORED", " /tmp/reset ") is None,
                         "%s: was reset before the kill: not killed half-way" % d.address)
            checks.check(any(t.startswith("phase: ") for _, t in run.step_log(d.address)),
                         "%s: its step log lacks its steps" % d.address)
    finally:
        for d in devices:
            d.stop()


def case_canary(cli, work, checks):
    # First run: the canary refuses the package; the two others must not be touched.
    options = {1: QUICK + ["--generation", "rx210"] + REFUSES_PACKAGE}
    devices = fleetlab.start_devices(work, [(i, options.get(i, QUICK)) for i in range(1, 7)])
    try:
        failing = devices[:3]
        run = fleetlab.CliRun(cli, work, ["upgrade", "--canary", "1", "--parallel", "4"] +
                              [d.address for d in failing])
        status = run.wait(120)
        checks.check(status == 1, "canary failed: exit status %d, expected 1\n%s" %
                     (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report: %s" % problems)
        got = {r["address"]: r for r in rows}
        why = "not started: canary %s failed" % failing[0].address
        checks.check(len(rows) == len(failing) and
                     ends_as(got.get(failing[0].address, {}), "failed", "package refused") and
                     all(ends_as(got.get(d.address, {}), "failed", why) for d in failing[1:]),
                     "rows %r" % rows)
        for d in failing[1:]:
            untouched(checks, d, "its canary failed")

        # Second run: the canary succeeds, and only then do the others start.
        fine = devices[3:]
        run = fleetlab.CliRun(cli, work, ["upgrade", "--canary", "1", "--parallel", "4"] +
                              [d.address for d in fine])
        status = run.wait(200)
        checks.check(status == 0, "canary succeeded: exit status %d, expected 0\n%s" %
                     (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems and len(rows) == 3 and
                     all(r["result"] == "upgraded" for r in rows), "rows %r %s" % (rows, problems))
        canary_end = run.step_time(fine[0].address, "result:")
        for d in fine:
            rebooted_into_new_tree(checks, d, "rx350")
        for d in fine[1:]:
            first_contact = d.first("CONNECT")
            checks.check(canary_end is not None and first_contact is not None and
                         first_contact >= canary_end,
                         "%s: contacted at %s, before its canary ended at %s" %
                         (d.address, first_contact, canary_end))
    finally:
        for d in devices:
            d.stop()


def case_limit(cli, work, checks):
    devices = fleetlab.start_devices(work, [(i, QUICK + REFUSES_PACKAGE) for i in range(1, 4)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "1", "--max-failures", "2"] +
                              [d.address for d in devices])
        status = run.wait(120)
        checks.check(status == 1, "exit status %d, expected 1\n%s" % (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report: %s" % problems)
        by_address = {r["address"]: r for r in rows}
        for d in devices[:2]:
            checks.check(ends_as(by_address.get(d.address, {}), "failed", "package refused"),
                         "%s: %r" % (d.address, by_address.get(d.address)))
        checks.check(ends_as(by_address.get(devices[2].address, {}), "failed",
                             "not started: 2 device(s) failed, the limit"),
                     "%s: %r" % (devices[2].address, by_address.get(devices[2].address)))
        untouched(checks, devices[2], "two devices had failed")
    finally:
        for d in devices:
            d.stop()


def case_wedged(cli, work, checks):
    # A device whose greeting trickles out a byte every 2 s for ever: the
    # run's product limits cut it (connect, then the whole reply), and the
    # healthy devices beside it are upgraded as usual.
    wedged = 1
    options = {wedged: QUICK + ["--fault", "trickle-greeting"]}
    devices = fleetlab.start_devices(work, [(i, options.get(i, QUICK)) for i in range(1, 5)])
    try:
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "4", "--back-within", "60"] +
                              [d.address for d in devices])
        status = run.wait(200)
        checks.check(status == 1, "exit status %d, expected 1\n%s" % (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report: %s" % problems)
        by_address = {r["address"]: r for r in rows}
        for device in devices:
            row = by_address.get(device.address, {})
            if device.index == wedged:
                checks.check(ends_as(row, "failed", "not reachable (no whole reply within 20 s)"),
                             "%s: %r, expected failed with the reply limit" % (device.address, row))
                # connect 10 s at most (a loopback connect takes none of it),
                # then the greeting's whole-reply limit of 20 s.
                seconds = float(row.get("seconds") or "inf")
                checks.check(seconds <= 20 + 5, "%s: held %.1f s, bound 20 s" %
                             (device.address, seconds))
            else:
                checks.check(row.get("result") == "upgraded",
                             "%s: %r, expected upgraded" % (device.address, row))
                rebooted_into_new_tree(checks, device, "rx350")
    finally:
        for d in devices:
            d.stop()


def case_dropped(cli, work, checks):
    # Device 1 drops off the network just after its trigger (its link goes
    # down, its SYNs go unanswered): every look in the archive wait costs a
    # whole connect limit, and the wait still ends at its deadline. The
    # command line has no option for that wait, so this case takes the
    # product's own (about four minutes) and runs beside the other tests.
    wait = fleetlab.table_limit("RunLimits::waitMs")
    bound = wait + fleetlab.table_limit("connectMs") + 1
    dropped, healthy = fleetlab.start_devices(work, [(1, QUICK), (2, QUICK)])
    try:
        fleetlab.keep_neighbour(dropped.index)
        run = fleetlab.CliRun(cli, work, ["upgrade", "--parallel", "2", dropped.address,
                                          healthy.address])
        times = fleetlab.drop_after_trigger(dropped, 120)
        if not checks.check(times is not None, "%s: no trigger stored within 120 s" %
                             dropped.address):
            run.proc.kill()
            run.proc.wait(10)
            return
        checks.check(times[1] - times[0] < 1, "%s: link down %.2f s after the trigger was "
                     "stored" % (dropped.address, times[1] - times[0]))
        status = run.wait(bound + 60)
        checks.check(status == 1, "exit status %d, expected 1\n%s" % (status, run.stderr()))
        rows, problems = fleetlab.read_report(run.report_path())
        checks.check(not problems, "report: %s" % problems)
        by_address = {r["address"]: r for r in rows}
        row = by_address.get(dropped.address, {})
        expected = ("failed", "stopped answering (the %d s wait in /tmp ran out)" % wait)
        checks.check(ends_as(row, *expected),
                     "%s: %r, expected %s %r" % (dropped.address, row, *expected))
        # The wait's deadline starts after its phase line and the result
        # comes after the deadline: ended neither early (a look that failed
        # is not the end of the wait) nor late.
        began = run.step_time(dropped.address, "phase: waiting for unpacking")
        ended = run.step_time(dropped.address, "result:")
        if checks.check(began is not None and ended is not None,
                        "%s: the step log lacks the wait or the result" % dropped.address):
            lasted = "%s: the archive wait lasted %.2f s; its deadline %g s, its bound %g s" % (
                dropped.address, ended - began, wait, bound)
            print(lasted)
            checks.check(wait - 0.01 <= ended - began <= bound, lasted)
        row = by_address.get(healthy.address, {})
        checks.check((row.get("result"), row.get("detail")) == ("upgraded", ""),
                     "%s: %r, expected upgraded" % (healthy.address, row))
        rebooted_into_new_tree(checks, healthy, "rx350")
    finally:
        for d in (dropped, healthy):
            d.stop()


CASES = {"all": (8, case_all), "mixed": (7, case_mixed), "killed": (4, case_killed),
         "canary": (6, case_canary), "limit": (3, case_limit), "wedged": (4, case_wedged),
         "dropped": (2, case_dropped)}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print("usage: fleet_lab_test.py %s QUELVARD_CLI" % "|".join(CASES), file=sys.stderr)
        return 2
    name, cli = sys.argv[1], sys.argv[2]
    checks = fleetlab.Checks("cli lab " + name)
    problem = fleetlab.lab_problem()
    needed, case = CASES[name]
    if problem is None and fleetlab.lab_devices() < needed:
        problem = "the lab has %d devices, this case needs %d" % (fleetlab.lab_devices(), needed)
    if problem:
        checks.check(False, "no lab: " + problem)
        return checks.report()
    work = fleetlab.work_dir("qv-cli-lab-")
    try:
        case(cli, work, checks)
    except Exception as e:  # a broken set-up is a failure too
        checks.check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        if checks.failures:
            print("left for a look: %s" % work)
        else:
            fleetlab.remove(work)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
