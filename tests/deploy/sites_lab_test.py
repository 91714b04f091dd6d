"""deploy/ansible/site-upgrade.yml against two site computers in network
namespaces made here, each a real OpenSSH server on its own address with two
simulated devices on its own bridge, driven from a controller namespace with
a key made here:

  PREFIX-ctl          the controller: 10.220.0.1, runs ansible-playbook -vvv
  PREFIX-north/south  site computers: sshd on 10.220.0.11 / .12 (office
                      bridge), eth1 10.220.1.1 / 10.220.2.1 (the site's bridge)
  PREFIX-north-dJ     devices 10.220.1.(10+J); south's 10.220.2.(10+J), found
                      by the playbook with "search" (discovery responders)
  10.220.0.13         a site computer that is not there ("west")

Runs, each checked from the merged report, the devices' own event logs and
the fetched files:
  1. north and south: four devices upgraded, four rows with their sites;
     the package installed once (south finds the version north installed).
  2. south's second device refuses the package, west is added, waves
     [1, 2]: south and west fail, north completes; the rows say why.
  3. south first, the playbook's own waves: the canary site fails and the
     rollout stops: north gets a "not started" row and no device of north
     is touched.
The devices' root password (vault-encrypted by the test) must appear in no
Ansible output (-vvv), fetched file, or file on the site computers.

What the lab does not prove: the namespaces share this machine's file
system, so "each site" installs the package on the same system (the first
site installs it, the next sees that version and skips); the SSH login is
root with sudo, not a site's own account; no network between the office and
a site but one bridge.

    /usr/bin/python3 sites_lab_test.py PACKAGE.deb|FOLDER   (as root; a folder:
                                                           its newest .deb)
"""

import csv
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
import fleetlab  # noqa: E402
from fleet_lab_test import QUICK, rebooted_into_new_tree  # noqa: E402

PLAYBOOK = os.path.join(ROOT, "deploy", "ansible", "site-upgrade.yml")
LAB_PASSWORD = "qv-Vaulted.Pw-5521"
OFFICE = "10.220.0"
SITES = {"north": (11, "10.220.1"), "south": (12, "10.220.2")}
WEST = OFFICE + ".13"
GENERATIONS = ["rx350", "rx210"]
REFUSE = ["--fault", "refuse-store", "--fault-file", "KESTO_UPGRADE.pkg"]
# Under CTest's own limit, so that the clean-up always runs.
DEADLINE = time.monotonic() + 540


def ip(*args, stdin=None):
    subprocess.run(["ip"] + list(args), input=stdin, text=True, check=True, timeout=30)


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop("signal %d" % signum)


