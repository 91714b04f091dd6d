"""The merge of a rollout's site reports (deploy/ansible/roles/
quelvard_site_upgrade/files/merge_reports.py): a table of rollouts, each a
folder of site folders as the role leaves them, and the merged CSV expected.

    /usr/bin/python3 -m unittest merge_reports_test   (from this folder)
"""

import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "deploy", "ansible", "roles", "quelvard_site_upgrade", "files",
                      "merge_reports.py")

TODAY = "address,port,generation,result,detail,started,finished,seconds\n"
COMING = ("address,port,generation,result,detail,started,finished,seconds,before,after\n")
T = "2026-12-15T10:00:00+01:00,2026-12-15T10:00:30+01:00,30.0"
ENDED = {"state": "ended", "problem": ""}
NOT_STARTED = "not started: the rollout stopped before this site"
PENDING = "not started yet: waits for its wave"
ADDED = ["package_before", "package_after", "merge_note"]

# name: ({site: (report text or None, status dict or None)}, sites given,
#        expected rows of the merged CSV, header included)
CASES = {
    "two sites, today's columns": (
        {"north": (TODAY + "10.1.0.21,21,RX350,upgraded,," + T + "\n"
                   "10.1.0.22,2121,RX210,failed,package refused," + T + "\n", ENDED),
         "south": (TODAY + "10.2.0.5,21,RX350,upgraded,," + T + "\n", ENDED)},
        ["north", "south"],
        [["site"] + TODAY.strip().split(","),
         ["north", "10.1.0.21", "21", "RX350", "upgraded", ""] + T.split(","),
         ["north", "10.1.0.22", "2121", "RX210", "failed", "package refused"] + T.split(","),
         ["south", "10.2.0.5", "21", "RX350", "upgraded", ""] + T.split(",")]),
    # Sites on two versions of quelvard-cli: columns by name, the missing empty.
    "a newer report's columns are kept": (
        {"north": (TODAY + "10.1.0.21,21,RX350,upgraded,," + T + "\n", ENDED),
         "south": (COMING + "10.2.0.5,21,RX350,current,," + T + ",3.4.2,3.4.2\n", ENDED)},
        ["north", "south"],
        [["site"] + COMING.strip().split(","),
         ["north", "10.1.0.21", "21", "RX350", "upgraded", ""] + T.split(",") + ["", ""],
         ["south", "10.2.0.5", "21", "RX350", "current", ""] + T.split(",") + ["3.4.2", "3.4.2"]]),
    "quoted fields come through whole": (
        {"north": (TODAY + '10.1.0.21,21,RX350,failed,"not finished, ""tar"" stopped",' + T + "\n",
                   ENDED)},
        ["north"],
        [["site"] + TODAY.strip().split(","),
         ["north", "10.1.0.21", "21", "RX350", "failed", 'not finished, "tar" stopped']
         + T.split(",")]),
    "unreached, lost and never started sites say so": (
        {"north": (TODAY + "10.1.0.21,21,RX350,upgraded,," + T + "\n", ENDED),
         "east": (None, {"state": "ended", "problem": "site not reached: Connection refused"}),
         "west": (None, {"state": "started"})},
        ["north", "east", "west", "south"],
        [["site"] + TODAY.strip().split(","),
         ["north", "10.1.0.21", "21", "RX350", "upgraded", ""] + T.split(","),
         ["east", "", "", "", "failed", "site not reached: Connection refused", "", "", ""],
         ["west", "", "", "", "failed",
          "lost: the connection to the site's computer broke off during its run", "", "", ""],
         ["south", "", "", "", "failed", NOT_STARTED, "", "", ""]]),
    # quelvard-cli refused its command line: a report with its header only.
    "a run that could not start": (
        {"north": (TODAY, {"state": "ended", "problem":
                           "quelvard-cli could not run the upgrade (exit status 2): bad option"})},
        ["north"],
        [["site"] + TODAY.strip().split(","),
         ["north", "", "", "", "failed",
          "quelvard-cli could not run the upgrade (exit status 2): bad option", "", "", ""]]),
    "no site brought a report home": (
        {"north": (None, {"state": "ended", "problem": "site not reached: timed out"})},
        ["north", "south"],
        [["site", "address", "result", "detail"],
         ["north", "", "failed", "site not reached: timed out"],
         ["south", "", "failed", NOT_STARTED]]),
}


