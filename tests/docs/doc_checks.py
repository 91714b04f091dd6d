"""Checks that keep the documents true to the code (CTest label docs).

    doc_checks.py SOURCE_DIR BUILD_DIR options CLI_PROGRAM
    doc_checks.py SOURCE_DIR BUILD_DIR facts
    doc_checks.py SOURCE_DIR BUILD_DIR links

options  the options of `quelvard-cli --help` are those of its man page;
         every quelvard-cli option the READMEs name is one of them; every
         default and range written next to an option in --help or the man
         page is the code's (cli/options.h, cli/options.cpp); the fleet
         window reads no command line, so its man page names no option,
         and the range and default of its "At a time" field are the
         window's (fleet/fleet_window.cpp); the rollout's preflight takes
         the same range for each variable it passes on as an option; the
         limits of a --devices list in --help and the man page are
         cli/options.h's.
facts    every copy of the report's header in a man page, --help or a
         document is the code's (kCsvHeader in upgrade/csv_report.cpp); the
         report's writer and the sites' merge neutralise cells that start
         with the same characters (kFormulaStarts, FORMULA_STARTS).
links    in every README and docs/*.md: each relative link, and each word
         in backticks that looks like a repo path (it holds a "/" and ends
         in an extension or a "/"), exists in the source tree (or, for a
         built file, in the build tree); a "file.md#section" anchor names
         one of that file's headings.

Everything is read from the files at run time, so an option added to the
program shows up here without a change to this file. Exit status 0 when
every check holds; 1 with one line per finding otherwise.
"""

import ast
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def tracked_files(src):
    out = subprocess.run(["git", "-C", src, "ls-files", "--cached", "--others",
                          "--exclude-standard"], capture_output=True, text=True)
    if out.returncode == 0 and out.stdout.strip():
        return out.stdout.split("\n")[:-1]
    # Not a git checkout (an unpacked source tree): walk it.
    found = []
    for root, dirs, files in os.walk(src):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), src))
    return found


def documents(src):
    """Every README and docs/*.md, as paths relative to src."""
    return sorted(f for f in tracked_files(src)
                  if os.path.basename(f) == "README.md"
                  or (f.startswith("docs/") and f.endswith(".md")))


def roff_text(text):
    """A man page's text with roff's escapes for - and the zero-width break undone."""
    return text.replace("\\-", "-").replace("\\:", "").replace("\\e", "\\")


# --- options ------------------------------------------------------------------

def option_blocks(lines, starts):
    """For each option that starts a block (per `starts`, which sees the line
    and the one before it), the block's text."""
    blocks = {}
    current = None
    previous = ""
    for line in lines:
        name = starts(line, previous)
        previous = line
        if name:
            current = name
            blocks[current] = line
        elif current is not None:
            if not line.strip() or line.startswith(".TP") or line.startswith(".SH") \
                    or re.match(r"^  \S", line):
                current = None
            else:
                blocks[current] += " " + line
    return blocks


def code_defaults(src):
    """Option -> default value and range, from the one table of ranges
    (upgrade/run_limits.h) and the initialisers of cli::Options."""
    limits = read(os.path.join(src, "upgrade/run_limits.h"))
    tables = {name: (low, high, fallback) for name, low, high, fallback in re.findall(
        r"Range (k\w+)\{(\d+), (\d+), (\d+)\};", limits)}
    header = read(os.path.join(src, "cli/options.h"))
    fields = dict(re.findall(r"int (\w+) = (\d+);", header))
    fields.update({field: tables[table][2] for field, table in re.findall(
        r"int (\w+) = upgrade::(k\w+)\.fallback;", header) if table in tables})
    parser = read(os.path.join(src, "cli/options.cpp"))
    # Which field each option's value goes to: readNumber(value, LOW, HIGH, &options.FIELD)
    # inside the branch of that option, or a table's range.
    defaults, ranges = {}, {}
    for name, low, high, field in re.findall(
            r'name == "(--[a-z-]+)"\)\s*\{\s*good = readNumber\(value, (\d+), (\d+), '
            r'&options\.(\w+)\)', parser):
        ranges[name] = (low, high)
        if field in fields:
            defaults[name] = fields[field]
    for name, table, field in re.findall(
            r'name == "(--[a-z-]+)"\)\s*\{\s*const upgrade::Range range = upgrade::(k\w+);'
            r'\s*good = readNumber\(value, range\.min, range\.max, &options\.(\w+)\)', parser):
        if table in tables:
            ranges[name] = tables[table][:2]
            if field in fields:
                defaults[name] = fields[field]
    return defaults, ranges


