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


def make_rollout(folder, sites):
    for site, (report, status) in sites.items():
        os.makedirs(os.path.join(folder, site))
        if report is not None:
            with open(os.path.join(folder, site, "quelvard-report.csv"), "w",
                      encoding="utf-8", newline="") as f:
                f.write(report)
        if status is not None:
            with open(os.path.join(folder, site, "status.json"), "w", encoding="utf-8") as f:
                json.dump(status, f)


def run_merge(folder, sites):
    done = subprocess.run([sys.executable, SCRIPT, folder] + sites, capture_output=True,
                          text=True, timeout=30)
    return done, os.path.join(folder, "all-sites.csv")


class MergeTest(unittest.TestCase):
    def test_rollouts(self):
        for name, (sites, given, expected) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                make_rollout(folder, sites)
                done, merged = run_merge(folder, given)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(merged, encoding="utf-8", newline="") as f:
                    self.assertEqual(list(csv.reader(f)), expected)

    def test_sites_default_to_the_folders(self):
        with tempfile.TemporaryDirectory() as folder:
            make_rollout(folder, {"b": (TODAY + "10.0.0.2,21,RX350,upgraded,," + T + "\n", ENDED),
                                  "a": (TODAY + "10.0.0.1,21,RX350,upgraded,," + T + "\n", ENDED)})
            done, merged = run_merge(folder, [])
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(merged, encoding="utf-8") as f:
                self.assertEqual([row[:2] for row in csv.reader(io.StringIO(f.read()))][1:],
                                 [["a", "10.0.0.1"], ["b", "10.0.0.2"]])


if __name__ == "__main__":
    unittest.main()
