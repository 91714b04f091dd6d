"""The site computer's runner (deploy/ansible/roles/quelvard_site_upgrade/
files/quelvard_run.py) as the controller sees it: what a run sends home
(bundle: one archive with the report, quelvard-cli's output and the stop
reason at its top and every step log under logs/; the supervisor's own log
and anything that is not a regular file stay behind), how a run that has
just ended reads (watch), and stopping: one signal whoever asks and however
often, a stop that comes before the start keeps the run from starting, a
start sent twice starts once, a waiting watch answers when the run changes.

    /usr/bin/python3 -m unittest run_files_test   (from this folder)
"""

import json
import os
import shutil
import signal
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

    def test_the_summary_is_the_counts_line(self):
        # The command's last lines: its counts, then (after a stop that left
        # devices writing) a notice; or an error and "Try" after it.
        cases = [
            (["quelvard-cli: report: r.csv",
              "quelvard-cli: 0 of 2 device(s) upgraded, 0 current, 0 failed, 1 interrupted, "
              "1 not started; report: r.csv",
              "quelvard-cli: 1 device(s) still writing their firmware or restarting: do not "
              "switch them off; run the same command again to finish them"],
             "quelvard-cli: 0 of 2 device(s) upgraded, 0 current, 0 failed, 1 interrupted, "
             "1 not started; report: r.csv"),
            (["quelvard-cli: '10.0.0.x' is not an address", "Try 'quelvard-cli --help'."],
             "quelvard-cli: '10.0.0.x' is not an address"),
            (["something else"], "something else"),
        ]
        for lines, summary in cases:
            with tempfile.TemporaryDirectory() as run_dir:
                write(os.path.join(run_dir, "pid"), "%d\n" % gone_pid())
                write(os.path.join(run_dir, "exit-status"), "130\n")
                write(os.path.join(run_dir, "quelvard-cli.err"), "".join(l + "\n" for l in lines))
                self.assertEqual(self.watch(run_dir)["summary"], summary)

    def test_a_run_whose_supervisor_is_gone_too_is_called_killed(self):
        with tempfile.TemporaryDirectory() as run_dir:
            write(os.path.join(run_dir, "pid"), "%d\n" % gone_pid())
            started = time.monotonic()
            state = self.watch(run_dir)
            self.assertEqual((state["state"], state["exit_status"], state["killed"]),
                             ("ended", 255, True))
            self.assertIn("supervisor was killed", state["summary"])
            self.assertLess(time.monotonic() - started, 30)


# A stand-in for quelvard-cli: counts the SIGTERMs it gets in FOLDER/signals;
# after the first it ends with 143 once its running devices reached a safe
# point: SAFE_POINT seconds later, or as soon as FOLDER/release exists; a second ends it at once with
# 99, as quelvard-cli's second signal does, before its report is whole.
COMMAND = r"""
import os, signal, sys, time
count = 0
def on_term(signum, frame):
    global count
    count += 1
    with open("signals", "a") as f:
        f.write("TERM\n")
    if count > 1:
        os._exit(99)
signal.signal(signal.SIGTERM, on_term)
with open("started", "w") as f:
    f.write(sys.stdin.read())
while count == 0:
    time.sleep(0.05)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end and not os.path.exists("release"):
    time.sleep(0.05)
sys.exit(143)
"""


def runner(*args, stdin="", timeout=60):
    out = subprocess.run(["/usr/bin/python3", RUNNER] + [str(a) for a in args], input=stdin,
                         capture_output=True, text=True, timeout=timeout)
    return json.loads(out.stdout) if out.stdout.strip() else {"rc": out.returncode,
                                                                "stderr": out.stderr}


class StopTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.runs = os.path.join(self.work.name, "runs")
        self.run_dir = os.path.join(self.runs, "20261218-0300")
        os.makedirs(self.run_dir)
        self.addCleanup(self.end_run)

    def end_run(self):
        """Whatever this test started ends with it (its pid, never a name)."""
        pid = read_or_none(os.path.join(self.run_dir, "pid"))
        if pid and int(pid) > 0:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: read_or_none(os.path.join(self.run_dir, "exit-status")) is not None
                   or not os.path.exists(os.path.join(self.run_dir, "pid")), 15)

    def start(self, lease=60, safe_point=3.0, stdin="secret"):
        return runner("start", self.run_dir, lease, 600, "--", "/usr/bin/python3", "-c", COMMAND,
                      safe_point, stdin=stdin)

    def release(self):
        """The stand-in's running devices reach their safe point now."""
        open(os.path.join(self.run_dir, "release"), "w").close()

    def signals(self):
        return (read_or_none(os.path.join(self.run_dir, "signals")) or "").split()

    def ended(self, timeout=30):
        self.assertTrue(wait_until(lambda: read_or_none(
            os.path.join(self.run_dir, "exit-status")) is not None, timeout), "the run never ended")
        return runner("look", self.run_dir)

    def test_every_stop_after_the_first_sends_nothing(self):
        # The README's sequence: Ctrl-C, the lease lapses (the supervisor's
        # stop), then site-stop.yml twice while the devices still reach
        # their safe point: one signal, and the run ends as the first asked.
        self.assertEqual(self.start(lease=1, safe_point=300)["state"], "started")
        self.assertTrue(wait_until(lambda: self.signals() == ["TERM"], 20), "the lease never lapsed")
        for _ in range(2):
            said = runner("stop", self.run_dir, "stopped by site-stop.yml")
            self.assertEqual(said["stop"], "already stopping")
            self.assertIn("stopped following", said["stop_reason"])
        self.release()
        state = self.ended()
        self.assertEqual((self.signals(), state["exit_status"]), (["TERM"], 143))
        self.assertIn("stopped following", state["stop_reason"])

    def test_stops_from_many_callers_at_once_send_one_signal(self):
        self.assertEqual(self.start(safe_point=300)["state"], "started")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "started")),
                                   20))
        stops = [subprocess.Popen(["/usr/bin/python3", RUNNER, "stop", self.run_dir, "stop %d" % i],
                                  stdout=subprocess.PIPE, text=True) for i in range(6)]
        said = sorted(json.loads(p.communicate(timeout=60)[0])["stop"] for p in stops)
        self.assertEqual(said, ["already stopping"] * 5 + ["stopped"])
        self.release()
        self.assertEqual((self.signals(), self.ended()["exit_status"]), (["TERM"], 143))

    def test_a_stop_before_the_start_keeps_the_run_from_starting(self):
        said = runner("stop", self.run_dir, "stopped by site-stop.yml")
        self.assertEqual((said["stop"], said["state"]), ("marked", "missing"))
        started = self.start()
        self.assertEqual((started["state"], started["stop_reason"]),
                         ("not-started", "stopped by site-stop.yml"))
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "started")))
        self.assertEqual(runner("look", self.run_dir)["state"], "not-started")

    def test_a_stop_racing_the_start_either_stops_it_or_keeps_it_from_starting(self):
        # However the two meet, a run the stop missed must not go on.
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                shutil.rmtree(self.run_dir)
                os.makedirs(self.run_dir)
                starting = subprocess.Popen(
                    ["/usr/bin/python3", RUNNER, "start", self.run_dir, "60", "600", "--",
                     "/usr/bin/python3", "-c", COMMAND, "0.2"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, text=True)
                time.sleep(0.02 * attempt)
                said = runner("stop", self.run_dir, "stopped by site-stop.yml")
                started = json.loads(starting.communicate(timeout=60)[0])
                if started["state"] == "not-started":
                    self.assertEqual(said["stop"], "marked")
                    continue
                self.assertEqual(started["state"], "started")
                self.assertIn(said["stop"], ("stopped", "marked"))
                state = self.ended()
                self.assertEqual(state["stop_reason"], "stopped by site-stop.yml")
                self.assertLessEqual(len(self.signals()), 1)

    def test_a_start_sent_twice_starts_one_run(self):
        first = self.start()
        again = self.start(stdin="")
        self.assertEqual((again["state"], again["pid"], again["again"]),
                         ("started", first["pid"], True))
        runner("stop", self.run_dir, "done")
        self.assertEqual(self.ended()["exit_status"], 143)

    def test_a_second_run_on_the_site_is_refused_and_busy_names_the_first(self):
        first = self.start()
        other = os.path.join(self.runs, "20261218-0400")
        os.makedirs(other)
        refused = runner("start", other, 60, 600, "--", "/bin/true")
        self.assertEqual(refused["state"], "refused")
        self.assertIn("a run is still going in " + self.run_dir, refused["msg"])
        self.assertEqual(runner("busy", self.runs)["running"],
                         [{"run": self.run_dir, "pid": first["pid"]}])
        runner("stop", self.run_dir, "done")
        self.ended()
        self.assertEqual(runner("busy", self.runs)["running"], [])

    def test_a_waiting_watch_answers_when_the_run_changes(self):
        self.start(safe_point=0.5)
        first = runner("watch", self.run_dir)
        self.assertTrue(first["changed"])
        started = time.monotonic()
        quiet = runner("watch", self.run_dir, 2)
        self.assertFalse(quiet["changed"])
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        threading.Timer(1.0, runner, ("stop", self.run_dir, "done")).start()
        started = time.monotonic()
        changed = runner("watch", self.run_dir, 30)
        self.assertTrue(changed["changed"])
        self.assertEqual(changed.get("stop_reason"), "done")
        self.assertLess(time.monotonic() - started, 20)


def read_or_none(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_until(what, timeout):
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


if __name__ == "__main__":
    unittest.main()
