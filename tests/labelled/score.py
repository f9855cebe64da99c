"""Scores on the labelled set: false failures (harmless pairs that fail)
and misses (real changes that pass), by category, as Markdown tables."""

import collections

import rules

# What --robust stands for: -t 4 (in 8-bit levels, scaled for the image's
# maxval) --radius=1 --mean-radius=1 --contrast=8% --min-cluster=8.
ROBUST = dict(t=4, radius=1, mean_radius=1, contrast=8, min_cluster=8)
# graycmp's candidate rules and the peers' as modelled in rules.py, in
# the order the tables show them.
RULES = [
    ("graycmp --robust", rules.graycmp(**ROBUST)),
    ("graycmp -t 3 --radius=1 --min-cluster=8 (the start)", rules.graycmp(t=3, radius=1, min_cluster=8)),
    ("graycmp -t 4 --radius=1 --min-cluster=8", rules.graycmp(t=4, radius=1, min_cluster=8)),
    ("graycmp --robust but --contrast=0", rules.graycmp(**dict(ROBUST, contrast=0))),
    ("graycmp --robust but --mean-radius=0", rules.graycmp(**dict(ROBUST, mean_radius=0))),
    ("pixelmatch, threshold 0.1 and its anti-aliasing test", rules.pixelmatch(0.1)),
    ("ITK, radius 1 and tolerance 4", rules.itk(t=4, radius=1)),
    ("ITK's defaults, radius 0 and tolerance 2", rules.itk(t=2, radius=0)),
    ("idiff -fail 0.016 -failpercent 1", rules.idiff(0.016, 1.0)),
]


def verdicts(rule, cases):
    """{case name: True when the pair passes} for one rule."""
    return {c.name: bool(rule(c.expected, c.actual, c.maxval)) for c in cases}


def tally(cases, passed):
    """(false failures by category, misses by category, totals by
    (label, category)) for one rule's verdicts."""
    false_fail, miss, total = collections.Counter(), collections.Counter(), collections.Counter()
    for c in cases:
        total[(c.label, c.category)] += 1
        if c.label == "harmless" and not passed[c.name]:
            false_fail[c.category] += 1
        if c.label == "real" and passed[c.name]:
            miss[c.category] += 1
    return false_fail, miss, total


def tables(cases, rows):
    """Two Markdown tables for rows [(rule name, verdicts)]: false failures
    by harmless category, misses by real category, each with its total."""
    cats = {"harmless": [], "real": []}
    for c in cases:
        if c.category not in cats[c.label]:
            cats[c.label].append(c.category)
    out = []
    for label, what in (("harmless", "false failures"), ("real", "misses")):
        total = collections.Counter(c.category for c in cases if c.label == label)
        n = sum(total.values())
        head = ["rule", f"{what} (of {n})"] + [f"{k} ({total[k]})" for k in cats[label]]
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + " --- |" * len(head))
        for name, passed in rows:
            ff, miss, _ = tally(cases, passed)
            got = ff if label == "harmless" else miss
            cells = [name, f"{sum(got.values())} ({100.0 * sum(got.values()) / n:.1f}%)"]
            cells += [str(got[k]) if got[k] else "·" for k in cats[label]]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)
