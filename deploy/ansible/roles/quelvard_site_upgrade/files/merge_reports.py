#!/usr/bin/env python3
"""Merges the reports of a rollout's sites into one CSV, ROLLOUT_DIR/all-sites.csv,
with a leading "site" column.

    merge_reports.py ROLLOUT_DIR [SITE...]

SITE... are every site of the rollout, in order (default: the folders in
ROLLOUT_DIR). Each site's folder holds its own report, quelvard-report.csv,
and status.json, written by the role: {"state": "started"} while the site
runs, then {"state": "ended", "problem": "..."}. Columns are copied by name,
in the order the sites' reports give them, so reports of different versions
of quelvard-cli merge. A site without a device row, or with a problem, gets
a row whose result is "failed" and whose detail says why: not reached,
stopped before its devices, lost during its run, or not started because the
rollout stopped first. Standard library only: it runs on the controller.
"""

import csv
import io
import json
import os
import sys

OUTPUT = "all-sites.csv"
REPORT = "quelvard-report.csv"
STATUS = "status.json"
# For a rollout in which no site brought a report home.
FALLBACK_COLUMNS = ["address", "result", "detail"]


def read_report(path):
    """(header, rows as dicts) of a site's report; ([], []) when it has none."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = list(csv.reader(f))
    except FileNotFoundError:
        return [], []
    if not lines:
        return [], []
    header = lines[0]
    return header, [dict(zip(header, fields)) for fields in lines[1:] if fields]


def read_status(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None
    except ValueError:
        return {"state": "ended", "problem": "its status file is unreadable"}


def site_problem(status, has_rows):
    """Why a site needs a row of its own, or None."""
    if status is None:
        return "not started: the rollout stopped before this site"
    if status.get("state") == "started":
        return "lost: the connection to the site's computer broke off during its run"
    problem = (status.get("problem") or "").strip()
    if problem:
        return problem
    if not has_rows:
        return "no report came back from the site"
    return None


def merge(rollout_dir, sites):
    """The merged CSV's text."""
    columns = []
    per_site = []
    for site in sites:
        folder = os.path.join(rollout_dir, site)
        header, rows = read_report(os.path.join(folder, REPORT))
        for name in header:
            if name not in columns:
                columns.append(name)
        per_site.append((site, rows, read_status(os.path.join(folder, STATUS))))
    if not columns:
        columns = list(FALLBACK_COLUMNS)
    for name in ("result", "detail"):
        if name not in columns:
            columns.append(name)

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["site"] + columns)
    for site, rows, status in per_site:
        for row in rows:
            writer.writerow([site] + [row.get(name, "") for name in columns])
        problem = site_problem(status, bool(rows))
        if problem:
            row = {"result": "failed", "detail": problem}
            writer.writerow([site] + [row.get(name, "") for name in columns])
    return out.getvalue()


def main(argv):
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rollout_dir = argv[1]
    sites = argv[2:] or sorted(
        name for name in os.listdir(rollout_dir)
        if os.path.isdir(os.path.join(rollout_dir, name)))
    text = merge(rollout_dir, sites)
    # Rewritten after every wave: a reader never sees half a file.
    target = os.path.join(rollout_dir, OUTPUT)
    with open(target + ".new", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(target + ".new", target)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
