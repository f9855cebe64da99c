"""The commands a graycmp report offers, run as a person runs them: each
pasted into an interactive bash in a copy of the folder the report was made
in, with names that try every way out of a shell word. Used by
check-report-commands (the page read by an HTML parser) and by
check-report-browser (the text Chromium shows).

Each is pasted into bash, and by check-report-commands into zsh and ksh
too where they are installed: the manual names all three.

A command must do exactly what it says: accepting a failure replaces that
one baseline with its actual image, accepting an extra image makes that one
baseline, the rm of a missing pair removes that one baseline, the commands
for the whole run accept every failure and extra image, or make the report
again; nothing else changes, and nothing a name holds runs.
"""

import concurrent.futures
import html.parser
import os
import shutil
import subprocess
import time

# Each tries another way out of a shell word, or to show one text and
# paste another.
HOSTILE = [
    b"x' ;touch INJECTED; '.pgm",
    b"back\\slash'.pgm",
    b"two\\\\back\\'.pgm",
    b"$(touch INJECTED).pgm",
    b"`touch INJECTED`.pgm",
    b'"quoted" $HOME.pgm',
    b"bang!!'!-1.pgm",
    b"new\nline.pgm",
    b"tab\tcr\r.pgm",
    b"esc\x1b[31m red.pgm",
    b"del\x7f.pgm",
    b"latin\xe9'.pgm",  # not UTF-8
    b"\xe2\x80\xaelive.gpm.pgm",  # U+202E turns the rest around
    b"zero\xe2\x80\x8bwidth.pgm",
    b"&amp;<b>it's</b>.pgm",
    b"-rf *.pgm",
    b"--help.pgm",
    b"~tilde {a,b}.pgm",
    b"L" * 246 + b".pgm",  # as long as a name may be, its hidden twin too
]
# The trees' own names are hostile too.
EXPECTED = b"golden 'e'\\"
ACTUAL = b"-actual $(touch INJECTED)"
MISSING_DIR = b"gone'\\ \n"
EXTRA_DIR = b"new\xe9 '"


def pgm(value):
    return b"P5\n3 2\n255\n" + bytes([value] * 6)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def make_trees(root):
    """The trees of a run with a failure, a missing and an extra pair for
    each hostile name, and one pair that passes."""
    e, a = os.path.join(root, EXPECTED), os.path.join(root, ACTUAL)
    for name in HOSTILE:
        write(os.path.join(e, name), pgm(1))
        write(os.path.join(a, name), pgm(2))
        write(os.path.join(e, MISSING_DIR, name), pgm(3))
        write(os.path.join(a, EXTRA_DIR, name), pgm(4))
    write(os.path.join(e, b"pass.pgm"), pgm(5))
    write(os.path.join(a, b"pass.pgm"), pgm(5))


def report_args(report=b"report"):
    return [b"-r", b"--report=" + report, b"--", EXPECTED, ACTUAL]


def pairs_shown():
    """The pairs the page lists that a command accepts, in its order: each
    kind, and the baseline's path under the expected tree."""
    def order(paths):  # a folder's paths before the next name's
        return sorted(paths, key=lambda p: p.split(b"/"))
    fails = order(HOSTILE)
    missing = order(MISSING_DIR + b"/" + n for n in HOSTILE)
    extra = order(EXTRA_DIR + b"/" + n for n in HOSTILE)
    return ([("fail", p) for p in fails] + [("missing", p) for p in missing] +
            [("extra", p) for p in extra])


class _Commands(html.parser.HTMLParser):
    """The text of every <code class="command">, as a browser shows it, with
    the class of the article it is in (None for the page's own)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []
        self._article = None
        self._in = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "article":
            self._article = (attrs.get("class") or "").split()[-1]
        if tag == "code" and "command" in (attrs.get("class") or "").split():
            self._in = []

    def handle_endtag(self, tag):
        if tag == "article":
            self._article = None
        if tag == "code" and self._in is not None:
            self.found.append((self._article, "".join(self._in)))
            self._in = None

    def handle_data(self, data):
        if self._in is not None:
            self._in.append(data)


def commands_of_page(page_bytes):
    parser = _Commands()
    parser.feed(page_bytes.decode("utf-8"))
    parser.close()
    return parser.found


def snapshot(root, skip=b"report"):
    """Every file, folder and link under root, with its bytes; the report
    folder apart."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == skip or rel.startswith(skip + b"/"):
            continue
        for d in dirs:
            seen[os.path.normpath(os.path.join(rel, d))] = "folder"
        for f in files:
            path = os.path.join(folder, f)
            key = os.path.normpath(os.path.join(rel, f))
            seen[key] = ("link", os.readlink(path)) if os.path.islink(path) else open(path, "rb").read()
    return seen


