"""The site computer's runner (deploy/ansible/roles/quelvard_site_upgrade/
files/quelvard_run.py) as the controller sees it: what a run sends home
(bundle: one archive with the report, quelvard-cli's output and the stop
reason at its top and every step log under logs/; the supervisor's own log
and anything that is not a regular file stay behind), and how a run that
has just ended reads (watch).

    /usr/bin/python3 -m unittest run_files_test   (from this folder)
"""

import json
import os
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUNNER = os.path.join(ROOT, "deploy", "ansible", "roles", "quelvard_site_upgrade", "files",
                      "quelvard_run.py")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class BundleTest(unittest.TestCase):
    def bundle(self, run_dir):
        out = subprocess.run(["/usr/bin/python3", RUNNER, "bundle", run_dir], capture_output=True,
                             text=True, timeout=30, check=True).stdout
        with tarfile.open(os.path.join(run_dir, "run-files.tar.gz")) as tar:
            members = {m.name: m for m in tar.getmembers()}
            texts = {n: tar.extractfile(m).read().decode() for n, m in members.items()}
        return json.loads(out), members, texts

    def test_the_run_as_the_controller_keeps_it(self):
        with tempfile.TemporaryDirectory() as run_dir:
            write(os.path.join(run_dir, "quelvard-report.csv"), "address,port\n")
            write(os.path.join(run_dir, "quelvard-cli.err"), "quelvard-cli: 2 upgraded\n")
            write(os.path.join(run_dir, "supervisor.log"), "the supervisor's own\n")
            steps = os.path.join(run_dir, "state", "quelvard-upgrader", "runs", "20261216-0101")
            write(os.path.join(steps, "10.0.0.1.log"), "step 1\n")
            write(os.path.join(steps, "10.0.0.2.log"), "step 2\n")
            # A link in the run's folder is not followed into the archive.
            os.symlink("/etc/hostname", os.path.join(steps, "10.0.0.3.log"))
            os.symlink("/etc/hostname", os.path.join(run_dir, "quelvard-cli.out"))
            said, members, texts = self.bundle(run_dir)
            self.assertEqual(sorted(members), ["logs/10.0.0.1.log", "logs/10.0.0.2.log",
                                               "quelvard-cli.err", "quelvard-report.csv"])
            self.assertTrue(all(m.isreg() for m in members.values()))
            self.assertEqual(texts["logs/10.0.0.2.log"], "step 2\n")
            self.assertEqual(said["files"], 4)

    def test_a_run_that_wrote_nothing_still_sends_an_archive(self):
        with tempfile.TemporaryDirectory() as run_dir:
            said, members, _ = self.bundle(run_dir)
            self.assertEqual((said["files"], members), (0, {}))


def gone_pid():
    """The pid of a process that has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


class WatchTest(unittest.TestCase):
    def watch(self, run_dir):
        out = subprocess.run(["/usr/bin/python3", RUNNER, "watch", run_dir], capture_output=True,
                             text=True, timeout=60, check=True).stdout
        return json.loads(out)

    def test_a_command_just_reaped_is_read_with_its_own_status(self):
        # Between the command's end and its supervisor's writing of the exit
        # status, a watch once called the run killed, and the site's row
        # said "interrupted".
        with tempfile.TemporaryDirectory() as run_dir:
            write(os.path.join(run_dir, "pid"), "%d\n" % gone_pid())
            writer = threading.Timer(0.5, write, (os.path.join(run_dir, "exit-status"), "0\n"))
            writer.start()
            try:
                state = self.watch(run_dir)
            finally:
                writer.join()
            self.assertEqual((state["state"], state["exit_status"], state.get("killed")),
                             ("ended", 0, None))

    def test_a_run_whose_supervisor_is_gone_too_is_called_killed(self):
        with tempfile.TemporaryDirectory() as run_dir:
            write(os.path.join(run_dir, "pid"), "%d\n" % gone_pid())
            started = time.monotonic()
            state = self.watch(run_dir)
            self.assertEqual((state["state"], state["exit_status"], state["killed"]),
                             ("ended", 255, True))
            self.assertIn("supervisor was killed", state["summary"])
            self.assertLess(time.monotonic() - started, 30)


if __name__ == "__main__":
    unittest.main()
