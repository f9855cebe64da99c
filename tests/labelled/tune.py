#!/usr/bin/python3
"""The search that chose --robust: every setting of the grid below scored
on the tuning set alone; the best shown with its margins, then the chosen
setting, the starting point and the peers scored on both sets.

    tests/labelled/tune.py            # about a minute
    tests/labelled/tune.py --quick    # the final tables only
    tests/labelled/tune.py --seeds 7 4242 31337   # --robust on both sets made from other seeds
    tests/labelled/tune.py --seeds 3001 3002 --build other-build   # on sets of other parameters
    tests/labelled/tune.py --curve --seeds 2001 2002 ...   # the trade-off of the settings below

--seeds prints each set's false failures and misses, then the totals by
category; --build names the sets made (tuning, held-out, other-build;
the first two unless given). --curve scores the settings of CURVE and
VOTES (two of them rules graycmp does not have, modelled in rules.py:
mean_reach and cluster_vote) on the same sets, one line a setting: false
failures and misses in all.

A setting is better when it misses fewer real changes, then fails fewer
harmless pairs, then has the wider margin: the smaller of (the smallest
real change's largest cluster) / N and N / (the largest cluster of a
harmless pair that passes). Fewer options break ties. Clusters of fewer
than 8 samples always count, as at the start: the specks that noise and
compression leave grow in number with an image's area, a real change
does not, and these images are small.
"""

import collections
import itertools
import os
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rules  # noqa: E402
import score  # noqa: E402
import sets  # noqa: E402

GRID = dict(t=[2, 3, 4, 5], radius=[1, 2], mean_radius=[0, 1, 2], contrast=[0, 4, 8, 12])
CLUSTERS = [8, 10, 12, 16]


def largest(c, s):
    mask = rules.differing(c.expected, c.actual, rules.scaled(s["t"], c.maxval), s["radius"], s["mean_radius"],
                           s["contrast"])
    sizes = rules.cluster_sizes(mask)
    return int(sizes.max()) if len(sizes) else 0


def search(cases):
    found = []
    for values in itertools.product(*GRID.values()):
        s = dict(zip(GRID, values))
        big = [(c.label, largest(c, s)) for c in cases]
        for n in CLUSTERS:
            miss = sum(1 for label, b in big if label == "real" and b < n)
            ff = sum(1 for label, b in big if label == "harmless" and b >= n)
            real_min = min(b for label, b in big if label == "real")
            harmless_max = max([b for label, b in big if label == "harmless" and b < n] or [0])
            margin = min(real_min / n, n / max(harmless_max, 1))
            options = (s["mean_radius"] > 0) + (s["contrast"] > 0)
            found.append(((miss, ff, -margin, options), dict(s, min_cluster=n), real_min, harmless_max))
    found.sort(key=lambda f: f[0])
    return found


# The settings --curve scores: --robust, then each of its options moved
# (cluster sizes, tolerances, contrasts), then the test of the local means
# with its bounds halfway to the window's sums, then the cluster vote (the
# last two modelled only: graycmp has neither).
CURVE = ([("--robust", score.ROBUST)]
         + [(f"--robust --min-cluster={n}", dict(score.ROBUST, min_cluster=n)) for n in (5, 6, 10)]
         + [(f"--robust -t 3 --min-cluster={n}", dict(score.ROBUST, t=3, min_cluster=n)) for n in (5, 8, 10)]
         + [(f"--robust --contrast={k}% --min-cluster={n}", dict(score.ROBUST, contrast=k, min_cluster=n))
            for k in (6, 10, 12) for n in (5, 8)]
         + [(f"--robust -t 5 --min-cluster={n}", dict(score.ROBUST, t=5, min_cluster=n)) for n in (5, 8)]
         + [(f"means' reach {r}% (modelled): --robust{' --contrast=%d%%' % k if k != 8 else ''}"
             f"{' --min-cluster=%d' % n if n != 8 else ''}", dict(score.ROBUST, mean_reach=r, contrast=k, min_cluster=n))
            for r in (50,) for k in (8, 12, 16) for n in (5, 8)])
VOTES = [(f"cluster vote (modelled): --robust{' --contrast=%d%%' % k if k != 8 else ''}, "
          f"clusters of {n} with {j} failing the means",
          dict(contrast=k, min_cluster=n, votes=j)) for k in (8, 10, 12) for n in (6, 8) for j in (2, 3)]


