"""Which tree the simulated device boots: built-in factory trees, firmware
packages, a tree kept from an earlier run, and trees it must not wipe."""

import os
import subprocess
import tempfile

from simtest import PYTHON, REPO, Sim, SimTestCase, main, make_package

TOOLS = ["bin/sh", "bin/busybox", "bin/mv", "bin/sleep", "bin/kill",
         "bin/pidof", "bin/gunzip", "bin/tar", "bin/rm", "bin/touch",
         "bin/echo", "usr/bin/pgrep", "sbin/reboot", "sbin/kreset",
         "etc/init.d/kftpd"]


class TreeTest(SimTestCase):
    def etc_listing(self, sim):
        f = sim.ftp()
        f.cwd("/etc")
        names = f.nlst()
        f.close()
        return names

    def test_generations(self):
        cases = [  # (generation, markers in /etc, own installer)
            ("rx210", {"ethers"}, True),
            ("rx350", {"KESTO_ZB4410"}, False),
            ("both", {"ethers", "KESTO_ZB4410"}, True),
            ("none", set(), False),
        ]
        for generation, markers, installer in cases:
            with self.subTest(generation=generation):
                sim = self.start_sim("--generation", generation)
                names = set(self.etc_listing(sim))
                self.assertEqual(names & {"ethers", "KESTO_ZB4410"}, markers)
                self.assertIn("kftpd.conf", names)
                self.assertEqual(os.access(sim.path("/bin/fwupgrade2"),
                                           os.X_OK), installer)
                for tool in TOOLS:
                    self.assertTrue(os.path.lexists(sim.path(tool)), tool)
                    # links stay inside the tree, so FTP can follow them
                    real = os.path.realpath(sim.path(tool))
                    self.assertTrue(real.startswith(
                        os.path.realpath(sim.root) + os.sep), tool)

    def test_factory_package(self):
        workdir = tempfile.mkdtemp(prefix="simtest-")
        package = os.path.join(workdir, "firmware.pkg")
        make_package(package, {
            "etc/KESTO_ZB4410": (b"", 0o644),
            "etc/version": (b"RX350 7.1 from package\n", 0o644),
            "etc/kftpd.conf": (b"on-store /tmp/reset /sbin/kreset\n", 0o644),
            "bin/fwupgrade2": (b"#!/bin/sh\n", 0o755),
        })
        sim = self.start_sim("--factory-package", package, workdir=workdir)
        self.assertIn("KESTO_ZB4410", self.etc_listing(sim))
        boot = sim.events("BOOT")[0][2]
        self.assertIn("markers=KESTO_ZB4410", boot)
        self.assertIn("version=RX350 7.1 from package", boot)
        with open(sim.path("/etc/kftpd.conf")) as f:
            self.assertEqual(f.read(), "on-store /tmp/reset /sbin/kreset\n")
        # the tool set is added around the package's files
        for tool in TOOLS:
            self.assertTrue(os.path.lexists(sim.path(tool)), tool)

    def test_existing_tree_boots_as_it_is(self):
        first = self.start_sim("--generation", "rx210")
        first.put("/tmp/kept", b"state")
        self.assertEqual(first.stop(), 0)
        # same tree, no generation: nothing is reinstalled
        again = self.start_sim(root=first.root)
        with open(again.path("/tmp/kept"), "rb") as f:
            self.assertEqual(f.read(), b"state")
        self.assertIn("ethers", self.etc_listing(again))
        # asking for a generation starts from the factory tree again
        self.assertEqual(again.stop(), 0)
        fresh = self.start_sim("--generation", "rx350", root=first.root)
        self.assertFalse(os.path.exists(fresh.path("/tmp/kept")))
        self.assertNotIn("ethers", self.etc_listing(fresh))

    def test_refuses_to_wipe_a_foreign_directory(self):
        workdir = tempfile.mkdtemp(prefix="simtest-")
        root = os.path.join(workdir, "precious")
        os.makedirs(root)
        with open(os.path.join(root, "notes.txt"), "w") as f:
            f.write("keep me")
        sim = Sim("--generation", "rx350", root=root, workdir=workdir)
        self.addCleanup(sim.cleanup)
        with self.assertRaisesRegex(AssertionError, "neither empty nor"):
            sim.start()
        self.assertEqual(os.listdir(root), ["notes.txt"])

    def test_port_in_use_fails_without_ready(self):
        sim = self.start_sim("--generation", "rx350")
        result = subprocess.run(
            [PYTHON, "-m", "devicesim", "--host", "127.0.0.1",
             "--port", str(sim.port), "--generation", "rx350"],
            cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO),
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("cannot listen", result.stderr)

    def test_export_firmware(self):
        workdir = tempfile.mkdtemp(prefix="simtest-")
        self.addCleanup(subprocess.run, ["rm", "-rf", workdir])
        subprocess.run([PYTHON, "-m", "devicesim", "--export-firmware",
                        workdir, "--generation", "rx210"], cwd=REPO,
                       env=dict(os.environ, PYTHONPATH=REPO), check=True,
                       timeout=30)
        for path in ("etc/ethers", "etc/kftpd.conf", "bin/fwupgrade2",
                     "sbin/kreset", "usr/bin/pgrep", "usr/sbin/kftpd"):
            self.assertTrue(os.path.exists(os.path.join(workdir, path)), path)
        self.assertFalse(os.path.exists(os.path.join(workdir, "bin/busybox")))


NETNS_CLIENT = """
import ftplib, sys
f = ftplib.FTP()
f.connect(sys.argv[1], int(sys.argv[2]), timeout=10)
f.login("root", sys.stdin.readline().strip())
f.cwd("/etc")
print(f.sendcmd("PASV"))
print(" ".join(f.nlst()))
f.close()
"""


class NamespaceTest(SimTestCase):
    ADDRESS = "10.213.7.2"

    def setUp(self):
        self.ns = "qvsim%d" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", self.ns],
                              capture_output=True, text=True)
        # A lab test that cannot make its lab has not shown anything: it
        # fails, so that a run without the privileges never counts as passed.
        if made.returncode != 0:
            self.fail("no network namespace: " + made.stderr.strip())
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns])
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", self.ADDRESS + "/24", "dev", "lo"]):
            subprocess.run(["ip", "netns", "exec", self.ns] + cmd, check=True)

    def test_serves_inside_a_network_namespace(self):
        sim = self.start_sim("--generation", "rx210", host=self.ADDRESS,
                             prefix=["ip", "netns", "exec", self.ns])
        client = subprocess.run(
            ["ip", "netns", "exec", self.ns, PYTHON, "-c", NETNS_CLIENT,
             self.ADDRESS, str(sim.port)], input=sim.password + "\n",
            capture_output=True, text=True, timeout=30)
        self.assertEqual(client.returncode, 0, client.stderr)
        pasv, names = client.stdout.splitlines()
        # passive data connections point at the namespace's own address
        self.assertIn("(10,213,7,2,", pasv)
        self.assertIn("ethers", names.split())
        sim.wait_event("CONNECT", self.ADDRESS)


if __name__ == "__main__":
    main()
