#!/usr/bin/python3
"""The site computer's side of a rollout: runs one quelvard-cli command in
the run's folder, detached from the SSH session that started it, so that
the controller follows it with short polls instead of one long session.

    quelvard_run.py start RUN_DIR LEASE BOUND -- COMMAND...
    quelvard_run.py watch RUN_DIR [WAIT]
    quelvard_run.py look RUN_DIR
    quelvard_run.py stop RUN_DIR REASON
    quelvard_run.py busy RUNS_DIR
    quelvard_run.py bundle RUN_DIR

start   starts COMMAND in RUN_DIR (its standard input is this program's: the
        password, read by COMMAND alone) and returns once its pid is in
        RUN_DIR/pid. A supervisor stays with it and stops it (see stop) when
        nobody renewed RUN_DIR/lease for LEASE seconds (the controller was
        interrupted or lost its link) or when BOUND seconds passed; it writes
        RUN_DIR/exit-status when COMMAND ends. A run folder that a stop has
        marked starts nothing ("not-started"), whenever the stop came: the
        supervisor looks for the mark, under RUN_DIR/lock, just before
        COMMAND starts. A start repeated in the same folder (an SSH retry)
        answers as the first did and starts nothing more.
watch   renews the lease and prints the run's state as one JSON object:
        {"state": "running"|"ended"|"missing"|"not-started", "exit_status",
        "stop_reason", "killed": true when the run ended without an exit
        status, "results": {RESULT: COUNT} from the report, "summary": the
        last line COMMAND printed on standard error, "changed": whether this
        differs from what the previous watch printed}. With WAIT, it waits up
        to WAIT seconds for the run to change (a device ended, a stop, its
        end) before it answers; the lease is renewed when it is asked, not
        while it waits.
look    prints the state as watch does, without renewing the lease.
stop    stops the run once: the first stop (this one's or the supervisor's)
        keeps its reason in RUN_DIR/stop-reason and sends COMMAND one SIGTERM
        (it starts no further device; running ones stop at a safe point);
        any later stop sends nothing ("stop": "already stopping"), since a
        second signal would end COMMAND at once. A run that has not started
        yet keeps the mark and never starts ("stop": "marked"); a run that
        has ended is left as it is.
busy    prints {"running": [{"run": FOLDER, "pid": PID}...]}: the runs under
        RUNS_DIR that are still going.
bundle  writes RUN_DIR/run-files.tar.gz with what the controller keeps of
        the run: the report, COMMAND's output, the stop reason at the top,
        every step log under logs/ (regular files only; links are left out).
        One file to fetch, however many devices the site has.

Standard library only; it never reads standard input itself.
"""

import contextlib
import csv
import fcntl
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
# Held while a stop is claimed and signalled, and while the command starts.
LOCK = "lock"
# Written instead of a pid when a stop came before the command started.
NOT_STARTED = "not-started"
# What the last watch printed, to tell a change.
WATCHED = "watched"
# How often a waiting watch looks again.
WATCH_STEP = 0.5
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


