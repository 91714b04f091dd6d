#!/usr/bin/python3
"""The site computer's side of a rollout: runs one quelvard-cli command in
the run's folder, detached from the SSH session that started it, so that
the controller follows it with short polls instead of one long session.

    quelvard_run.py start RUN_DIR LEASE BOUND -- COMMAND...
    quelvard_run.py watch RUN_DIR
    quelvard_run.py stop RUN_DIR REASON
    quelvard_run.py bundle RUN_DIR

start   starts COMMAND in RUN_DIR (its standard input is this program's: the
        password, read by COMMAND alone) and returns once its pid is in
        RUN_DIR/pid. A supervisor stays with it and sends it SIGTERM (it
        starts no further device; running ones stop at a safe point) when
        nobody renewed RUN_DIR/lease for LEASE seconds (the controller was
        interrupted or lost its link) or when BOUND seconds passed; it writes
        RUN_DIR/exit-status when COMMAND ends.
watch   renews the lease and prints the run's state as one JSON object:
        {"state": "running"|"ended"|"missing", "exit_status", "stop_reason",
        "killed": true when the run ended without an exit status,
        "results": {RESULT: COUNT} from the report, "summary": the last line
        COMMAND printed on standard error}.
stop    sends COMMAND SIGTERM, with REASON kept for the report.
bundle  writes RUN_DIR/run-files.tar.gz with what the controller keeps of
        the run: the report, COMMAND's output, the stop reason at the top,
        every step log under logs/ (regular files only; links are left out).
        One file to fetch, however many devices the site has.

Standard library only; it never reads standard input itself.
"""

import csv
import json
import os
import signal
import stat
import subprocess
import sys
import tarfile
import time

PID = "pid"
LEASE = "lease"
EXIT_STATUS = "exit-status"
STOP_REASON = "stop-reason"
REPORT = "quelvard-report.csv"
OUT = "quelvard-cli.out"
ERR = "quelvard-cli.err"
SUPERVISOR_LOG = "supervisor.log"
BUNDLE = "run-files.tar.gz"
# How long a watch waits for the exit status of a command that is gone:
# its supervisor reaps it at least once a second.
EXIT_STATUS_GRACE = 10
# Bounded reads of what the run wrote: its report, its last output line.
MAX_READ = 4 * 1024 * 1024


def write_atomically(path, text):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


def read_text(path, limit=MAX_READ):
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", "replace")
    except FileNotFoundError:
        return None


def run_pid(run_dir):
    """The pid of the run's command while it runs in RUN_DIR, else None: a
    pid whose process is gone or works elsewhere (reused) does not count."""
    text = read_text(os.path.join(run_dir, PID))
    if not text or read_text(os.path.join(run_dir, EXIT_STATUS)) is not None:
        return None
    try:
        pid = int(text)
        if os.readlink("/proc/%d/cwd" % pid) != os.path.realpath(run_dir):
            return None
    except (ValueError, OSError):
        return None
    return pid


def supervise(run_dir, lease, bound, command):
    """In the detached process: run COMMAND to its end."""
    log = os.open(os.path.join(run_dir, SUPERVISOR_LOG), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                  0o600)
    os.dup2(log, 1)
    os.dup2(log, 2)
    os.close(log)
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(run_dir, "state"))
    started = time.monotonic()
    try:
        with open(os.path.join(run_dir, OUT), "wb") as out, \
                open(os.path.join(run_dir, ERR), "wb") as err:
            proc = subprocess.Popen(command, cwd=run_dir, env=env, stdout=out, stderr=err)
    except OSError as e:
        write_atomically(os.path.join(run_dir, ERR), "quelvard-cli: cannot start: %s\n" % e)
        write_atomically(os.path.join(run_dir, EXIT_STATUS), "127\n")
        write_atomically(os.path.join(run_dir, PID), "0\n")
        return
    # The password pipe is the command's alone from here on.
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    write_atomically(os.path.join(run_dir, PID), "%d\n" % proc.pid)
    stopped = False
    while True:
        try:
            status = proc.wait(timeout=1)
            break
        except subprocess.TimeoutExpired:
            pass
        if stopped:
            continue
        reason = None
        if time.monotonic() - started > bound:
            reason = "the run's time bound (%d s) passed" % bound
        else:
            try:
                idle = time.time() - os.stat(os.path.join(run_dir, LEASE)).st_mtime
            except FileNotFoundError:
                idle = lease + 1
            if idle > lease:
                reason = "the controller stopped following the run (no word for %d s)" % idle
        if reason:
            if not os.path.exists(os.path.join(run_dir, STOP_REASON)):
                write_atomically(os.path.join(run_dir, STOP_REASON), reason + "\n")
            proc.send_signal(signal.SIGTERM)
            stopped = True
    write_atomically(os.path.join(run_dir, EXIT_STATUS),
                     "%d\n" % (128 - status if status < 0 else status))


