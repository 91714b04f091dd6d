"""deploy/ansible/site-upgrade.yml and site-stop.yml against two site
computers in network namespaces made here, each a real OpenSSH server on
its own address with two simulated devices on its own bridge, driven from a
controller namespace with a key made here:

  PREFIX-ctl          the controller: 10.220.0.1, runs ansible-playbook -vvv
  PREFIX-north/south  site computers: sshd on 10.220.0.11 / .12 (office
                      bridge), eth1 10.220.1.1 / 10.220.2.1 (the site's bridge)
  PREFIX-north-dJ     devices 10.220.1.(10+J); south's 10.220.2.(10+J), found
                      by the playbook with "search" (discovery responders)
  10.220.0.13         a site computer that is not there ("west")

    /usr/bin/python3 sites_lab_test.py CASE PACKAGE.deb|FOLDER   (as root; a
                                                   folder: its newest .deb)

Each CASE makes a lab of its own (names by process id, so cases run side by
side), checked from the merged report, the devices' own event logs, the
fetched files and the site computers' run folders:
  rollout    north and south upgraded (four rows, the package installed
             once); the same again: every device current and no change in
             Ansible's recap; then a site that is not there, a number out
             of range, a misspelt variable, an address that is none and a
             zero watch interval: the preflight names each with its site
             and no device is contacted.
             The vaulted password must appear in no output (-vvv), fetched
             file, or file on the site computers.
  retry      south (first, the canary site) has a device that refuses the
             package: the rollout stops, north stays "pending" and is not
             contacted; after the device is mended, the README's retry
             (--limit @all-sites.retry) runs south and north (which never
             started) into a new folder, south's office link down for a
             few seconds while its run is followed: the questions are
             asked again and the rollout ends well, south's mended device
             upgraded, the other current, north's both upgraded.
  lost       north's link is cut while its first device is upgraded: north
             is a failed site whose row says "lost" and where its files are,
             south is not started; with nobody asking, north's run starts
             no further device; once the link is back, site-collect.yml
             brings north's files home. Then a rollout of south alone,
             its modules held mid-install, and site-stop.yml meanwhile:
             south neither searches nor starts a run, its row says why.
  interrupt  both sites in one wave; Ctrl-C (SIGINT to ansible-playbook's
             process group, again if Ansible has not ended a minute later)
             while their first devices are upgraded: north's run (short
             lease) is stopped by its own supervisor, and while its devices
             still reach their safe point (a quelvard-cli that gets there
             only once the stop has been at north), site-stop.yml - the
             stop pressed twice -
             sends north no second signal and says so, stops south's at
             once, passes over newer folders that are no rollout (a check,
             one the preflight refused), and brings both reports home:
             "interrupted" rows, every row there, no second device ever
             contacted.
  check      --check: every device's plan in all-sites.csv (search done for
             real on south, on its devices' card alone), nothing stored on
             any device, north's plan made by the package offered (north
             has neither its quelvard-cli nor its package installed); then
             south expecting more devices than its search finds: a failed
             site, and north, after it, still previewed.

What the lab does not prove: the namespaces share this machine's file
system, so "each site" installs the package on the same system (the first
site installs it, the next sees that version), and the cases running side
by side share it too; the SSH login is root (its home the site's folder, so
that no start-up file of this machine's root runs), not a site's own account
with sudo; no network between the office and a site but one bridge; a cut link
is a port taken down, not a lossy or slow one.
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

ANSIBLE_DIR = os.path.join(ROOT, "deploy", "ansible")
PLAYBOOK = os.path.join(ANSIBLE_DIR, "site-upgrade.yml")
STOP_PLAYBOOK = os.path.join(ANSIBLE_DIR, "site-stop.yml")
COLLECT_PLAYBOOK = os.path.join(ANSIBLE_DIR, "site-collect.yml")
LAB_PASSWORD = "qv-Vaulted.Pw-5521"
OFFICE = "10.220.0"
SITES = {"north": (11, "10.220.1"), "south": (12, "10.220.2")}
WEST = OFFICE + ".13"
GENERATIONS = ["rx350", "rx210"]
REFUSE = ["--fault", "refuse-store", "--fault-file", "KESTO_UPGRADE.pkg"]
# The mended device's flash: long enough (about 30 s) for its run to be
# followed through a dropped link, short enough for its bound.
MENDED_FLASH = ["--flash-speed", "0.5"]
# How long a dropped link stays down: longer than the SSH keepalives take
# to call it dead (3 s), shorter than the lease.
DROP = 8
# The retry's drop must be seen by a question, whatever the load: longer
# than the first question's wait for its turn (local tasks take up to 5 s
# under load) plus SSH's connect timeout (10 s), after which a connection
# begun in the dark fails instead of getting through once the link is back
# (its SYN sent again); the site's lease then outlasts it.
RETRY_DROP = 18
RETRY_LEASE = 60
# A device whose flash takes long enough to be caught half-way.
SLOW = ["--flash-speed", "0.05"]
# The lab's pace: asked every 2 s; a run not asked for LEASE s stops.
LEASE = 20
# Both sites at once, where the case is not about the waves.
ONE_WAVE = {"quelvard_waves": [2]}
# Under CTest's own limit, so that the clean-up always runs.
DEADLINE = time.monotonic() + 840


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
        self.background = []   # rollouts still running when the lab stops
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
        with open(self.client_key + ".pub") as pub:
            self.client_pub = pub.read().strip()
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

    def home(self, site):
        """The site computer's home folder: its login's HOME, its work folder."""
        return os.path.join(self.work, site, "home")

    def authorized_keys(self, site):
        """The site's authorized_keys: the controller's key, logging in
        with HOME set to the site's home folder."""
        home = self.home(site)
        os.makedirs(home, exist_ok=True)
        path = os.path.join(self.work, site, "sshd", "authorized_keys")
        with open(path, "w") as f:
            f.write('environment="HOME=%s" %s\n' % (home, self.client_pub))
        return path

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
                    "AuthorizedKeysFile %s" % self.authorized_keys(site),
                    # The site's login gets the site's own home (the key
                    # sets HOME): the shell reads no start-up file of this
                    # machine's root, as on a site computer of its own.
                    "PermitUserEnvironment HOME",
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

    def start_devices(self, extra=None):
        """Two devices per site; extra: {(site, j): more options}."""
        for site in SITES:
            for j in (1, 2):
                self.start_device(site, j, ["--generation", GENERATIONS[j - 1]] +
                                  (extra or {}).get((site, j), []))
        # South's devices are found by a search: they answer it.
        out = open(os.path.join(self.work, "responder.log"), "w")
        proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "devicesim", "responder.py"), "--netns",
             "%s-south-d1,%s-south-d2" % (self.prefix, self.prefix), "--lifetime", "900"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out, text=True)
        self.responders.append((proc, out))
        if proc.stdout.readline().strip() != "READY":
            raise RuntimeError("the discovery responder did not start")

    def cut(self, site):
        """Takes the site computer's office link down (its bridge port)."""
        ip("-n", "%s-net" % self.prefix, "link", "set", site, "down")

    def restore(self, site):
        """Brings the site computer's office link back up."""
        ip("-n", "%s-net" % self.prefix, "link", "set", site, "up")

    @staticmethod
    def pids(ns):
        """The ids of the processes in namespace NS."""
        return subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True,
                              timeout=30).stdout.split()

    def show_processes(self):
        """Prints what runs in each of the lab's namespaces."""
        for ns in self.namespaces:
            pids = self.pids(ns)
            print("processes in %s:" % ns)
            if pids:
                subprocess.run(["ps", "-o", "pid,ppid,pgid,sid,stat,etime,time,args", "-p",
                                ",".join(pids)], timeout=30)

    def run_dir(self, site, rollout):
        """The site's run folder of a rollout (one file system: readable here)."""
        return os.path.join(self.home(site), "quelvard-upgrader", "runs",
                            os.path.basename(rollout or ""))

    def stop(self):
        for run in self.background:
            if run.proc.poll() is None:
                os.killpg(run.proc.pid, signal.SIGKILL)
                run.proc.wait()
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
            for pid in self.pids(ns):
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
    """One ansible-playbook -vvv run from the controller's namespace, with
    an inventory of its own; background=True returns at once (wait())."""

    def __init__(self, lab, name, hosts, extra=None, playbook=PLAYBOOK, options=(),
                 background=False, reports=None):
        self.name = name
        self.lab = lab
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
                # No network beyond the lab: no list to update.
                "quelvard_apt_update_cache": False,
                "quelvard_parallel": 2,
                "quelvard_back_within": 60,
                "quelvard_device_seconds": 120,
                "quelvard_watch_seconds": 2,
                "quelvard_lease_seconds": LEASE}}}, f, indent=1)
        self.reports = reports or os.path.join(self.folder, "reports")
        self.output = os.path.join(self.folder, "ansible-output.txt")
        # The sample configuration an operator starts from (pipelining,
        # forks, no kept remote files); the lab's own SSH options and retry
        # files' folder below.
        config = os.path.join(ANSIBLE_DIR, "ansible.cfg")
        env = dict(os.environ, ANSIBLE_CONFIG=config, ANSIBLE_NOCOLOR="1",
                   ANSIBLE_RETRY_FILES_SAVE_PATH=os.path.join(self.folder, "retry"),
                   ANSIBLE_HOME=os.path.join(work, "ctl", "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(work, "ctl", "ansible-local-tmp"),
                   # The tasks run on the controller itself (delegate_to).
                   ANSIBLE_REMOTE_TEMP=os.path.join(work, "ctl", "ansible-remote-tmp"),
                   # Each task's time in the output, for a slow run.
                   ANSIBLE_CALLBACKS_ENABLED="ansible.posix.profile_tasks",
                   # A Python traceback on SIGABRT, for a run that hangs.
                   PYTHONFAULTHANDLER="1",
                   # One connection per site for all tasks; the master
                   # processes end with the lab (the controller's namespace).
                   # Keepalives: a cut link shows within three seconds.
                   ANSIBLE_SSH_ARGS=" ".join([
                       "-F /dev/null -o IdentitiesOnly=yes -o ControlMaster=auto",
                       "-o ControlPersist=120s -o ControlPath=%s/cm-%%C" % os.path.join(work, "ctl"),
                       "-o ServerAliveInterval=1 -o ServerAliveCountMax=3",
                       "-o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null",
                       "-o UserKnownHostsFile=" + lab.known_hosts]),
                   ANSIBLE_TIMEOUT="5",
                   # As an unattended rollout keeps it (README, "Unattended").
                   ANSIBLE_LOG_PATH=os.path.join(self.folder, "ansible.log"))
        env.pop("QUELVARD_PASSWORD", None)
        command = ["ip", "netns", "exec", lab.ctl, "ansible-playbook", "-vvv", "-i", inventory,
                   "--vault-password-file", os.path.join(work, "ctl", "vault-password"),
                   "-e", json.dumps({"quelvard_reports_dir": self.reports})]
        if extra:
            command += ["-e", json.dumps(extra)]
        command += list(options) + [playbook]
        self.started = time.time()
        self.out = open(self.output, "w")
        # Its own process group: a Ctrl-C reaches the whole of it.
        self.proc = subprocess.Popen(command, cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        lab.background.append(self)
        if not background:
            self.wait(max(30, min(480, DEADLINE - time.monotonic())))

    def interrupt(self):
        """Ctrl-C; pressed again, as an operator would, when Ansible has
        not ended 60 s later; then SIGABRT, whose Python traceback (the
        Ansible processes run with faulthandler on) shows where it hung."""
        os.killpg(self.proc.pid, signal.SIGINT)
        for last in (signal.SIGINT, signal.SIGABRT):
            try:
                self.proc.wait(60)
                return
            except subprocess.TimeoutExpired:
                print("run %s: ansible-playbook still running 60 s after Ctrl-C: %s" % (
                    self.name, signal.Signals(last).name))
                subprocess.run(["ps", "-o", "pid,stat,etime,time,args", "-g", str(self.proc.pid)],
                               timeout=30)
                os.killpg(self.proc.pid, last)

    def wait(self, timeout):
        try:
            self.status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            self.status = None
        self.out.close()
        self.seconds = time.time() - self.started
        print("run %s: ansible-playbook status %s after %.0f s" % (self.name, self.status,
                                                                   self.seconds))
        self.text = open(self.output, encoding="utf-8", errors="replace").read()
        rollouts = sorted(glob.glob(os.path.join(self.reports, "*")))
        self.rollout = rollouts[-1] if rollouts else None
        return self.status

    def rows(self, rollout=None):
        """The merged report's rows as dicts ([] when there is none)."""
        path = os.path.join(rollout or self.rollout or "", "all-sites.csv")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", newline="") as f:
            return list(csv.DictReader(f))

    def by_site(self, rollout=None):
        out = {}
        for r in self.rows(rollout):
            out.setdefault(r["site"], []).append(r)
        return out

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
        return "\n".join(getattr(self, "text", "").splitlines()[-80:])


def site_hosts(lab, names, **per_site):
    """The inventory's hosts; per_site: {site: {variable: value}}."""
    hosts = {}
    for site in names:
        if site == "west":
            hosts[site] = {"ansible_host": WEST, "quelvard_devices": ["10.220.3.11"]}
            continue
        host, subnet = SITES[site]
        home = lab.home(site)
        hosts[site] = {
            "ansible_host": "%s.%d" % (OFFICE, host),
            "quelvard_devices": (["%s.%d" % (subnet, 10 + j) for j in (1, 2)]
                                 if site == "north" else "search"),
            "quelvard_work_dir": os.path.join(home, "quelvard-upgrader"),
            "ansible_remote_tmp": os.path.join(home, ".ansible", "tmp")}
        hosts[site].update(per_site.get(site, {}))
    return hosts


def wait_for(what, timeout, every=0.2):
    """Polls what() until it is true; False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def read_or(path, default="(none)"):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return default


def untouched(checks, lab, devices, since, why):
    for key in devices:
        device = lab.devices[key]
        checks.check(device.first("CONNECT", after=since) is None,
                     "%s: %s was contacted" % (why, device.address))


# --- rollout ---------------------------------------------------------------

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
        output = os.path.join(run.rollout or "", site, "quelvard-cli.err")
        checks.check(os.path.exists(output) and "at most 2 at a time" in open(output).read(),
                     "run 1: %s: quelvard-cli's output does not show --parallel 2" % site)
        checks.check(run.recap(site).get("changed", 0) > 0,
                     "run 1: %s: recap %r shows no change" % (site, run.recap(site)))
    # One system under both sites: south finds the version north left; the
    # merged rows carry it.
    south = run.status_of("south")
    checks.check(south.get("package_before") == lab.version and
                 south.get("package_after") == lab.version and
                 all(r["package_after"] == lab.version for r in rows),
                 "run 1: package %s; south %r, rows %r" % (lab.version, south, rows))


def check_log(checks, run):
    """The log an unattended rollout keeps: a line for a site when its run
    changed, never one per question."""
    log = read_or(os.path.join(run.folder, "ansible.log"), "")
    for site in SITES:
        checks.check(re.search(r"\| %s: running; \d of 2 device\(s\) ended" % site, log),
                     "run %s: the log has no line for %s's run" % (run.name, site))
    checks.check("FAILED - RETRYING" not in log and "PLAY RECAP" in log,
                 "run %s: the log %s" % (run.name, "repeats every question" if "PLAY RECAP" in log
                                         else "is not whole"))


def check_current_run(checks, lab, run):
    checks.check(run.status == 0, "run 2: ansible-playbook status %s\n%s" % (run.status, run.tail()))
    rows = run.rows()
    checks.check(len(rows) == 4 and all(r["result"] == "current" for r in rows),
                 "run 2: rows %r, expected four current" % rows)
    for site in SITES:
        checks.check(run.recap(site).get("changed") == 0,
                     "run 2: %s: recap %r, expected no change" % (site, run.recap(site)))


def check_preflight_run(checks, lab, run):
    checks.check(run.status not in (0, None),
                 "run 3: ansible-playbook status %s, expected a failure" % run.status)
    for needle in ("north: quelvard_parallel: 1 to 64", "west: ansible_host: not reached",
                   "north: quelvard_expected_device: not a variable of this role",
                   "north: quelvard_devices: '10.220.1.300' is not an address",
                   "south: quelvard_watch_seconds: 1 to 300"):
        checks.check(needle in run.text, "run 3: the preflight does not say %r\n%s" % (needle, run.tail()))
    checks.check("Upgrade each site" not in run.text.split("PLAY RECAP")[0].split(
        "Check every site")[-1], "run 3: a wave started after a failed preflight")
    checks.check(not run.rows(), "run 3: a merged report after a failed preflight")
    untouched(checks, lab, lab.devices, run.started, "run 3")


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
    for run in runs[:2]:
        checks.check("ESTABLISH SSH CONNECTION" in run.text,
                     "run %s: Ansible's output is not -vvv's" % run.name)
        checks.check("'no_log: true' was specified" in run.text,
                     "run %s: the start task's result was not hidden" % run.name)


def case_rollout(checks, lab):
    lab.start_devices()
    runs = [Rollout(lab, "1", site_hosts(lab, ["north", "south"]))]
    check_first_run(checks, lab, runs[-1])
    check_log(checks, runs[-1])
    # The waves were proven by run 1: both sites in one wave from here on.
    runs.append(Rollout(lab, "2", site_hosts(lab, ["north", "south"]), extra=ONE_WAVE))
    check_current_run(checks, lab, runs[-1])
    # Every problem of every site at once: a number out of range, a
    # misspelt variable (which would silently turn its guard off), an
    # address that is none, a zero watch interval, a site not there.
    runs.append(Rollout(lab, "3", site_hosts(
        lab, ["north", "south", "west"],
        north={"quelvard_parallel": 0, "quelvard_expected_device": 12,
               "quelvard_devices": ["10.220.1.11", "10.220.1.300"]},
        south={"quelvard_watch_seconds": 0})))
    check_preflight_run(checks, lab, runs[-1])
    check_password_nowhere(checks, lab, runs)
    return runs


# --- retry -----------------------------------------------------------------

def case_retry(checks, lab):
    lab.start_devices({("south", 2): REFUSE})
    first = Rollout(lab, "1", site_hosts(lab, ["south", "north"]))
    checks.check(first.status not in (0, None), "run 1: status %s, expected a failure" % first.status)
    sites = first.by_site()
    refusing = lab.devices[("south", 2)].address
    south = {r["address"]: r for r in sites.get("south", [])}
    checks.check(south.get(refusing, {}).get("result") == "failed" and
                 "package refused" in south.get(refusing, {}).get("detail", ""),
                 "run 1: south rows %r" % sites.get("south"))
    checks.check([r["result"] for r in sites.get("north", [])] == ["pending"],
                 "run 1: north rows %r, expected one pending" % sites.get("north"))
    untouched(checks, lab, [("north", 1), ("north", 2)], first.started, "run 1")
    # The sites to run again: south, which failed, and north, never started.
    retry = os.path.join(first.rollout or "", "all-sites.retry")
    checks.check(os.path.exists(retry) and open(retry).read().split() == ["south", "north"],
                 "run 1: all-sites.retry is not south and north: %r" % read_or(retry))

    lab.devices[("south", 2)].stop()
    lab.start_device("south", 2, ["--generation", GENERATIONS[1]] + MENDED_FLASH,
                     name="south-d2-mended")
    # The README's retry, into the same reports folder: a new rollout. Its
    # link drops for a few seconds while its run is followed: a question
    # or two go unanswered, and the rollout goes on.
    again = Rollout(lab, "2", site_hosts(lab, ["south", "north"],
                                         south={"quelvard_lease_seconds": RETRY_LEASE}),
                    reports=first.reports, options=["--limit", "@" + retry], background=True)
    mended = lab.devices[("south", 2)]
    if checks.check(wait_for(lambda: mended.first("CONNECT", after=again.started), 180),
                    "retry: the mended device was never contacted"):
        lab.cut("south")
        time.sleep(RETRY_DROP)
        lab.restore("south")
    again.wait(max(30, min(480, DEADLINE - time.monotonic())))
    checks.check(again.status == 0, "retry: status %s\n%s" % (again.status, again.tail()))
    checks.check("ssh_retry: attempt" in again.text or
                 re.search(r"answer again\] \*+\n(.*\n){0,4}ok: \[south\]", again.text),
                 "retry: no question was asked again: the link's drop was not seen")
    checks.check(again.rollout and again.rollout != first.rollout,
                 "retry: no new rollout folder (%s)" % again.rollout)
    rows = again.rows()
    checks.check(sorted((r["site"], r["address"], r["result"]) for r in rows) == sorted(
        [("south", lab.devices[("south", 1)].address, "current"), ("south", refusing, "upgraded")] +
        [("north", lab.devices[("north", j)].address, "upgraded") for j in (1, 2)]),
                 "retry: rows %r" % rows)
    return [first, again]


# --- lost ------------------------------------------------------------------

def case_lost(checks, lab):
    lab.start_devices({("north", 1): SLOW})
    first = lab.devices[("north", 1)]
    run = Rollout(lab, "1", site_hosts(lab, ["north", "south"], north={"quelvard_parallel": 1}),
                  background=True)
    if checks.check(wait_for(lambda: first.first("CONNECT", after=run.started), 180),
                    "north's first device was never contacted"):
        time.sleep(2)
        lab.cut("north")
    run.wait(max(30, min(240, DEADLINE - time.monotonic())))
    checks.check(run.status not in (0, None), "status %s, expected a failure\n%s" % (run.status, run.tail()))
    recap = run.recap("north")
    checks.check(recap.get("failed") == 1 and recap.get("unreachable", 0) == 0,
                 "north's recap %r: a lost site must be a failed one" % recap)
    sites = run.by_site()
    north = sites.get("north", [])
    where = lab.run_dir("north", run.rollout)
    checks.check(len(north) == 1 and north[0]["result"] == "failed" and
                 north[0]["detail"].startswith("lost:") and where in north[0]["detail"],
                 "north rows %r, expected one lost row naming %s" % (north, where))
    checks.check([r["result"] for r in sites.get("south", [])] == ["pending"],
                 "south rows %r, expected one pending" % sites.get("south"))
    untouched(checks, lab, [("south", 1), ("south", 2)], run.started, "south")
    # Nobody asks any more: the site's run stops starting devices.
    ended = wait_for(lambda: os.path.exists(os.path.join(where, "exit-status")), LEASE + 60)
    checks.check(ended, "north's run did not end after its lease")
    reason = open(os.path.join(where, "stop-reason")).read() if ended else ""
    checks.check("stopped following" in reason, "north's stop reason %r" % reason)
    checks.check(lab.devices[("north", 2)].first("CONNECT") is None,
                 "north's second device was started after the link was cut")

    # The link comes back: site-collect.yml brings the lost site's files
    # home, and its row says what its run itself said.
    lab.restore("north")
    both = site_hosts(lab, ["north", "south"])
    collect = Rollout(lab, "collect", both, playbook=COLLECT_PLAYBOOK, reports=run.reports)
    checks.check(collect.status == 0 and "Collect: the rollout in %s " % run.rollout in collect.text,
                 "site-collect.yml: status %s\n%s" % (collect.status, collect.tail()))
    north = run.by_site().get("north", [])
    first_row = [r for r in north if r["address"] == first.address]
    checks.check(len(first_row) == 1 and first_row[0]["detail"] == "cancelled" and
                 any(r["result"] == "interrupted" and "stopped following" in r["detail"]
                     for r in north),
                 "after site-collect.yml: north rows %r" % north)
    return [run, collect] + case_stop_while_installing(checks, lab, run.reports)


# A wrapper for a site's Python that holds every module while HOLD exists
# (noting it in HELD): the lab's way of catching a site in the middle of
# its install.
HOLD_PYTHON = """#!/bin/sh
while [ -e %(hold)s ]; do touch %(held)s; sleep 0.2; done
exec /usr/bin/python3 "$@"
"""


def case_stop_while_installing(checks, lab, reports):
    """site-stop.yml while south is still installing: south starts no run."""
    hold, held = os.path.join(lab.work, "hold"), os.path.join(lab.work, "held")
    wrapper = os.path.join(lab.work, "hold-python")
    with open(wrapper, "w") as f:
        f.write(HOLD_PYTHON % {"hold": hold, "held": held})
    os.chmod(wrapper, 0o755)
    run = Rollout(lab, "2", site_hosts(lab, ["south"], south={"ansible_python_interpreter": wrapper}),
                  reports=reports, background=True)
    if not checks.check(wait_for(lambda: "PLAY [Upgrade each site" in read_or(run.output, ""), 180),
                        "run 2: its wave never began"):
        return [run]
    open(hold, "w").close()
    if not checks.check(wait_for(lambda: os.path.exists(held), 120), "run 2: south was never held"):
        return [run]
    rollout = sorted(glob.glob(os.path.join(reports, "*")))[-1]
    stop = Rollout(lab, "stop", site_hosts(lab, ["south"]), playbook=STOP_PLAYBOOK, reports=reports)
    os.remove(hold)
    run.wait(max(30, min(240, DEADLINE - time.monotonic())))
    checks.check(stop.status == 0 and "Stop: the rollout in %s " % rollout in stop.text and
                 "south: its run had not started: it will not start" in stop.text,
                 "site-stop.yml during south's install: status %s\n%s" % (stop.status, stop.tail()))
    checks.check(run.status not in (0, None), "run 2: status %s after a stop" % run.status)
    rows = run.by_site().get("south", [])
    checks.check(len(rows) == 1 and rows[0]["result"] == "interrupted" and
                 "stopped before this site's run started" in rows[0]["detail"],
                 "run 2: south rows %r" % rows)
    checks.check(not os.path.exists(os.path.join(lab.run_dir("south", run.rollout), "pid")),
                 "run 2: south's run started after the stop")
    untouched(checks, lab, [("south", 1), ("south", 2)], run.started, "run 2")
    return [run, stop]


# --- interrupt ---------------------------------------------------------------

# Whichever device a site takes first (south's come from a search, in the
# order they answer) writes its flash for far longer than what follows the
# interrupt takes, whatever the machine's load (about 150 s): north's lease
# (INTERRUPT_LEASE s), its way to a safe point and a site-stop.yml run.
# Neither flash is waited for: the stop cancels them.
SLOWER = ["--flash-speed", "0.005"]
INTERRUPT_LEASE = 8

# North's quelvard-cli for this case: the real one, whose devices are still
# on their way to a safe point once stopped: the first SIGTERM reaches it
# only once the test has seen site-stop.yml's stop reach north (the file
# RELEASE; at the latest after 300 s); any later one at once, which ends
# quelvard-cli there and then (its second signal), rows and all. Each
# SIGTERM it gets is a line in its signals file.
SLOW_STOP_CLI = """#!/usr/bin/python3
import os, signal, subprocess, sys, time
child = subprocess.Popen(["/usr/bin/quelvard-cli"] + sys.argv[1:])
got = []
def on_term(signum, frame):
    got.append(time.monotonic())
    with open(%(signals)r, "a") as f:
        f.write("TERM\\n")
    if len(got) > 1:
        child.send_signal(signal.SIGTERM)
signal.signal(signal.SIGTERM, on_term)
passed_on = False
while child.poll() is None:
    if got and not passed_on and (os.path.exists(%(release)r) or time.monotonic() - got[0] > 300):
        child.send_signal(signal.SIGTERM)
        passed_on = True
    time.sleep(0.1)
sys.exit(child.returncode if child.returncode >= 0 else 128 - child.returncode)
"""


def case_interrupt(checks, lab):
    lab.start_devices({(site, j): SLOWER for site in SITES for j in (1, 2)})
    signals = os.path.join(lab.work, "north-signals")
    release = os.path.join(lab.work, "north-release")
    slow_stop_cli = os.path.join(lab.work, "slow-stop-cli")
    with open(slow_stop_cli, "w") as f:
        f.write(SLOW_STOP_CLI % {"signals": signals, "release": release})
    os.chmod(slow_stop_cli, 0o755)
    # Both in one wave, one device at a time; south waits long for a word.
    hosts = site_hosts(lab, ["north", "south"],
                       north={"quelvard_parallel": 1, "quelvard_lease_seconds": INTERRUPT_LEASE,
                              "quelvard_cli": slow_stop_cli},
                       south={"quelvard_parallel": 1, "quelvard_lease_seconds": 600})
    run = Rollout(lab, "1", hosts, extra=ONE_WAVE, background=True)

    def contacted(site):
        return [j for j in (1, 2)
                if lab.devices[(site, j)].first("CONNECT", after=run.started) is not None]
    checks.check(wait_for(lambda: contacted("north") and contacted("south"), 180),
                 "the first devices were never contacted")
    time.sleep(2)
    run.interrupt()
    run.wait(60)
    checks.check(run.status not in (0, None, -signal.SIGABRT),
                 "ansible-playbook status %s after Ctrl-C" % run.status)
    north_dir, south_dir = lab.run_dir("north", run.rollout), lab.run_dir("south", run.rollout)
    # The lease's age, once a second: shows who kept north's run going.
    ages = []

    def north_stopping():
        try:
            ages.append("%.0f" % (time.time() - os.stat(os.path.join(north_dir, "lease")).st_mtime))
        except OSError:
            ages.append("-")
        return os.path.exists(os.path.join(north_dir, "stop-reason"))
    if not checks.check(wait_for(north_stopping, INTERRUPT_LEASE + 60, every=1.0),
                        "north's run was not stopped on its own after Ctrl-C"):
        print("north's lease age (s), once a second after Ansible ended: " + " ".join(ages))
        lab.show_processes()
        print("north's supervisor.log:\n" + read_or(os.path.join(north_dir, "supervisor.log")))
    # The stop pressed a second time while north's devices still reach
    # their safe point.
    checks.check(not os.path.exists(os.path.join(north_dir, "exit-status")),
                 "north's run ended before its safe point: the case proves nothing")
    checks.check(not os.path.exists(os.path.join(south_dir, "exit-status")),
                 "south's run ended before site-stop.yml")
    # Newer folders, neither of them a rollout whose waves began: a check
    # and one the check before the first wave refused.
    os.mkdir((run.rollout or "") + "-check")
    os.mkdir((run.rollout or "") + "-refused")
    stop = Rollout(lab, "stop", hosts, playbook=STOP_PLAYBOOK, reports=run.reports,
                   background=True)
    # North's devices reach their safe point once the stop has been at north.
    def said_at_north():
        parts = read_or(stop.output, "").split("Say what the stop found", 1)
        return len(parts) == 2 and '"msg": "north: ' in parts[1]
    checks.check(wait_for(said_at_north, 240), "site-stop.yml never said what it found at north")
    open(release, "w").close()
    stop.wait(max(30, min(480, DEADLINE - time.monotonic())))
    checks.check(stop.status == 0, "site-stop.yml status %s\n%s" % (stop.status, stop.tail()))
    checks.check("Stop: the rollout in %s " % run.rollout in stop.text,
                 "site-stop.yml does not say it stops %s" % run.rollout)
    for said in ("north: already stopping, no second signal", "south: stopped (its run got one SIGTERM)"):
        checks.check(said in stop.text, "site-stop.yml does not say %r" % said)
    checks.check(read_or(signals, "").split() == ["TERM"],
                 "north's quelvard-cli got %r, expected one SIGTERM" % read_or(signals, ""))
    reasons = {site: read_or(os.path.join(d, "stop-reason"), "")
               for site, d in (("north", north_dir), ("south", south_dir))}
    checks.check("stopped following" in reasons["north"] and "site-stop.yml" in reasons["south"],
                 "stop reasons %r" % reasons)
    sites = run.by_site()
    for site in ("north", "south"):
        rows = sites.get(site, [])
        results = [r["result"] for r in rows]
        checks.check(results.count("interrupted") == 1 and len(rows) == 3 and
                     any(r["detail"] == "not started: cancelled" for r in rows),
                     "%s rows %r: expected its two devices and an interrupted row" % (site, rows))
        checks.check(len(contacted(site)) == 1,
                     "%s's second device was started after the interrupt" % site)
    checks.check(os.path.exists(os.path.join(run.rollout or "", "stopped")),
                 "site-stop.yml left no mark that the rollout was stopped")
    return [run, stop]


# --- check -------------------------------------------------------------------

def case_check(checks, lab):
    lab.start_devices()
    # South searches on its devices' card alone and expects both of them.
    scoped = {"quelvard_search_interfaces": ["eth1"], "quelvard_expected_devices": 2}
    # North is a site without the package: no quelvard-cli where the
    # inventory says, no package of that name installed. Its plan is made
    # by the package offered, unpacked on the site.
    fresh = {"quelvard_cli": "/nonexistent/quelvard-cli", "quelvard_package_name": "quelvard-absent"}
    run = Rollout(lab, "1", site_hosts(lab, ["north", "south"], north=fresh, south=scoped),
                  options=["--check"])
    checks.check(run.status == 0, "status %s\n%s" % (run.status, run.tail()))
    checks.check(run.rollout and run.rollout.endswith("-check"),
                 "the check's folder %s does not say it was a check" % run.rollout)
    checks.check("searching on eth1 (" in run.text and "searching on eth0" not in run.text,
                 "south's search was not held to its devices' card")
    rows = run.rows()
    plans = sorted((r["site"], r["address"], r["result"]) for r in rows)
    expected = sorted((site, d.address, "would-upgrade") for (site, _), d in lab.devices.items())
    checks.check(plans == expected, "rows %r, expected a plan per device" % rows)
    checks.check("north: 2 of 2 device(s) would change" in run.text and
                 "10.220.1.11: would upgrade from " in run.text,
                 "the check does not show which devices would change")
    north = run.status_of("north")
    checks.check(north.get("package_before") == "", "north's package before: %r" % north)
    scratch = os.path.join(lab.home("north"), "quelvard-upgrader", "check")
    checks.check(not os.path.isdir(scratch) or not os.listdir(scratch),
                 "the check's scratch folder was left: %s" % scratch)
    for device in lab.devices.values():
        checks.check(device.first("CONNECT", after=run.started) is not None,
                     "%s was not verified" % device.address)
        checks.check(device.first("STORED", after=run.started) is None,
                     "%s: something was stored during a check" % device.address)
    # A search that finds fewer than expected fails the site, naming both
    # counts; the other site, after it in the inventory, still gets its
    # plan (a check is one wave).
    fewer = Rollout(lab, "2", site_hosts(lab, ["south", "north"], south=dict(
        scoped, quelvard_expected_devices=3)), options=["--check"])
    checks.check(fewer.status not in (0, None) and fewer.recap("south").get("failed") == 1 and
                 "the search found 2 device(s), quelvard_expected_devices is 3" in fewer.text,
                 "a short search: status %s\n%s" % (fewer.status, fewer.tail()))
    north_plans = [r["result"] for r in fewer.by_site().get("north", [])]
    checks.check(north_plans == ["would-upgrade", "would-upgrade"],
                 "a short search on south: north's plan %r" % north_plans)
    return [run, fewer]


CASES = {"rollout": case_rollout, "retry": case_retry, "lost": case_lost,
         "interrupt": case_interrupt, "check": case_check}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    case = sys.argv[1]
    checks = fleetlab.Checks("deploy.sites_lab." + case)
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

    work = tempfile.mkdtemp(prefix="qv-sites-%s-" % case)
    lab = Lab(work)
    lab.package = os.path.realpath(sys.argv[2])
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
        runs = CASES[case](checks, lab)
        if checks.failures:
            for run in runs or lab.background:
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