# Odd inputs from one site "north": (report, status, options) and the
# merged rows expected, each a dict of the columns that matter.
ROW = "10.1.0.21,21,RX350,"
ODD = {
    "bytes that are not UTF-8 are replaced and flagged": (
        TODAY.encode() + ROW.encode() + b"failed,came back running RX\xff\xfe 3.4," +
        T.encode() + b"\n" + ROW.encode() + b"upgraded,," + T.encode() + b"\n", ENDED, [],
        [{"detail": "came back running RX\ufffd\ufffd 3.4", "merge_note": "bytes that are not UTF-8 were replaced"},
         {"result": "upgraded", "merge_note": ""}]),
    "a byte-order mark is dropped": (
        b"\xef\xbb\xbf" + TODAY.encode() + ROW.encode() + b"upgraded,," + T.encode() + b"\n",
        ENDED, [], [{"address": "10.1.0.21", "result": "upgraded"}]),
    "a row with too few or too many fields is a failed row": (
        TODAY + "10.1.0.21,21\n" + ROW + "upgraded,," + T + ",extra\n", ENDED, [],
        [{"address": "10.1.0.21", "result": "failed",
          "detail": "malformed row 2 of the site's report: 2 fields, its header has 8"},
         {"result": "failed", "detail": "malformed row 3 of the site's report: 9 fields, its header has 8"}]),
    "a NUL byte does not stop the merge": (
        TODAY + ROW + "failed,not\0finished," + T + "\n", ENDED, [],
        [{"result": "failed", "detail": "not\ufffdfinished"}]),
    "text a spreadsheet would run is neutralised": (
        TODAY + ROW + 'failed,"=HYPERLINK(""http://x"")",' + T + "\n" +
        "+1.2.3.4,21,-RX,@SUM(A1),\tx," + T + "\n", ENDED, [],
        [{"detail": "'=HYPERLINK(\"http://x\")"},
         {"address": "'+1.2.3.4", "generation": "'-RX", "result": "'@SUM(A1)", "detail": "'\tx"}]),
    "a report column named like an added one is renamed": (
        "address,site,result,package_after\n10.1.0.21,elsewhere,upgraded,9\n", ENDED, [],
        [{"address": "10.1.0.21", "report_site": "elsewhere", "report_package_after": "9",
          "site": "north", "package_after": ""}]),
    "a status that is not an object": (
        TODAY + ROW + "upgraded,," + T + "\n", b"[1, 2]", [],
        [{"result": "upgraded"}, {"result": "failed", "detail": "its status file is unreadable"}]),
    "a status that is not JSON": (
        None, b"\xff{", [], [{"result": "failed", "detail": "its status file is unreadable"}]),
    "a lost site says where its run's files are": (
        None, {"state": "started", "run_dir": "north:/home/q/quelvard-upgrader/runs/20261215-100000"}, [],
        [{"result": "failed", "detail": "lost: the connection to the site's computer broke off during its "
          "run; its run's files are in north:/home/q/quelvard-upgrader/runs/20261215-100000"}]),
    "an interrupted site keeps its device rows and says so": (
        TODAY + ROW + "upgraded,," + T + "\n10.1.0.22,21,RX210,failed,not started: cancelled," + T + "\n",
        {"state": "ended", "result": "interrupted", "problem": "interrupted: quelvard-cli stopped by signal 15",
         "package_before": "6.14", "package_after": "6.15"}, [],
        [{"result": "upgraded", "package_before": "6.14", "package_after": "6.15"},
         {"result": "failed", "detail": "not started: cancelled"},
         {"result": "interrupted", "detail": "interrupted: quelvard-cli stopped by signal 15",
          "package_after": "6.15"}]),
    "a site still to come is pending while the rollout goes on": (
        None, None, [], [{"result": "pending", "detail": PENDING}]),
    "a site still to come is not started once the rollout stopped": (
        None, None, ["--stopped"], [{"result": "failed", "detail": NOT_STARTED}]),
    "a check's plans come through": (
        TODAY + ROW + "would-upgrade,would upgrade from no version to RX350 3.4.2," + T + "\n",
        dict(ENDED, check_mode=True), [],
        [{"result": "would-upgrade", "detail": "would upgrade from no version to RX350 3.4.2"}]),
}