def check_limits(src, findings):
    """transfer/README.md's limits table against upgrade/run_limits.h."""
    limits = read(os.path.join(src, "upgrade/run_limits.h"))
    readme = read(os.path.join(src, "transfer/README.md"))
    fields = dict(re.findall(r"int (\w+) = (\d+);", limits))
    follow = re.search(r"kFollowLimits\{(\d+), (\d+), (\d+), (\d+), (\w+),", limits)
    if not follow:
        findings.append("upgrade/run_limits.h: kFollowLimits could not be read")
        return
    follow = dict(zip(["tickMs", "pollPauseMs", "waitMs", "resetPauseMs"], follow.groups()))
    for field in ["tickMs", "pollPauseMs", "waitMs", "resetPauseMs"]:
        row = re.search(r"^\| `RunLimits::%s` \| (\d+) ms dialog, (\d+) ms others \|" % field,
                        readme, re.M)
        if not row:
            findings.append("transfer/README.md: no row for RunLimits::%s" % field)
        elif row.groups() != (fields.get(field), follow[field]):
            findings.append("transfer/README.md: RunLimits::%s %s/%s, the code %s/%s"
                            % (field, *row.groups(), fields.get(field), follow[field]))
    for name, low, high, fallback in re.findall(
            r"Range (k\w+)\{(\d+), (\d+), (\d+)\};", limits):
        said = re.search(r"`%s`[^|]*\|[^|]*?(\d+) to (\d+)[^|]*?(\d+) by default" % name, readme)
        if not said:
            said = re.search(r"\(`%s`: (\d+) to (\d+) s, (\d+) by default\)" % name, readme)
        if not said:
            findings.append("transfer/README.md: %s's range is not given" % name)
        elif said.groups() != (low, high, fallback):
            findings.append("transfer/README.md: %s %s to %s, %s by default; the code %s to %s, %s"
                            % (name, *said.groups(), low, high, fallback))


def check_numbers(where, blocks, defaults, ranges, required, findings):
    for name, text in blocks.items():
        for value in re.findall(r"default (\d+)|(\d+) by default", text):
            value = value[0] or value[1]
            if name in defaults and value != defaults[name]:
                findings.append("%s: %s says default %s, the code %s"
                                % (where, name, value, defaults[name]))
        for low, high in re.findall(r"\b(\d+) to (\d+)\b", text):
            if name in ranges and (low, high) != ranges[name]:
                findings.append("%s: %s says %s to %s, the code %s to %s"
                                % (where, name, low, high, *ranges[name]))
    for name in required:
        text = blocks.get(name, "")
        if name in defaults and not re.search(r"default \d+|\d+ by default", text):
            findings.append("%s: %s does not give its default" % (where, name))