def scored(job):
    """(set name, harmless and real counts by category, each named rule's
    false failures and misses by category) for one set."""
    which, seed, kind = job
    named = robust_rule() if kind == "robust" else curve_rules()
    cases = sets.make_set(which, seed=seed)
    total = collections.Counter((c.label, c.category) for c in cases)
    out = []
    for name, rule in named:
        ff, miss, _ = score.tally(cases, score.verdicts(rule, cases))
        out.append((name, ff, miss))
    return f"{which} from seed {seed}", total, out


def over_sets(seeds, builds, kind):
    jobs = [(which, seed, kind) for seed in seeds for which in builds]
    with ProcessPoolExecutor(min(len(jobs), os.cpu_count() or 1)) as pool:
        return list(pool.map(scored, jobs))


def robust_rule():
    return [("--robust", rules.graycmp(**score.ROBUST))]


def curve_rules():
    return ([(name, rules.graycmp(**s)) for name, s in CURVE]
            + [(name, rules.cluster_vote(**s)) for name, s in VOTES])


def other_seeds(seeds, builds):
    """--robust's false failures and misses on each set made again from
    other seeds, its sizes, shapes and parameters kept; then the totals."""
    ff_all, miss_all, total_all = collections.Counter(), collections.Counter(), collections.Counter()
    for title, total, [(_, ff, miss)] in over_sets(seeds, builds, "robust"):
        harmless = sum(v for (label, _), v in total.items() if label == "harmless")
        print(f"{title}: {sum(ff.values())} of {harmless} harmless pairs fail {dict(ff)}, "
              f"{sum(miss.values())} real changes pass {dict(miss)}")
        ff_all += ff
        miss_all += miss
        total_all += total
    for label, got, what in (("harmless", ff_all, "fail"), ("real", miss_all, "pass")):
        n = sum(v for (lab, _), v in total_all.items() if lab == label)
        cats = ", ".join(f"{cat} {got[cat]} of {v}" for (lab, cat), v in sorted(total_all.items())
                         if lab == label and got[cat])
        print(f"in all: {sum(got.values())} of {n} {label} pairs {what} "
              f"({100.0 * sum(got.values()) / n:.2f}%){': ' + cats if cats else ''}")


def curve(seeds, builds):
    """Each setting's false failures and misses over all the sets."""
    results = over_sets(seeds, builds, "curve")
    harmless = sum(v for _, total, _ in results for (label, _), v in total.items() if label == "harmless")
    real = sum(v for _, total, _ in results for (label, _), v in total.items() if label == "real")
    print(f"| rule | false failures (of {harmless}) | misses (of {real}) |")
    print("| --- | --- | --- |")
    for i, (name, _) in enumerate(curve_rules()):
        ff = sum(sum(r[2][i][1].values()) for r in results)
        miss = sum(sum(r[2][i][2].values()) for r in results)
        print(f"| {name} | {ff} ({100.0 * ff / harmless:.1f}%) | {miss} ({100.0 * miss / real:.2f}%) |")


def main():
    if "--seeds" in sys.argv:
        args = sys.argv[sys.argv.index("--seeds") + 1:]
        seeds = [int(s) for s in itertools.takewhile(lambda a: not a.startswith("--"), args)]
        builds = ["tuning", "held-out"]
        if "--build" in sys.argv:
            builds = [sys.argv[sys.argv.index("--build") + 1]]
        (curve if "--curve" in sys.argv else other_seeds)(seeds, builds)
        return
    tuning = sets.make_set("tuning")
    if "--quick" not in sys.argv:
        print("The best settings on the tuning set (misses, false failures, margin):")
        for key, s, real_min, harmless_max in search(tuning)[:12]:
            print(f"  {s}: {key[0]} missed, {key[1]} failed, margin {-key[2]:.2f} "
                  f"(real changes' clusters from {real_min}, harmless up to {harmless_max})")
        print()
    for which, cases in (("tuning", tuning), ("held-out", sets.make_set("held-out")),
                         ("other-build", sets.make_set("other-build"))):
        print(f"## The {which} set\n")
        print(score.tables(cases, [(name, score.verdicts(rule, cases)) for name, rule in score.RULES]))


if __name__ == "__main__":
    main()
