#!/usr/bin/env python3
"""Merges the reports of a rollout's sites into one CSV, ROLLOUT_DIR/all-sites.csv,
with a leading "site" column, and lists the sites to run again in
ROLLOUT_DIR/all-sites.retry (for ansible-playbook --limit @FILE): every site
with a failed or interrupted row, and every site that never started.

    merge_reports.py [--stopped] ROLLOUT_DIR [SITE...]

SITE... are every site of the rollout, in order (default: the folders in
ROLLOUT_DIR). Each site's folder holds its own report, quelvard-report.csv,
and status.json, written by the role: {"state": "started", "run_dir": ...}
while the site runs, then {"state": "ended", "result": ..., "problem": ...,
"package_before": ..., "package_after": ...}. Columns are copied by name, in
the order the sites' reports give them, so reports of different versions
of quelvard-cli merge; a report column that clashes with one added here is
renamed "report_NAME". A site without a device row, or with a problem, gets
a row of its own whose detail says why: not reached, lost during its run,
interrupted, or - for a site without a status - "pending" while the
rollout goes on, "not started" once it stopped (--stopped).

The reports hold texts from the devices, so nothing in them is trusted: bytes
that are not UTF-8 are replaced (U+FFFD) and the row's "merge_note" says so,
a byte-order mark is dropped, a row with the wrong number of fields becomes
a "failed" row saying so, and a cell a spreadsheet would run as a formula
(starting with =, +, -, @, a tab or a carriage return) gets a leading single
quote: the rule of docs/report.md ("Text from a device"), which quelvard-cli's
own report follows, so its cells pass through unchanged. It never fails a
rollout for a site's files: a file it cannot read is that site's "failed"
row. Standard library only: it runs on the controller.
"""

import csv
import io
import json
import os
import sys

OUTPUT = "all-sites.csv"
RETRY = "all-sites.retry"
REPORT = "quelvard-report.csv"
STATUS = "status.json"
# For a rollout in which no site brought a report home.
FALLBACK_COLUMNS = ["address", "result", "detail"]
# Added here, after the reports' columns.
ADDED = ["package_before", "package_after", "merge_note"]
# A report or status file larger than this is not a site's own.
MAX_BYTES = 64 * 1024 * 1024
# The same characters as kFormulaStarts in upgrade/csv_report.cpp (docs/report.md).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
NOT_UTF8 = "bytes that are not UTF-8 were replaced"
# A site's own row: why it has no complete run. "running": site-collect.yml
# found its run still going.
SITE_RESULTS = ("failed", "interrupted", "pending", "running")
# The sites all-sites.retry lists: a device or the site failed, the site was
# lost or interrupted, or it never started (pending, not started).
RETRY_RESULTS = ("failed", "interrupted", "pending")


def read_text(path):
    """(text, note) of a file: None when it is missing; undecodable bytes
    replaced and noted; a byte-order mark dropped."""
    try:
        with open(path, "rb") as f:
            raw = f.read(MAX_BYTES + 1)
    except FileNotFoundError:
        return None, ""
    note = ""
    if len(raw) > MAX_BYTES:
        raw = raw[:MAX_BYTES]
        note = "cut at %d bytes" % MAX_BYTES
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        text = raw.decode("utf-8-sig", "replace")
        note = "; ".join(n for n in (note, NOT_UTF8) if n)
    return text, note


def read_report(path):
    """(header, rows): rows are (dict, note) pairs; a malformed row is a
    failed one that says so. ([], []) when the site has no report."""
    text, note = read_text(path)
    if not text:
        return [], []
    # A NUL byte is no text of a report; csv refuses it.
    lines = list(csv.reader(io.StringIO(text.replace("\0", "\uFFFD"), newline="")))
    if not lines:
        return [], []
    header = [name.strip() for name in lines[0]]
    rows = []
    for number, fields in enumerate(lines[1:], 2):
        if not fields or fields == [""]:
            continue
        row_note = note if NOT_UTF8 not in note or "\uFFFD" in ",".join(fields) else ""
        if len(fields) != len(header):
            detail = "malformed row %d of the site's report: %d fields, its header has %d" % (
                number, len(fields), len(header))
            row = {"result": "failed", "detail": detail}
            if header and fields:
                row[header[0]] = fields[0]
            rows.append((row, row_note))
        else:
            rows.append((dict(zip(header, fields)), row_note))
    return header, rows