@contextlib.contextmanager
def locked(run_dir):
    fd = os.open(os.path.join(run_dir, LOCK), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def claim_stop(run_dir, reason):
    """True for the one caller whose reason becomes the run's stop reason;
    False when another was first. Atomic: the file appears whole or not."""
    path = os.path.join(run_dir, STOP_REASON)
    temp = "%s.%d" % (path, os.getpid())
    with open(temp, "w", encoding="utf-8") as f:
        f.write(reason + "\n")
    try:
        os.link(temp, path)
        return True
    except FileExistsError:
        return False
    finally:
        os.unlink(temp)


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
    # Under the lock a stop takes: either the stop finds the pid and
    # signals it, or this finds the stop's mark and starts nothing.
    with locked(run_dir):
        reason = read_text(os.path.join(run_dir, STOP_REASON))
        if reason is not None:
            write_atomically(os.path.join(run_dir, NOT_STARTED), reason)
            return
        try:
            with open(os.path.join(run_dir, OUT), "wb") as out, \
                    open(os.path.join(run_dir, ERR), "wb") as err:
                proc = subprocess.Popen(command, cwd=run_dir, env=env, stdout=out, stderr=err)
        except OSError as e:
            write_atomically(os.path.join(run_dir, ERR), "quelvard-cli: cannot start: %s\n" % e)
            write_atomically(os.path.join(run_dir, EXIT_STATUS), "127\n")
            write_atomically(os.path.join(run_dir, PID), "0\n")
            return
        write_atomically(os.path.join(run_dir, PID), "%d\n" % proc.pid)
    # The password pipe is the command's alone from here on.
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    stopping = False
    while True:
        try:
            status = proc.wait(timeout=1)
            break
        except subprocess.TimeoutExpired:
            pass
        if stopping:
            continue
        if os.path.exists(os.path.join(run_dir, STOP_REASON)):
            # A stop came from outside and sent its signal.
            stopping = True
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
            with locked(run_dir):
                if claim_stop(run_dir, reason) and proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
            stopping = True
    write_atomically(os.path.join(run_dir, EXIT_STATUS),
                     "%d\n" % (128 - status if status < 0 else status))


def going(runs):
    """[(folder, pid)] of the runs under RUNS that are still going."""
    out = []
    try:
        names = sorted(os.listdir(runs))
    except FileNotFoundError:
        return out
    for name in names:
        other = os.path.join(runs, name)
        pid = run_pid(other) if os.path.isdir(other) else None
        if pid:
            out.append((other, pid))
    return out


def start(run_dir, lease, bound, command):
    if os.path.exists(os.path.join(run_dir, PID)) or \
            os.path.exists(os.path.join(run_dir, NOT_STARTED)):
        # The same start again (an SSH retry after the first was sent): it
        # started once; the password it was given again goes unread.
        return answer_start(run_dir, again=True)
    with locked(run_dir):
        reason = read_text(os.path.join(run_dir, STOP_REASON))
        if reason is not None:
            write_atomically(os.path.join(run_dir, NOT_STARTED), reason)
    if reason is not None:
        return answer_start(run_dir)
    # Two runs on one site would work on the same devices.
    others = going(os.path.dirname(os.path.realpath(run_dir)))
    if others:
        return fail("a run is still going in %s (pid %d): stop it with site-stop.yml first"
                    % others[0])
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
    while read_text(os.path.join(run_dir, PID)) is None and \
            read_text(os.path.join(run_dir, NOT_STARTED)) is None:
        if time.monotonic() > deadline:
            return fail("the run did not start in 30 s (see %s/supervisor.log)" % run_dir)
        time.sleep(0.05)
    return answer_start(run_dir)


def answer_start(run_dir, again=False):
    reason = read_text(os.path.join(run_dir, NOT_STARTED))
    if reason is not None:
        out = {"state": "not-started", "stop_reason": reason.strip()}
    else:
        out = {"state": "started", "pid": int(read_text(os.path.join(run_dir, PID)) or 0)}
    if again:
        out["again"] = True
    print(json.dumps(out))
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
    reason = read_text(os.path.join(run_dir, STOP_REASON)) if os.path.isdir(run_dir) else None
    if read_text(os.path.join(run_dir, NOT_STARTED)) is not None:
        return {"state": "not-started", "stop_reason": (reason or "").strip()}
    if not os.path.isdir(run_dir) or read_text(os.path.join(run_dir, PID)) is None:
        out = {"state": "missing"}
        if reason:
            out["stop_reason"] = reason.strip()
        return out
    out = {"state": "running", "results": results(run_dir)}
    status = read_text(os.path.join(run_dir, EXIT_STATUS))
    if reason:
        out["stop_reason"] = reason.strip()
    if status is not None:
        out["state"] = "ended"
        out["exit_status"] = int(status.strip() or 255)
        # Its counts ("...; report: ..."), else its last word of its own
        # (not the "Try --help" after it). A stop that left devices writing
        # adds a line after the counts: the counts name those devices too.
        err = (read_text(os.path.join(run_dir, ERR)) or "").strip().splitlines()
        own = [line for line in err if line.startswith("quelvard-cli: ")]
        counts = [line for line in own if "; report: " in line]
        out["summary"] = (counts or own or err or [""])[-1]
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


def watch(run_dir, wait=0):
    if os.path.isdir(run_dir):
        write_atomically(os.path.join(run_dir, LEASE), "")
    before = read_text(os.path.join(run_dir, WATCHED)) if os.path.isdir(run_dir) else None
    deadline = time.monotonic() + max(0, wait)
    while True:
        now = state(run_dir)
        seen = json.dumps(now, sort_keys=True)
        if seen != before or now["state"] != "running" or time.monotonic() >= deadline:
            break
        time.sleep(WATCH_STEP)
    if os.path.isdir(run_dir):
        write_atomically(os.path.join(run_dir, WATCHED), seen)
    now["changed"] = seen != before
    print(json.dumps(now))
    return 0


def look(run_dir):
    print(json.dumps(state(run_dir)))
    return 0


def stop(run_dir, reason):
    # A run not started yet (its site still installing, say) keeps the
    # mark: its start finds it.
    os.makedirs(run_dir, mode=0o700, exist_ok=True)
    with locked(run_dir):
        if read_text(os.path.join(run_dir, EXIT_STATUS)) is not None or \
                read_text(os.path.join(run_dir, NOT_STARTED)) is not None:
            said = "already ended"
        elif not claim_stop(run_dir, reason):
            said = "already stopping"
        else:
            pid = run_pid(run_dir)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                    said = "stopped"
                except ProcessLookupError:
                    said = "already ended"
            else:
                said = "marked"
    out = state(run_dir)
    out["stop"] = said
    print(json.dumps(out))
    return 0


def busy(runs):
    print(json.dumps({"running": [{"run": folder, "pid": pid} for folder, pid in going(runs)]}))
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
    if len(argv) in (3, 4) and argv[1] == "watch":
        return watch(argv[2], int(argv[3]) if len(argv) == 4 else 0)
    if len(argv) == 3 and argv[1] == "look":
        return look(argv[2])
    if len(argv) == 3 and argv[1] == "busy":
        return busy(os.path.expanduser(argv[2]))
    if len(argv) == 3 and argv[1] == "bundle":
        return bundle(argv[2])
    if len(argv) == 4 and argv[1] == "stop":
        return stop(argv[2], argv[3])
    if len(argv) >= 7 and argv[1] == "start" and argv[5] == "--":
        return start(argv[2], int(argv[3]), int(argv[4]), argv[6:])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