class Lab:
    """The namespaces, sshd servers, devices and responders; stop() removes
    every one of them."""

    def __init__(self, work):
        self.work = work
        self.prefix = "qvs%d" % os.getpid()
        self.namespaces = []
        self.sshd = {}
        self.devices = {}      # (site, j) -> fleetlab.Device
        self.responders = []

    def netns(self, name):
        full = "%s-%s" % (self.prefix, name)
        ip("netns", "add", full)
        self.namespaces.append(full)
        ip("-n", full, "link", "set", "lo", "up")
        return full

    def plug(self, ns, card, address, bridge, port):
        """Card CARD of namespace NS at ADDRESS/24, on port PORT of BRIDGE."""
        net = "%s-net" % self.prefix
        ip("-n", net, "link", "add", port, "type", "veth", "peer", "name", card, "netns", ns)
        ip("-n", net, "link", "set", port, "master", bridge, "up")
        ip("-n", ns, "addr", "add", address + "/24", "broadcast", "+", "dev", card)
        ip("-n", ns, "link", "set", card, "up")

    def up(self):
        net = self.netns("net")
        for bridge in ("br-office", "br-north", "br-south"):
            ip("-n", net, "link", "add", bridge, "type", "bridge")
            ip("-n", net, "link", "set", bridge, "up")
        self.ctl = self.netns("ctl")
        self.plug(self.ctl, "eth0", OFFICE + ".1", "br-office", "ctl")
        for site, (host, subnet) in SITES.items():
            ns = self.netns(site)
            self.plug(ns, "eth0", "%s.%d" % (OFFICE, host), "br-office", site)
            self.plug(ns, "eth1", subnet + ".1", "br-" + site, site + "-lan")
            for j in (1, 2):
                dev = self.netns("%s-d%d" % (site, j))
                self.plug(dev, "eth0", "%s.%d" % (subnet, 10 + j), "br-" + site, "%s%d" % (site, j))

    def keys(self):
        """The controller's key, each site's host key, known_hosts."""
        ssh = os.path.join(self.work, "ctl", "ssh")
        os.makedirs(ssh)
        self.client_key = os.path.join(ssh, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "controller",
                        "-f", self.client_key], check=True, timeout=30)
        shutil.copy(self.client_key + ".pub", os.path.join(ssh, "authorized_keys"))
        self.known_hosts = os.path.join(ssh, "known_hosts")
        with open(self.known_hosts, "w") as known:
            for site, (host, _) in SITES.items():
                folder = os.path.join(self.work, site, "sshd")
                os.makedirs(folder)
                key = os.path.join(folder, "host_ed25519_key")
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", site,
                                "-f", key], check=True, timeout=30)
                with open(key + ".pub") as pub:
                    known.write("%s.%d %s\n" % (OFFICE, host, " ".join(pub.read().split()[:2])))

    def start_sshd(self):
        # OpenSSH wants its privilege separation folder, which the service
        # (not running here) would make.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for site, (host, _) in SITES.items():
            folder = os.path.join(self.work, site, "sshd")
            config = os.path.join(folder, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "ListenAddress %s.%d" % (OFFICE, host), "Port 22",
                    "HostKey %s/host_ed25519_key" % folder,
                    "PidFile %s/sshd.pid" % folder,
                    "AuthorizedKeysFile %s" % os.path.join(self.work, "ctl", "ssh",
                                                           "authorized_keys"),
                    "PermitRootLogin prohibit-password", "PubkeyAuthentication yes",
                    "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                    # No PAM session (no login records in a container) and
                    # the key lives under /tmp, which StrictModes refuses.
                    "UsePAM no", "StrictModes no", "PrintMotd no",
                    "Subsystem sftp /usr/lib/openssh/sftp-server", ""]))
            log = open(os.path.join(folder, "sshd.log"), "w+")
            proc = subprocess.Popen(["ip", "netns", "exec", "%s-%s" % (self.prefix, site),
                                     "/usr/sbin/sshd", "-D", "-e", "-f", config],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self.sshd[site] = (proc, log)
        for site, (proc, log) in self.sshd.items():
            deadline = time.monotonic() + 20
            while True:
                log.seek(0)
                text = log.read()
                if "Server listening on" in text:
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("sshd of %s did not start: %s" % (site, text[-500:]))
                time.sleep(0.1)

    def start_device(self, site, j, options, name=None):
        _, subnet = SITES[site]
        device = fleetlab.Device(
            j, self.work, QUICK + ["--password", LAB_PASSWORD] + list(options),
            namespace="%s-%s-d%d" % (self.prefix, site, j), address="%s.%d" % (subnet, 10 + j),
            name=name or "%s-d%d" % (site, j))
        self.devices[(site, j)] = device
        if not device.wait_ready():
            raise RuntimeError("device %s did not start: %s" % (
                device.address, open(os.path.join(device.dir, "stderr")).read()[-300:]))
        return device

    def start_devices(self):
        for site in SITES:
            for j in (1, 2):
                self.start_device(site, j, ["--generation", GENERATIONS[j - 1]])
        # South's devices are found by a search: they answer it.
        out = open(os.path.join(self.work, "responder.log"), "w")
        proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "devicesim", "responder.py"), "--netns",
             "%s-south-d1,%s-south-d2" % (self.prefix, self.prefix), "--lifetime", "900"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out, text=True)
        self.responders.append((proc, out))
        if proc.stdout.readline().strip() != "READY":
            raise RuntimeError("the discovery responder did not start")

    def stop(self):
        for proc, out in self.responders:
            stop_process(proc)
            out.close()
        for device in self.devices.values():
            device.stop()
        for proc, log in self.sshd.values():
            stop_process(proc)
            log.close()
        # Whatever the SSH sessions left running in a namespace (nothing,
        # when all went well) was started by this test: end it by its id.
        for ns in self.namespaces:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True,
                                  timeout=30).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], timeout=30)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Rollout:
    """One ansible-playbook -vvv run from the controller's namespace."""

    def __init__(self, lab, name, hosts, extra=None):
        self.name = name
        work = lab.work
        self.folder = os.path.join(work, "runs", name)
        inventory = os.path.join(self.folder, "inventory")
        os.makedirs(os.path.join(inventory, "group_vars", "quelvard_sites"))
        shutil.copy(os.path.join(work, "vault.yml"),
                    os.path.join(inventory, "group_vars", "quelvard_sites", "vault.yml"))
        with open(os.path.join(inventory, "hosts.yml"), "w") as f:
            json.dump({"quelvard_sites": {"hosts": hosts, "vars": {
                "ansible_user": "root",
                "ansible_ssh_private_key_file": lab.client_key,
                "ansible_python_interpreter": "/usr/bin/python3",
                "quelvard_package_file": lab.package,
                "quelvard_parallel": 2,
                "quelvard_back_within": 60}}}, f, indent=1)
        self.reports = os.path.join(self.folder, "reports")
        self.output = os.path.join(self.folder, "ansible-output.txt")
        config = os.path.join(work, "ctl", "ansible.cfg")
        if not os.path.exists(config):
            open(config, "w").close()
        env = dict(os.environ, ANSIBLE_CONFIG=config, ANSIBLE_NOCOLOR="1",
                   ANSIBLE_HOME=os.path.join(work, "ctl", "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(work, "ctl", "ansible-local-tmp"),
                   # The tasks run on the controller itself (delegate_to).
                   ANSIBLE_REMOTE_TEMP=os.path.join(work, "ctl", "ansible-remote-tmp"),
                   # Each task's time in the output, for a slow run.
                   ANSIBLE_CALLBACKS_ENABLED="ansible.posix.profile_tasks",
                   # One connection per site for all tasks; the master
                   # processes end with the lab (the controller's namespace).
                   ANSIBLE_SSH_ARGS=" ".join([
                       "-F /dev/null -o IdentitiesOnly=yes -o ControlMaster=auto",
                       "-o ControlPersist=120s -o ControlPath=%s/cm-%%C" % os.path.join(work, "ctl"),
                       "-o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null",
                       "-o UserKnownHostsFile=" + lab.known_hosts]),
                   ANSIBLE_TIMEOUT="5")
        env.pop("QUELVARD_PASSWORD", None)
        command = ["ip", "netns", "exec", lab.ctl, "ansible-playbook", "-vvv", "-i", inventory,
                   "--vault-password-file", os.path.join(work, "ctl", "vault-password"),
                   "-e", json.dumps({"quelvard_reports_dir": self.reports}), PLAYBOOK]
        if extra:
            command[-1:-1] = ["-e", json.dumps(extra)]
        self.started = time.time()
        with open(self.output, "w") as out:
            try:
                self.status = subprocess.run(
                    command, cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT,
                    timeout=max(30, min(240, DEADLINE - time.monotonic()))).returncode
            except subprocess.TimeoutExpired:
                self.status = None
        self.seconds = time.time() - self.started
        print("run %s: ansible-playbook status %s after %.0f s" % (name, self.status, self.seconds))
        self.text = open(self.output, encoding="utf-8", errors="replace").read()
        rollouts = glob.glob(os.path.join(self.reports, "*"))
        self.rollout = rollouts[0] if len(rollouts) == 1 else None

    def rows(self):
        """The merged report's rows as dicts ([] when there is none)."""
        path = os.path.join(self.rollout or "", "all-sites.csv")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", newline="") as f:
            return list(csv.DictReader(f))

    def recap(self, site):
        """{'ok': N, 'failed': N, ...} of the site's PLAY RECAP line."""
        match = re.search(r"^%s\s+:\s+(.*)$" % re.escape(site), self.text, re.M)
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", match.group(1))} if match else {}

    def status_of(self, site):
        try:
            with open(os.path.join(self.rollout or "", site, "status.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def tail(self):
        return "\n".join(self.text.splitlines()[-60:])


def site_hosts(lab, names):
    hosts = {}
    for site in names:
        if site == "west":
            hosts[site] = {"ansible_host": WEST, "quelvard_devices": ["10.220.3.11"]}
            continue
        host, subnet = SITES[site]
        home = os.path.join(lab.work, site, "home")
        hosts[site] = {
            "ansible_host": "%s.%d" % (OFFICE, host),
            "quelvard_devices": (["%s.%d" % (subnet, 10 + j) for j in (1, 2)]
                                 if site == "north" else "search"),
            "quelvard_work_dir": os.path.join(home, "quelvard-upgrader"),
            "ansible_remote_tmp": os.path.join(home, ".ansible", "tmp")}
    return hosts


def check_first_run(checks, lab, run):
    checks.check(run.status == 0, "run 1: ansible-playbook status %s\n%s" % (run.status, run.tail()))
    rows = run.rows()
    checks.check(len(rows) == 4, "run 1: %d merged rows, expected 4: %r" % (len(rows), rows))
    for (site, j), device in lab.devices.items():
        row = [r for r in rows if r["site"] == site and r["address"] == device.address]
        checks.check(len(row) == 1 and row[0]["result"] == "upgraded",
                     "run 1: %s %s: rows %r" % (site, device.address, row))
        rebooted_into_new_tree(checks, device, GENERATIONS[j - 1])
        log = os.path.join(run.rollout or "", site, "logs", device.address + ".log")
        checks.check(os.path.exists(log) and "return: came back" in open(log).read(),
                     "run 1: %s: no fetched step log that says it came back" % device.address)
    for site in SITES:
        checks.check(os.path.exists(os.path.join(run.rollout or "", site, "quelvard-report.csv")),
                     "run 1: %s: no fetched report" % site)
        # The inventory's quelvard_parallel reached the command line.
        output = os.path.join(run.rollout or "", site, "quelvard-cli.txt")
        checks.check(os.path.exists(output) and "at most 2 at a time" in open(output).read(),
                     "run 1: %s: quelvard-cli's output does not show --parallel 2" % site)
    # One system under both sites: north installs, south finds it installed.
    north, south = run.status_of("north"), run.status_of("south")
    checks.check(north.get("package_after") == lab.version and
                 south.get("package_before") == lab.version and
                 south.get("package_after") == lab.version,
                 "run 1: package %s; north %r, south %r" % (lab.version, north, south))


def check_refusing_run(checks, lab, run):
    checks.check(run.status not in (0, None),
                 "run 2: ansible-playbook status %s, expected a failure" % run.status)
    recaps = {site: run.recap(site) for site in ("north", "south", "west")}
    checks.check(recaps["north"].get("failed") == 0 and recaps["south"].get("failed") == 1 and
                 recaps["west"].get("failed") == 1, "run 2: recap %r" % recaps)
    rows = run.rows()
    by_site = {}
    for r in rows:
        by_site.setdefault(r["site"], []).append(r)
    # "current" once quelvard-cli knows a device already runs its firmware.
    checks.check(len(by_site.get("north", [])) == 2 and all(
        r["result"] in ("upgraded", "current") for r in by_site.get("north", [])),
        "run 2: north rows %r" % by_site.get("north"))
    refusing = lab.devices[("south", 2)].address
    south = {r["address"]: r for r in by_site.get("south", [])}
    checks.check(len(by_site.get("south", [])) == 2 and
                 south.get(refusing, {}).get("result") == "failed" and
                 "package refused" in south.get(refusing, {}).get("detail", ""),
                 "run 2: south rows %r" % by_site.get("south"))
    west = by_site.get("west", [])
    checks.check(len(west) == 1 and west[0]["result"] == "failed" and
                 west[0]["detail"].startswith("site not reached:") and WEST in west[0]["detail"],
                 "run 2: west rows %r" % west)


def check_canary_run(checks, lab, run):
    checks.check(run.status not in (0, None),
                 "run 3: ansible-playbook status %s, expected a failure" % run.status)
    rows = run.rows()
    north = [r for r in rows if r["site"] == "north"]
    checks.check(len(north) == 1 and north[0]["result"] == "failed" and
                 north[0]["detail"].startswith("not started:"),
                 "run 3: north rows %r" % north)
    checks.check(len([r for r in rows if r["site"] == "south"]) == 2,
                 "run 3: south rows %r" % rows)
    for j in (1, 2):
        device = lab.devices[("north", j)]
        checks.check(device.first("CONNECT", after=run.started) is None,
                     "run 3: north's %s was contacted after the canary failed" % device.address)


def check_password_nowhere(checks, lab, runs):
    needle = LAB_PASSWORD.encode()
    places = [os.path.join(lab.work, "runs")]
    places += [os.path.join(lab.work, site) for site in SITES]
    places += [os.path.join(lab.work, "ctl", name)
               for name in ("ansible-home", "ansible-local-tmp", "ansible-remote-tmp")]
    # Ansible's default folders, had anything ignored the settings above.
    places += [os.path.expanduser("~/.ansible")]
    found = []
    for place in places:
        for folder, _, files in os.walk(place):
            for name in files:
                path = os.path.join(folder, name)
                try:
                    if os.path.getmtime(path) < runs[0].started - 1:
                        continue
                    with open(path, "rb") as f:
                        if needle in f.read():
                            found.append(path)
                except OSError:
                    pass
    checks.check(not found, "the password is in %s" % found)
    for run in runs:
        checks.check("ESTABLISH SSH CONNECTION" in run.text,
                     "run %s: Ansible's output is not -vvv's" % run.name)
        checks.check("'no_log: true' was specified" in run.text,
                     "run %s: the upgrade task's result was not hidden" % run.name)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    checks = fleetlab.Checks("deploy.sites_lab")
    if os.geteuid() != 0:
        checks.check(False, "the lab's network namespaces need root")
        return checks.report()
    for tool in ("ansible-playbook", "ansible-vault", "/usr/sbin/sshd", "ssh-keygen"):
        if shutil.which(tool) is None:
            checks.check(False, "%s is missing: run scripts/setup.sh" % tool)
    if checks.failures:
        return checks.report()
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)

    work = tempfile.mkdtemp(prefix="qv-sites-")
    lab = Lab(work)
    lab.package = os.path.realpath(sys.argv[1])
    if os.path.isdir(lab.package):
        debs = sorted(glob.glob(os.path.join(lab.package, "*.deb")), key=os.path.getmtime)
        if not debs:
            checks.check(False, "no package in %s" % lab.package)
            return checks.report()
        lab.package = debs[-1]
    lab.version = subprocess.run(["dpkg-deb", "--field", lab.package, "Version"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    runs = []
    try:
        os.makedirs(os.path.join(work, "ctl"))
        vault_password = os.path.join(work, "ctl", "vault-password")
        with open(vault_password, "w") as f:
            f.write("lab-vault-key-%d\n" % os.getpid())
        encrypted = subprocess.run(
            ["ansible-vault", "encrypt_string", "--vault-password-file", vault_password,
             "--stdin-name", "quelvard_root_password"], input=LAB_PASSWORD,
            capture_output=True, text=True, check=True, timeout=60).stdout
        with open(os.path.join(work, "vault.yml"), "w") as f:
            f.write("---\n" + encrypted)
        lab.up()
        lab.keys()
        lab.start_sshd()
        lab.start_devices()

        runs.append(Rollout(lab, "1", site_hosts(lab, ["north", "south"])))
        check_first_run(checks, lab, runs[-1])

        lab.devices[("south", 2)].stop()
        lab.start_device("south", 2, ["--generation", GENERATIONS[1]] + REFUSE,
                         name="south-d2-refusing")
        runs.append(Rollout(lab, "2", site_hosts(lab, ["north", "south", "west"]),
                            extra={"quelvard_waves": [1, 2]}))
        check_refusing_run(checks, lab, runs[-1])

        runs.append(Rollout(lab, "3", site_hosts(lab, ["south", "north"])))
        check_canary_run(checks, lab, runs[-1])

        check_password_nowhere(checks, lab, runs)
        if checks.failures:
            for run in runs:
                print("--- run %s, the end of Ansible's output:\n%s" % (run.name, run.tail()))
    except (Stop, RuntimeError, subprocess.SubprocessError, OSError) as e:
        checks.check(False, "the lab broke off: %s" % e)
    finally:
        lab.stop()
        if os.environ.get("QV_KEEP_LAB_FILES"):
            print("the lab's files: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