def read_status(path):
    text, _ = read_text(path)
    if text is None:
        return None
    try:
        status = json.loads(text)
    except ValueError:
        status = None
    if not isinstance(status, dict):
        return {"state": "ended", "problem": "its status file is unreadable"}
    return status


def text_of(value):
    return "" if value is None else str(value)


def site_problem(status, has_rows, stopped):
    """(result, detail) of the row a site needs of its own, or None."""
    if status is None:
        if stopped:
            return "failed", "not started: the rollout stopped before this site"
        return "pending", "not started yet: waits for its wave"
    where = text_of(status.get("run_dir"))
    problem = text_of(status.get("problem")).strip()
    if problem:
        result = text_of(status.get("result")).strip() or "failed"
        return (result if result in SITE_RESULTS else "failed"), problem
    if status.get("state") == "started":
        return "failed", ("lost: the connection to the site's computer broke off during its run" +
                          ("; its run's files are in " + where if where else ""))
    if not has_rows:
        return "failed", "no report came back from the site"
    return None


def neutral(cell):
    """A cell a spreadsheet shows as text, never runs."""
    return "'" + cell if cell.startswith(FORMULA_STARTS) else cell


def merge(rollout_dir, sites, stopped=False):
    """(the merged CSV's text, the sites to run again)."""
    columns = []
    per_site = []
    for site in sites:
        folder = os.path.join(rollout_dir, site)
        try:
            header, rows = read_report(os.path.join(folder, REPORT))
            status = read_status(os.path.join(folder, STATUS))
        except (OSError, csv.Error) as e:
            header, rows = [], []
            status = {"state": "ended", "problem": "its report is unreadable: %s" % e}
        renamed = {}
        for name in header:
            target = name
            while target in ("site",) + tuple(ADDED) or target in renamed.values():
                target = "report_" + target
            renamed[name] = target
            if target not in columns:
                columns.append(target)
        rows = [({renamed.get(k, k): v for k, v in row.items()}, note) for row, note in rows]
        per_site.append((site, rows, status))
    if not columns:
        columns = list(FALLBACK_COLUMNS)
    for name in ("result", "detail"):
        if name not in columns:
            columns.append(name)
    columns += ADDED

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["site"] + columns)
    retry = []
    for site, rows, status in per_site:
        package = {"package_before": text_of((status or {}).get("package_before")),
                   "package_after": text_of((status or {}).get("package_after"))}
        results = []
        for row, note in rows:
            row = dict(row, **package)
            row["merge_note"] = note
            results.append(row.get("result", ""))
            writer.writerow([neutral(site)] + [neutral(text_of(row.get(name))) for name in columns])
        problem = site_problem(status, bool(rows), stopped)
        if problem:
            row = dict(package, result=problem[0], detail=problem[1])
            results.append(problem[0])
            writer.writerow([neutral(site)] + [neutral(text_of(row.get(name))) for name in columns])
        if any(r in RETRY_RESULTS for r in results):
            retry.append(site)
    return out.getvalue(), retry


def write_atomically(path, text):
    # Rewritten after every wave: a reader never sees half a file.
    with open(path + ".new", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(path + ".new", path)


def main(argv):
    args = argv[1:]
    stopped = bool(args) and args[0] == "--stopped"
    if stopped:
        args = args[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rollout_dir = args[0]
    sites = args[1:] or sorted(
        name for name in os.listdir(rollout_dir)
        if os.path.isdir(os.path.join(rollout_dir, name)))
    text, retry = merge(rollout_dir, sites, stopped)
    target = os.path.join(rollout_dir, OUTPUT)
    write_atomically(target, text)
    write_atomically(os.path.join(rollout_dir, RETRY), "".join(s + "\n" for s in retry))
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