def make_rollout(folder, sites):
    """Site folders as the role leaves them; a report or status given as
    bytes is written as it is, a status dict as JSON."""
    for site, (report, status) in sites.items():
        os.makedirs(os.path.join(folder, site))
        if report is not None:
            with open(os.path.join(folder, site, "quelvard-report.csv"), "wb") as f:
                f.write(report if isinstance(report, bytes) else report.encode())
        if status is not None:
            with open(os.path.join(folder, site, "status.json"), "wb") as f:
                f.write(status if isinstance(status, bytes) else json.dumps(status).encode())


def run_merge(folder, sites, options=()):
    done = subprocess.run([sys.executable, SCRIPT] + list(options) + [folder] + sites,
                          capture_output=True, text=True, timeout=30)
    return done, os.path.join(folder, "all-sites.csv")


def read_merged(merged):
    with open(merged, encoding="utf-8", newline="") as f:
        return list(csv.reader(f))


class MergeTest(unittest.TestCase):
    def test_rollouts(self):
        for name, (sites, given, expected) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                make_rollout(folder, sites)
                done, merged = run_merge(folder, given, ["--stopped"])
                self.assertEqual(done.returncode, 0, done.stderr)
                # The columns added by the merge are empty here.
                rows = read_merged(merged)
                self.assertEqual(rows[0][-3:], ADDED)
                self.assertEqual([row[:-3] for row in rows], expected)

    def test_sites_default_to_the_folders(self):
        with tempfile.TemporaryDirectory() as folder:
            make_rollout(folder, {"b": (TODAY + "10.0.0.2,21,RX350,upgraded,," + T + "\n", ENDED),
                                  "a": (TODAY + "10.0.0.1,21,RX350,upgraded,," + T + "\n", ENDED)})
            done, merged = run_merge(folder, [])
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(merged, encoding="utf-8") as f:
                self.assertEqual([row[:2] for row in csv.reader(io.StringIO(f.read()))][1:],
                                 [["a", "10.0.0.1"], ["b", "10.0.0.2"]])


class OddInputTest(unittest.TestCase):
    def test_odd_inputs(self):
        for name, (report, status, options, expected) in ODD.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                make_rollout(folder, {"north": (report, status)})
                done, merged = run_merge(folder, ["north"], options)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(merged, encoding="utf-8", newline="") as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual(len(rows), len(expected), rows)
                for row, want in zip(rows, expected):
                    self.assertEqual({k: row.get(k) for k in want}, want, row)

    def test_sites_to_retry(self):
        # Every site with a failed or interrupted row, lost ones and those
        # that never started (pending while the rollout went on, not
        # started after a stop); not the ones that went well, nor one whose
        # run site-collect.yml found still going.
        sites = {
            "north": (TODAY + ROW + "upgraded,," + T + "\n", ENDED),
            "south": (TODAY + ROW + "failed,package refused," + T + "\n", ENDED),
            "east": (None, {"state": "ended", "result": "interrupted", "problem": "interrupted: x"}),
            "lost": (None, {"state": "started", "run_dir": "lost:/runs/1"}),
            "busy": (TODAY + ROW + "upgraded,," + T + "\n",
                     {"state": "started", "result": "running", "problem": "running: still going"})}
        order = ["north", "south", "east", "lost", "busy", "west"]
        for options in ([], ["--stopped"]):
            with self.subTest(options=options), tempfile.TemporaryDirectory() as folder:
                make_rollout(folder, sites)
                done, _ = run_merge(folder, order, options)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(folder, "all-sites.retry")) as f:
                    self.assertEqual(f.read().split(), ["south", "east", "lost", "west"])
                with open(os.path.join(folder, "all-sites.csv"), encoding="utf-8", newline="") as f:
                    busy = [r for r in csv.DictReader(f) if r["site"] == "busy"]
                self.assertEqual([r["result"] for r in busy], ["upgraded", "running"])


if __name__ == "__main__":
    unittest.main()