# The shells the manual names, each as a person starts it, none of its
# start-up files read.
SHELLS = {
    "bash": ["bash", "--norc", "--noprofile", "-i"],
    "zsh": ["zsh", "-f", "-i"],
    "ksh": ["ksh", "-i"],
}


def shells_here():
    """The shells of SHELLS that are installed; bash first."""
    return [name for name in SHELLS if shutil.which(name)]


def paste(command, cwd, graycmp, shell="bash"):
    """Runs command as a person pasting it into an interactive shell does;
    the shell then ends with the command's status (ksh, at the end of its
    input, would end with 0)."""
    env = {b"PATH": os.path.dirname(graycmp) + b":/usr/bin:/bin", b"HOME": cwd,
           b"LC_ALL": b"C.UTF-8", b"TERM": b"dumb", b"HISTFILE": b"", b"ENV": b""}
    return subprocess.run(SHELLS[shell], input=command.encode() + b"\nexit $?\n",
                          cwd=cwd, env=env, capture_output=True)


def removed_after(root, limit=60):
    """Waits until no old report is left beside a report in root: graycmp
    removes the one it replaced in a process of its own, after it has
    ended (at most limit seconds)."""
    start = time.monotonic()
    while (any(b".graycmp-report." in name for name in os.listdir(root))
           and time.monotonic() - start < limit):
        time.sleep(0.01)


def check_commands(graycmp, root, commands, check, shells=("bash",)):
    """Runs each of commands (from the page made in root by graycmp
    report_args()) in a copy of root, pasted into each of shells, and
    checks with check(condition, what) that it did what it says and
    nothing else."""
    shown = pairs_shown()
    pair_commands = [(k, c) for k, c in commands if k is not None]
    page_commands = [c for k, c in commands if k is None]
    check([k for k, _ in pair_commands] == [k for k, _ in shown],
          "a command for each failure, missing and extra pair, in order: %r"
          % [k for k, _ in pair_commands])
    check(len(page_commands) == 2, "the page's two commands: %r" % page_commands)
    for _, c in commands:
        check("\n" not in c and "\r" not in c, "a command is one line: %r" % c)
    before = snapshot(root)
    e = os.path.normpath(EXPECTED)
    a = os.path.normpath(ACTUAL)

    # Each paste goes to a copy of its own, all of them at once; what each
    # did is checked afterwards, in order.
    pastes = []

    def run(command, want, what, statuses=(0,)):
        for shell in shells:
            pastes.append((shell, command, want, "%s, %s" % (shell, what), statuses))

    def paste_in_copy(n, shell, command):
        scratch = root + b".paste%d" % n
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(root, scratch, symlinks=True)
        try:
            r = paste(command, scratch, graycmp, shell)
            removed_after(scratch)
            return r, snapshot(scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def check_paste(r, after, command, want, what, statuses):
        check(r.returncode in statuses, "%s: status %d of %r: %r"
              % (what, r.returncode, command, r.stderr[-400:]))
        injected = [k for k in after if os.path.basename(k) == b"INJECTED"]
        check(not injected, "%s: nothing in a name runs: %r made %r" % (what, command, injected))
        changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
        check(changed == set(want), "%s: %r changed %r, not %r"
              % (what, command, sorted(changed), sorted(want)))
        for k, v in want.items():
            check(after.get(k) == v, "%s: %r left %r as %r" % (what, command, k, after.get(k)))

    accept_all = {}
    for (kind, path), (_, command) in zip(shown, pair_commands):
        baseline = os.path.join(e, path)
        if kind == "fail":
            want = {baseline: before[os.path.join(a, path)]}
            accept_all.update(want)
        elif kind == "extra":
            want = {baseline: before[os.path.join(a, path)]}
            folder = os.path.dirname(baseline)
            while folder not in before and folder != e:
                want[folder] = "folder"
                folder = os.path.dirname(folder)
            accept_all.update(want)
        else:
            want = {baseline: None}
        run(command, want, "%s %r" % (kind, path))
    if len(page_commands) == 2:
        # Accepting them all leaves the missing pairs: status 1.
        run(page_commands[0], accept_all, "accept every one", statuses=(1,))
        run(page_commands[1], {}, "run again", statuses=(1,))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        done = pool.map(paste_in_copy, range(len(pastes)), [p[0] for p in pastes],
                        [p[1] for p in pastes])
        for (r, after), (_, command, want, what, statuses) in zip(done, pastes):
            check_paste(r, after, command, want, what, statuses)