def start(run_dir, lease, bound, command):
    if os.path.exists(os.path.join(run_dir, PID)):
        return fail("a run was already started in %s" % run_dir)
    # Two runs on one site would work on the same devices.
    runs = os.path.dirname(os.path.realpath(run_dir))
    for name in sorted(os.listdir(runs)):
        other = os.path.join(runs, name)
        if os.path.isdir(other) and run_pid(other):
            return fail("a run is still going in %s (pid %d): stop it with site-stop.yml first"
                        % (other, run_pid(other)))
    write_atomically(os.path.join(run_dir, LEASE), "")
    child = os.fork()
    if child == 0:
        # Its own session: the SSH session's end reaches neither it nor the command.
        os.setsid()
        if os.fork() == 0:
            try:
                supervise(run_dir, lease, bound, command)
            finally:
                os._exit(0)
        os._exit(0)
    os.waitpid(child, 0)
    deadline = time.monotonic() + 30
    while read_text(os.path.join(run_dir, PID)) is None:
        if time.monotonic() > deadline:
            return fail("the run did not start in 30 s (see %s/supervisor.log)" % run_dir)
        time.sleep(0.05)
    print(json.dumps({"state": "started", "pid": int(read_text(os.path.join(run_dir, PID)))}))
    return 0


def results(run_dir):
    text = read_text(os.path.join(run_dir, REPORT))
    counts = {}
    if text:
        for row in csv.DictReader(text.splitlines()):
            result = row.get("result") or ""
            counts[result] = counts.get(result, 0) + 1
    return counts


def state(run_dir):
    if not os.path.isdir(run_dir) or read_text(os.path.join(run_dir, PID)) is None:
        return {"state": "missing"}
    out = {"state": "running", "results": results(run_dir)}
    status = read_text(os.path.join(run_dir, EXIT_STATUS))
    reason = read_text(os.path.join(run_dir, STOP_REASON))
    if reason:
        out["stop_reason"] = reason.strip()
    if status is not None:
        out["state"] = "ended"
        out["exit_status"] = int(status.strip() or 255)
        # Its last word of its own, not the "Try --help" after it.
        err = (read_text(os.path.join(run_dir, ERR)) or "").strip().splitlines()
        own = [line for line in err if line.startswith("quelvard-cli: ")]
        out["summary"] = (own or err or [""])[-1]
    elif run_pid(run_dir) is None:
        # The command is gone. Its supervisor writes the exit status once it
        # has reaped it: give it that moment before calling the run killed
        # with its supervisor (the computer restarted, say).
        deadline = time.monotonic() + EXIT_STATUS_GRACE
        while read_text(os.path.join(run_dir, EXIT_STATUS)) is None:
            if time.monotonic() > deadline:
                out["state"] = "ended"
                out["exit_status"] = 255
                out["killed"] = True
                out["summary"] = "the run ended without an exit status (its supervisor was killed)"
                return out
            time.sleep(0.05)
        return state(run_dir)
    return out


def watch(run_dir):
    if os.path.isdir(run_dir):
        write_atomically(os.path.join(run_dir, LEASE), "")
    print(json.dumps(state(run_dir)))
    return 0


def stop(run_dir, reason):
    pid = run_pid(run_dir)
    if pid:
        if not os.path.exists(os.path.join(run_dir, STOP_REASON)):
            write_atomically(os.path.join(run_dir, STOP_REASON), reason + "\n")
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    print(json.dumps(state(run_dir)))
    return 0


def bundle(run_dir):
    """The run's files as one archive, named as the controller keeps them."""
    members = [(os.path.join(run_dir, name), name)
               for name in (REPORT, OUT, ERR, STOP_REASON)]
    for folder, _, names in os.walk(run_dir):
        for name in sorted(names):
            if name.endswith(".log") and not (folder == run_dir and name == SUPERVISOR_LOG):
                members.append((os.path.join(folder, name), "logs/" + name))
    path = os.path.join(run_dir, BUNDLE)
    count = 0
    with tarfile.open(path + ".new", "w:gz") as tar:
        for source, name in members:
            try:
                if not stat.S_ISREG(os.lstat(source).st_mode):
                    continue
            except FileNotFoundError:
                continue
            tar.add(source, arcname=name, recursive=False)
            count += 1
    os.replace(path + ".new", path)
    print(json.dumps({"state": "bundled", "path": path, "files": count}))
    return 0


def fail(message):
    print(json.dumps({"state": "refused", "msg": message}))
    print("quelvard_run.py: " + message, file=sys.stderr)
    return 2


def main(argv):
    if len(argv) >= 3 and argv[1] == "watch":
        return watch(argv[2])
    if len(argv) >= 3 and argv[1] == "bundle":
        return bundle(argv[2])
    if len(argv) >= 4 and argv[1] == "stop":
        return stop(argv[2], argv[3])
    if len(argv) >= 7 and argv[1] == "start" and argv[5] == "--":
        return start(argv[2], int(argv[3]), int(argv[4]), argv[6:])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