def check_options(src, cli, findings):
    run = subprocess.run([cli, "--help"], capture_output=True, text=True, timeout=10)
    if run.returncode != 0:
        findings.append("quelvard-cli --help: exit status %d" % run.returncode)
        return
    help_text = run.stdout
    man = roff_text(read(os.path.join(src, "cli/quelvard-cli.1")))
    in_help = set(OPTION.findall(help_text))
    in_man = set(OPTION.findall(man))
    if not in_help:
        findings.append("quelvard-cli --help names no option")
    # The parser refuses every option that begins like a password option
    # (cli/options.cpp); the man page may name one to say so.
    refused = re.findall(r'name\.rfind\("(--[a-z-]+)", 0\) == 0', read(
        os.path.join(src, "cli/options.cpp")))
    for name in sorted(in_help - in_man):
        findings.append("cli/quelvard-cli.1: no %s, which --help has" % name)
    for name in sorted(in_man - in_help):
        if not name.startswith(tuple(refused)):
            findings.append("cli/quelvard-cli.1: %s, which --help does not have" % name)

    # The user's guide and the command line's README: options in backticks,
    # and in example lines of quelvard-cli.
    guides = ["README.md", "cli/README.md"] + [d for d in documents(src) if d.startswith("docs/")]
    for doc in guides:
        if not os.path.isfile(os.path.join(src, doc)):
            continue
        text = read(os.path.join(src, doc))
        named = set()
        for span in re.findall(r"`([^`\n]+)`", text):
            if span.startswith("--") or "quelvard-cli" in span:
                named |= set(OPTION.findall(span))
        for line in text.split("\n"):
            if re.match(r"^ {4,}(\S+=\S+ )?quelvard-cli ", line):
                named |= set(OPTION.findall(line))
        for name in sorted(named - in_help):
            findings.append("%s: %s is not an option of quelvard-cli --help" % (doc, name))

    defaults, ranges = code_defaults(src)
    if "--parallel" not in defaults or "--back-within" not in defaults:
        findings.append("cli/options.h, cli/options.cpp: the defaults of --parallel and "
                        "--back-within could not be read (has the code changed shape?)")
    help_blocks = option_blocks(
        help_text.split("\n"),
        lambda line, _: (re.match(r"^  (--[a-z-]+)", line) or [None, None])[1])
    man_blocks = option_blocks(
        man.split("\n"),
        lambda line, previous: previous.startswith(".TP") and
        (re.match(r'^\.BI? (--[a-z-]+)', line) or [None, None])[1])
    check_numbers("quelvard-cli --help", help_blocks, defaults, ranges,
                  ["--parallel", "--back-within", "--seconds"], findings)
    check_numbers("cli/quelvard-cli.1", man_blocks, defaults, ranges,
                  ["--parallel", "--back-within", "--seconds"], findings)

    # A device list's limits (cli/options.h) where --devices is explained.
    header = read(os.path.join(src, "cli/options.h"))
    list_bytes = re.search(r"kMaxDeviceListBytes = (\d+) \* (\d+);", header)
    list_devices = re.search(r"kMaxDevices = (\d+);", header)
    if not list_bytes or not list_devices:
        findings.append("cli/options.h: the device list's limits could not be read "
                        "(has the code changed shape?)")
    else:
        kib = str(int(list_bytes.group(1)) * int(list_bytes.group(2)) // 1024)
        for where, blocks in (("quelvard-cli --help", help_blocks),
                              ("cli/quelvard-cli.1", man_blocks)):
            text = blocks.get("--devices", "")
            said = (re.findall(r"(\d+) KiB", text), re.findall(r"(\d+) devices", text))
            if said != ([kib], [list_devices.group(1)]):
                findings.append("%s: --devices should say %s KiB and %s devices (cli/options.h)"
                                % (where, kib, list_devices.group(1)))

    # The fleet window reads no command line (fleet/app.cpp): nothing to list.
    fleet_man = roff_text(read(os.path.join(src, "fleet/quelvard-fleet.1")))
    for name in sorted(set(OPTION.findall(fleet_man))):
        findings.append("fleet/quelvard-fleet.1: %s, but quelvard-fleet reads no command line"
                        % name)
    # Its "At a time" field: the range and the start value of parallelSpin,
    # the table's kParallelRange.
    window = read(os.path.join(src, "fleet/fleet_window.cpp"))
    spin = None
    if "upgrade::kParallelRange" in window and "--parallel" in ranges:
        spin = re.match(r"(\d+) (\d+) (\d+)", "%s %s %s" % (*ranges["--parallel"],
                                                       defaults.get("--parallel", "")))
    said = re.search(r"At a time\s+field says \((\d+) to (\d+), (\d+) by default\)", fleet_man)
    if not spin or not said:
        findings.append("fleet/quelvard-fleet.1, fleet/fleet_window.cpp: the At a time field's "
                        "range and default could not be read (has either changed shape?)")
    elif spin.groups() != said.groups():
        findings.append("fleet/quelvard-fleet.1: At a time %s to %s, %s by default; the window's "
                        "%s to %s, %s" % (said.groups() + spin.groups()))

    # The rollout's preflight refuses what quelvard-cli would: its range of
    # each variable passed on as an option is the option's.
    role_vars = read(os.path.join(src, "deploy/ansible/roles/quelvard_site_upgrade/vars/main.yml"))
    role_ranges = dict((name, (low, high)) for name, low, high in re.findall(
        r"^  (quelvard_\w+): \[(\d+), (\d+)\]$", role_vars, re.M))
    for variable, option in (("quelvard_parallel", "--parallel"), ("quelvard_canary", "--canary"),
                             ("quelvard_max_failures", "--max-failures"),
                             ("quelvard_back_within", "--back-within"),
                             ("quelvard_search_seconds", "--seconds")):
        if variable not in role_ranges or option not in ranges:
            findings.append("deploy/ansible/roles/quelvard_site_upgrade/vars/main.yml: no range of "
                            "%s, or none of %s in the code" % (variable, option))
        elif role_ranges[variable] != tuple(ranges[option]):
            findings.append("deploy/ansible/roles/quelvard_site_upgrade/vars/main.yml: %s %s to %s;"
                            " quelvard-cli's %s takes %s to %s" % (
                                (variable,) + role_ranges[variable] + (option,) +
                                tuple(ranges[option])))


# --- facts --------------------------------------------------------------------

def check_facts(src, findings):
    fleet = read(os.path.join(src, "upgrade/csv_report.cpp"))
    found = re.search(r'kCsvHeader\s*=\s*"([^"]*?)\\n"', fleet)
    if not found:
        findings.append("upgrade/csv_report.cpp: kCsvHeader not found")
        return
    header = found.group(1)
    first = header.split(",")[0] + "," + header.split(",")[1] + ","
    for path in tracked_files(src):
        if not path.endswith((".md", ".1")) and path != "cli/options.cpp":
            continue
        full = os.path.join(src, path)
        if not os.path.isfile(full):
            continue
        text = read(full)
        if path.endswith(".1"):
            text = roff_text(text)
        for copy in re.findall(re.escape(first) + r"[a-z,]*", text):
            if copy.rstrip(",") != header:
                findings.append("%s: report header %s, the code's is %s" % (path, copy, header))
    check_formula_starts(src, fleet, findings)


MERGE = "deploy/ansible/roles/quelvard_site_upgrade/files/merge_reports.py"


def check_formula_starts(src, writer, findings):
    """The report's writer and the sites' merge neutralise the same cells."""
    ours = re.search(r'kFormulaStarts\s*=\s*("[^"]*")', writer)
    theirs = re.search(r"^FORMULA_STARTS\s*=\s*(\(.*?\))$", read(os.path.join(src, MERGE)), re.M)
    if not ours or not theirs:
        findings.append("kFormulaStarts (upgrade/csv_report.cpp) or FORMULA_STARTS (%s) not found"
                        % MERGE)
        return
    # A C string of plain characters and \t, \r reads the same in Python.
    ours = set(ast.literal_eval(ours.group(1)))
    theirs = set(ast.literal_eval(theirs.group(1)))
    if ours != theirs:
        findings.append("formula starts: upgrade/csv_report.cpp has %r, %s has %r"
                        % ("".join(sorted(ours)), MERGE, "".join(sorted(theirs))))


# --- links --------------------------------------------------------------------

def slug(heading):
    """GitHub's anchor for a heading."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    out = set()
    in_code = False
    for line in read(path).split("\n"):
        if line.startswith("```"):
            in_code = not in_code
        if not in_code and re.match(r"^#{1,6} ", line):
            out.add(slug(line.lstrip("#")))
    return out


# Paths that a document names but the repository does not hold: those
# its .gitignore names (build trees, the demo folder, a rollout's reports,
# the user's inventory) are made by a script or the user; beyond them, the
# user's own example files, and folders on another computer.
MADE_ELSEWHERE = ("sites/",)
ELSEWHERE_IN = {
    "deploy/ansible/README.md": ("packages/",),  # on each site's computer
}


def ignored(src, paths):
    """The paths that git's ignore rules cover (something makes them), in one call."""
    if not paths:
        return set()
    run = subprocess.run(["git", "-C", src, "check-ignore", "--no-index", "--stdin"],
                         input="\n".join(paths) + "\n", capture_output=True, text=True)
    return set(run.stdout.split("\n"))

PATH_LIKE = re.compile(r"^[\w.@+-]+(/[\w.@+-]*)*$")


def candidate_paths(span):
    for word in span.split():
        if "..." in word:
            continue
        word = word.rstrip(",.;:)").lstrip("(")
        if "/" not in word or word.startswith(("/", "~", "$", "-", "http")):
            continue
        if any(c in word for c in "*<>{}$="):
            continue
        # Placeholders written in capitals (DATE-TIME/, SITE/logs/ADDRESS.log).
        if re.search(r"(^|/)[A-Z][A-Z_-]{2,}(/|\.|$)", word):
            continue
        target = word.split("#")[0]
        last = target.rstrip("/").split("/")[-1]
        if not (target.endswith("/") or re.search(r"\.[A-Za-z][A-Za-z0-9]*$", last)):
            continue
        if not PATH_LIKE.match(target):
            continue
        # "engine.h/.cpp": the two files.
        pair = re.match(r"^(.*)\.(\w+)/\.(\w+)$", target)
        if pair:
            yield word, [pair.group(1) + "." + pair.group(2), pair.group(1) + "." + pair.group(3)]
        else:
            yield word, [word]


def exists(src, build, doc_dir, target):
    path = target.split("#")[0]
    for base in (src, os.path.join(src, doc_dir)):
        if path and os.path.exists(os.path.join(base, path)):
            return os.path.join(base, path)
    if build:
        for base in (build, os.path.join(build, doc_dir)):
            if path and os.path.exists(os.path.join(base, path)):
                return os.path.join(base, path)
    return None


def check_links(src, build, findings):
    missing = []  # (doc, word, target) not in either tree, unless something makes them
    for doc in documents(src):
        doc_dir = os.path.dirname(doc)
        text = read(os.path.join(src, doc))
        # Fenced code is commands and output, not references.
        prose = re.sub(r"```.*?```", "", text, flags=re.S)
        for line in prose.split("\n"):
            for target in re.findall(r"\]\(([^)\s]+)\)", line):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                full = os.path.join(src, doc_dir, path) if path else os.path.join(src, doc)
                if not os.path.exists(full):
                    findings.append("%s: link to %s: no such file" % (doc, target))
                elif anchor and full.endswith(".md") and anchor not in anchors(full):
                    findings.append("%s: link to %s: no heading for #%s" % (doc, target, anchor))
            if line.startswith("    "):
                continue
            for span in re.findall(r"`([^`\n]+)`", line):
                for word, targets in candidate_paths(span):
                    if word.startswith(MADE_ELSEWHERE + ELSEWHERE_IN.get(doc, ())):
                        continue
                    for target in targets:
                        found = exists(src, build, doc_dir, target)
                        if not found:
                            missing.append((doc, word, target))
                            continue
                        anchor = word.partition("#")[2]
                        if anchor and found.endswith(".md") and anchor not in anchors(found):
                            findings.append("%s: `%s`: no heading for #%s" % (doc, word, anchor))
    made = ignored(src, sorted({os.path.join(base, target.split("#")[0]) if base
                                else target.split("#")[0]
                                for doc, _, target in missing
                                for base in ("", os.path.dirname(doc))}))
    for doc, word, target in missing:
        path = target.split("#")[0]
        if path in made or os.path.join(os.path.dirname(doc), path) in made:
            continue
        findings.append("%s: `%s`: no such path" % (doc, word))


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    src, build, what = argv[1], argv[2], argv[3]
    findings = []
    if what == "options" and len(argv) == 5:
        check_options(src, argv[4], findings)
    elif what == "facts":
        check_facts(src, findings)
        check_limits(src, findings)
    elif what == "links":
        check_links(src, build, findings)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for line in findings:
        print(line)
    print("%s: %d finding(s)" % (what, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
