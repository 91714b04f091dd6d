"""Which rollout site-stop.yml acts on, run for real against one site
computer that is this machine (Ansible's local connection, a work folder
of its own): the newest rollout whose waves began, passing over newer
folders that are none (a check, one the preflight refused); it says which,
and a site whose run never started keeps the stop's mark; with no such
rollout it fails plainly and touches no site.

    /usr/bin/python3 -m unittest stop_choice_test   (from this folder)
"""

import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
ANSIBLE_DIR = os.path.join(ROOT, "deploy", "ansible")

BEGUN = "20261218-010000"
# folder name -> whether its waves began
CASES = {
    "the newest begun rollout, newer folders that are none passed over": (
        {BEGUN: True, "20261218-020000-check": True, "20261218-030000": False}, BEGUN),
    "no rollout whose waves began": (
        {"20261218-020000-check": True, "20261218-030000": False}, None),
    "no rollout at all": ({}, None),
}


class StopChoiceTest(unittest.TestCase):
    def stop(self, folders):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        reports = os.path.join(work.name, "reports")
        os.makedirs(reports)
        for name, begun in folders.items():
            os.makedirs(os.path.join(reports, name))
            if begun:
                with open(os.path.join(reports, name, "waves-started"), "w") as f:
                    f.write("its waves began at 2026-12-18T01:00:00\n")
        site = os.path.join(work.name, "site")
        inventory = os.path.join(work.name, "inventory.json")
        with open(inventory, "w") as f:
            json.dump({"quelvard_sites": {"hosts": {"alpha": {
                "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                "quelvard_work_dir": site}}}}, f)
        env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(ANSIBLE_DIR, "ansible.cfg"),
                   ANSIBLE_NOCOLOR="1", ANSIBLE_HOME=os.path.join(work.name, "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(work.name, "ansible-tmp"),
                   ANSIBLE_REMOTE_TEMP=os.path.join(work.name, "ansible-tmp"))
        done = subprocess.run(
            ["ansible-playbook", "-i", inventory, os.path.join(ANSIBLE_DIR, "site-stop.yml"),
             "-e", json.dumps({"quelvard_reports_dir": reports})],
            env=env, capture_output=True, text=True, timeout=240)
        return done, reports, site

    def test_which_rollout(self):
        for name, (folders, chosen) in CASES.items():
            with self.subTest(name):
                done, reports, site = self.stop(folders)
                if chosen is None:
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn("no rollout under %s whose waves began" % reports, done.stdout)
                    self.assertFalse(os.path.exists(site), "a site was touched")
                    continue
                self.assertEqual(done.returncode, 0, done.stdout[-3000:])
                self.assertIn("Stop: the rollout in %s/%s " % (reports, chosen), done.stdout)
                self.assertIn("alpha: its run had not started: it will not start", done.stdout)
                with open(os.path.join(site, "runs", chosen, "stop-reason")) as f:
                    self.assertEqual(f.read(), "stopped by site-stop.yml\n")
                self.assertTrue(os.path.exists(os.path.join(reports, chosen, "stopped")))
                for other in folders:
                    if other != chosen:
                        self.assertFalse(os.path.exists(os.path.join(reports, other, "stopped")))


if __name__ == "__main__":
    unittest.main()
