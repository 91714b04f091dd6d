"""Light devices (python3 -m devicesim.light): the same conversation and
verdicts as a full device for the real tool, their timed installer, and
their timing with many devices polled at once.

The tool's path comes from QV_CLI_PROGRAM, the carried RX350 package from
QV_FIRMWARE_PACKAGE2 (both set by CMake)."""

import csv
import os
import resource
import subprocess
import tempfile
import time

from simtest import FACTORY_PASSWORD, SimTestCase, main, make_package

CLI = os.environ.get("QV_CLI_PROGRAM", "")
CARRIED = os.environ.get("QV_FIRMWARE_PACKAGE2", "")
QUICK = ("--flash-speed", "0", "--restart-outage", "0.3",
         "--reboot-outage", "0.5")


def run_tool(workdir, *args, timeout=180):
    """One quelvard-cli run in a folder of its own: (exit status, stdout,
    report rows by "address:port" or None without a report)."""
    run = tempfile.mkdtemp(prefix="cli-", dir=workdir)
    tmp = os.path.join(run, "tmp")
    os.mkdir(tmp)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(run, "state"),
               LC_ALL="C.UTF-8", TMPDIR=tmp, QUELVARD_PASSWORD=FACTORY_PASSWORD)
    env.pop("QUELVARD_FACTORY_PASSWORD", None)
    report = os.path.join(run, "report.csv")
    if args[0] == "upgrade":
        args = ("upgrade", "--report", report) + args[1:]
    done = subprocess.run([CLI] + list(args), cwd=run, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    rows = None
    if os.path.exists(report):
        with open(report, newline="") as f:
            rows = {"%s:%s" % (r["address"], r["port"]): r
                    for r in csv.DictReader(f)}
    return done.returncode, done.stdout.decode(errors="replace"), rows


def conversations(events):
    """The tool's conversations with a device, from its log, as a list of
    ((command, reply codes), ...) in the order they began. Connections
    whose lives overlap are put in the order of their contents (which of
    two parallel connections the tool opens first is not the device's
    doing); connections the device cut by going down (their DISCONNECT
    just before an FTP-DOWN) are left out, being wherever the outage
    happened to fall; a conversation between two of the same poll is put
    before them; consecutive repeats of the same conversation (a poll)
    count once."""
    live, ended, cut, just_closed = {}, [], set(), []
    for t, kind, details in events:
        if kind == "CONNECT":
            live[details] = (t, [["(greeting)", []]])
        elif kind in ("CMD", "REPLY"):
            peer, _, text = details.partition(" ")
            # A connection opened before this stretch of the log (the
            # previous command's, closing late) is not this command's.
            if peer not in live:
                continue
            steps = live[peer][1]
            if kind == "CMD":
                steps.append([text, []])
            else:
                # 125 or 150 before a transfer: whether pyftpdlib has taken
                # the data connection yet, a matter of timing
                code = text[:3]
                steps[-1][1].append("150" if code == "125" else code)
        if kind == "DISCONNECT":
            if details not in live:
                continue
            start, steps = live.pop(details)
            ended.append((start, t, tuple((c, tuple(r)) for c, r in steps)))
            just_closed.append(len(ended) - 1)
            continue
        if kind == "FTP-DOWN":
            cut.update(just_closed)
        just_closed = []
    kept = sorted((e for i, e in enumerate(ended) if i not in cut),
                  key=lambda e: e[0])
    order, cluster, cluster_end = [], [], None
    for start, end, steps in kept:
        if cluster and start >= cluster_end:
            order += sorted(cluster)
            cluster = []
        cluster.append(steps)
        cluster_end = end if len(cluster) == 1 else max(cluster_end, end)
    order += sorted(cluster)
    # The trigger's upload runs beside the archive wait's first listing:
    # a poll, the upload, the same poll again reads as the upload first.
    order = [c for i, c in enumerate(order)
             if not (i + 2 < len(order) and c == order[i + 2] != order[i + 1])]
    return [c for i, c in enumerate(order) if i == 0 or c != order[i - 1]]


def settled(sim, timeout=10):
    """The device's log once every connection the tool made has ended in
    it (the tool may end before the device logs its last disconnect)."""
    deadline = time.monotonic() + timeout
    while True:
        events = sim.events()
        kinds = [e[1] for e in events]
        if kinds.count("CONNECT") == kinds.count("DISCONNECT") or \
                time.monotonic() > deadline:
            return events
        time.sleep(0.05)


def device_steps(events):
    """What the device did, without times, peers or ports: stores, hooks,
    /tmp's names, the FTP server's outages, reboots and boots. The names
    a reboot clears from /tmp come in directory order, so they are
    sorted."""
    steps = []
    clearing = False
    for _, kind, details in events:
        words = details.split(" ")
        if kind == "STORED":
            step = (kind, words[1], words[2])
        elif kind in ("FILE-NEW", "FILE-GONE", "HOOK-START", "HOOK-END",
                      "REBOOT", "BOOT", "FTP-DOWN"):
            step = (kind, details)
        elif kind == "FTP-UP":
            step = (kind,)
        else:
            continue
        if clearing and kind == "FILE-GONE":
            steps[-1].append(step)
            continue
        clearing = step == ("FTP-DOWN", "reboot")
        steps.append([step] if clearing else step)
    return [tuple(s[:1] + sorted(s[1:])) if isinstance(s, list) else s
            for s in steps]


class SameAsFullTest(SimTestCase):
    maxDiff = None

    def test_tool_sees_the_same_device(self):
        """A full device and a light device, each with the same start, get
        the same commands from the tool and give the same answers (reply
        codes), do the same steps (stores, hooks, /tmp's names, outages,
        boots) and end with the same verdicts, in verify, the dry run and
        the upgrade. Both run in the same tool runs, side by side."""
        self.assertTrue(os.path.isfile(CLI), "QV_CLI_PROGRAM: %r" % CLI)
        self.assertTrue(os.path.isfile(CARRIED), "QV_FIRMWARE_PACKAGE2")
        cases = [  # (start options, file stored before, dry run's plan)
            (("--generation", "rx350"), None, "would upgrade from RX350 factory"),
            (("--generation", "rx210"), None, "would upgrade from RX210 factory"),
            (("--factory-package", CARRIED), None, "current"),
            (("--factory-package", CARRIED), "/tmp/KESTO_UPGRADE_done",
             "would finish a written upgrade"),
        ]
        for start, stored, plan in cases:
            with self.subTest(start=start[0], stored=stored):
                self.same_device(start, stored, plan)

    def same_device(self, start, stored, plan):
        full = self.start_sim(*(QUICK + start))
        light = self.start_light(1, *(QUICK + start)).devices[0]
        pair = {"full": full, "light": light}
        if stored:
            for sim in pair.values():
                sim.put(stored, b"")
        marks = {name: len(sim.events()) for name, sim in pair.items()}
        addresses = {name: "%s:%d" % (sim.host, sim.port) for name, sim in pair.items()}
        for command in (("verify",), ("upgrade", "--dry-run"), ("upgrade",)):
            status, out, rows = run_tool(full.workdir, *(command + (
                addresses["full"], addresses["light"])))
            self.assertEqual(status, 0, out)
            if command != ("upgrade",):     # a line per device
                lines = dict(line.split("\t", 1) for line in out.splitlines())
                self.assertEqual(lines[addresses["full"]],
                                 lines[addresses["light"]], out)
            if command == ("upgrade", "--dry-run"):
                self.assertTrue(lines[addresses["full"]].startswith(plan), out)
            if rows is not None:
                verdicts = {name: {k: rows[a][k] for k in (
                    "generation", "result", "detail", "before", "after")}
                    for name, a in addresses.items()}
                self.assertEqual(verdicts["full"], verdicts["light"])
            found = {}
            for name, sim in pair.items():
                events = settled(sim)
                found[name] = (conversations(events[marks[name]:]),
                               device_steps(events[marks[name]:]))
                marks[name] = len(events)
            self.assertEqual(found["full"][0], found["light"][0], command)
            self.assertEqual(found["full"][1], found["light"][1], command)


class InstallerTest(SimTestCase):
    """The light installer's steps, through Python's ftplib."""

    def store_package(self, sim, files, trigger=True):
        package = os.path.join(sim.workdir, "pkg")
        make_package(package, files)
        with open(package, "rb") as f:
            sim.put("/tmp/KESTO_UPGRADE.pkg", f.read())
        if trigger:
            sim.put("/tmp/KESTO_UPGRADE_go", b"")

    def test_what_the_installer_finds(self):
        """What is in place when the trigger is stored decides the
        installer's end, as on a full device: a missing or unusable
        installer program or package ends it at once (the FTP server stays
        up), a package that is no gzip'd tar is not unpacked but the done
        marker still comes, a good one changes /etc/version and the
        markers it carries."""
        cases = [  # (generation, setup, status, archive made, version after)
            ("rx350", "no installer", 127, False, "RX350 factory"),
            ("rx350", "installer not executable", 126, False, "RX350 factory"),
            ("rx210", "no package", 1, False, "RX210 factory"),
            ("rx210", "not gzip", 0, False, "RX210 factory"),
            ("rx210", "package", 0, True, "RX210 9.9"),
        ]
        for generation, setup, status, archive, version in cases:
            with self.subTest(setup=setup):
                sim = self.start_light(1, "--generation", generation,
                                       "--flash-speed", "0").devices[0]
                if setup == "installer not executable":
                    sim.put("/bin/fwupgrade2", b"#!/bin/sh\n")
                if setup == "not gzip":
                    sim.put("/tmp/KESTO_UPGRADE.pkg", b"not a package\n" * 100)
                if setup == "package":
                    self.store_package(sim, {
                        "etc/KESTO_ZB4410": (b"", 0o644),
                        "usr/lib/blob": (os.urandom(20000), 0o644),
                        "etc/version": (b"RX210 9.9\nsecond line\n", 0o644)},
                        trigger=False)
                sim.put("/tmp/KESTO_UPGRADE_go", b"")
                end = sim.wait_event("HOOK-END", "/bin/fwupgrade2")
                self.assertIn("status=%d" % status, end[2])
                names = [e[2] for e in sim.events("FILE-NEW")]
                self.assertEqual("/tmp/KESTO_UPGRADE.tar created" in names, archive)
                self.assertEqual("/tmp/KESTO_UPGRADE_done created" in names, status == 0)
                self.assertEqual(bool(sim.events("FTP-DOWN")), status == 0)
                with open(sim.path("/etc/version")) as f:
                    self.assertEqual(f.readline().strip(), version)
                if archive:
                    self.assertTrue(os.path.exists(sim.path("/etc/KESTO_ZB4410")))
                    self.assertTrue(os.path.exists(sim.path("/etc/ethers")))
                    self.assertFalse(os.path.exists(sim.path("/usr/lib/blob")))

    def test_archive_life_follows_size_and_flash_speed(self):
        """The archive stays twice the package's unpacked size at the flash
        speed (gunzip's writes, then tar's), the packed file going half way;
        --archive-seconds sets the life whatever the package."""
        bulk = os.urandom(400000)
        cases = [  # (options, least life in s)
            (("--flash-speed", "0.8"), 2 * 0.4 / 0.8),
            (("--archive-seconds", "0.7"), 0.7),
        ]
        for options, least in cases:
            with self.subTest(options=options):
                sim = self.start_light(1, "--generation", "rx210",
                                       *options).devices[0]
                self.store_package(sim, {"etc/version": (b"RX210 2\n", 0o644),
                                         "blob": (bulk, 0o644)})
                sim.wait_event("HOOK-END", "/bin/fwupgrade2", timeout=30)
                made, packed_gone, gone = [
                    sim.wait_event(kind, path)[0] for kind, path in (
                        ("FILE-NEW", "/tmp/KESTO_UPGRADE.tar "),
                        ("FILE-GONE", "/tmp/KESTO_UPGRADE.tar.gz "),
                        ("FILE-GONE", "/tmp/KESTO_UPGRADE.tar "))]
                self.assertGreaterEqual(gone - made, least - 0.002)
                self.assertLess(gone - made, least + 0.5)
                self.assertAlmostEqual(packed_gone - made, (gone - made) / 2,
                                       delta=0.25)

    def test_reset_and_tmp(self):
        """A reset reboots the device: refused during the outage, then it
        boots its tree again; /tmp is emptied unless --keep-tmp."""
        cases = [((), []), (("--keep-tmp",), ["left"])]
        for options, kept in cases:
            with self.subTest(options=options):
                sim = self.start_light(1, *options).devices[0]
                sim.put("/tmp/left", b"x")
                sim.put("/tmp/reset", b"")
                down = sim.wait_event("FTP-DOWN", "reboot")
                attempts = self.connect_until_served(sim)
                up = sim.wait_event("FTP-UP", count=2)
                self.assert_outage(sim, attempts, down, up)
                self.assertIn("refused", [a[2] for a in attempts])
                self.assertGreaterEqual(up[0] - down[0], 0.5)
                self.assertIn("version=RX350 factory",
                              sim.wait_event("BOOT", count=2)[2])
                self.assertEqual(sorted(os.listdir(sim.path("/tmp"))), kept)


class LoadTest(SimTestCase):
    DEVICES = 60
    ARCHIVE = 3.0
    # A timer's lateness allowed while the tool polls them all: on two
    # shared cores at load 10 and more, one turn of the loop can wait a
    # quarter of a second for a CPU.
    LATE = 0.5

    def test_timing_under_load(self):
        """60 light devices upgraded at once by the tool: every one is
        upgraded, and each device's archive, restart outage and reboot
        outage last their set time (from its log), however busy the loop
        is with the tool's polls of all of them. The simulator's CPU time
        is printed."""
        self.assertTrue(os.path.isfile(CLI), "QV_CLI_PROGRAM: %r" % CLI)
        sims = self.start_light(self.DEVICES, "--generation", "rx350",
                                "--archive-seconds", str(self.ARCHIVE),
                                "--restart-outage", "0.3",
                                "--reboot-outage", "0.5")
        started = time.monotonic()
        status, out, rows = run_tool(
            sims.workdir, "upgrade", "--parallel", str(self.DEVICES),
            *("%s:%d" % (d.host, d.port) for d in sims.devices))
        wall = time.monotonic() - started
        with open("/proc/%d/stat" % sims.proc.pid) as f:
            ticks = f.read().rsplit(")", 1)[1].split()[11:13]
        cpu = sum(int(t) for t in ticks) / os.sysconf("SC_CLK_TCK")
        print("\n%d light devices: the tool's run %.1f s, the simulator's "
              "CPU %.2f s (user + system), the tool's CPU %.2f s"
              % (self.DEVICES, wall, cpu, _children_cpu()))
        self.assertEqual(status, 0, out)
        self.assertEqual({r["result"] for r in rows.values()}, {"upgraded"})
        lives = {"archive": [], "restart": [], "reboot": []}
        for sim in sims.devices:
            events = sim.events()

            def at(kind, details, after=0.0):
                return next(t for t, k, d in events
                            if k == kind and d.startswith(details) and t >= after)
            made = at("FILE-NEW", "/tmp/KESTO_UPGRADE.tar ")
            lives["archive"].append(at("FILE-NEW", "/tmp/KESTO_UPGRADE_done ", made) - made)
            down = at("FTP-DOWN", "kftpd-ended")
            lives["restart"].append(at("FTP-UP", "", down) - down)
            down = at("FTP-DOWN", "reboot")
            lives["reboot"].append(at("FTP-UP", "", down) - down)
        for name, least in (("archive", self.ARCHIVE), ("restart", 2.3),
                            ("reboot", 0.5)):
            with self.subTest(phase=name):
                print("%s: %.3f .. %.3f s" % (name, min(lives[name]), max(lives[name])))
                self.assertGreaterEqual(min(lives[name]), least - 0.002)
                self.assertLess(max(lives[name]), least + self.LATE)


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


if __name__ == "__main__":
    main()
