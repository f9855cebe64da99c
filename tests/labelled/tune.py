#!/usr/bin/python3
"""The search that chose --robust: every setting of the grid below scored
on the tuning set alone; the best shown with its margins, then the chosen
setting, the starting point and the peers scored on both sets.

    tests/labelled/tune.py            # about a minute
    tests/labelled/tune.py --quick    # the final tables only
    tests/labelled/tune.py --seeds 7 4242 31337   # --robust on both sets made from other seeds

A setting is better when it misses fewer real changes, then fails fewer
harmless pairs, then has the wider margin: the smaller of (the smallest
real change's largest cluster) / N and N / (the largest cluster of a
harmless pair that passes). Fewer options break ties. Clusters of fewer
than 8 samples always count, as at the start: the specks that noise and
compression leave grow in number with an image's area, a real change
does not, and these images are small.
"""

import itertools
import os
import sys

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


def other_seeds(seeds):
    """--robust's false failures and misses on each set made again from
    other seeds, its sizes, shapes and parameters kept."""
    for seed in seeds:
        for which in ("tuning", "held-out"):
            cases = sets.make_set(which, seed=seed)
            ff, miss, _ = score.tally(cases, score.verdicts(rules.graycmp(**score.ROBUST), cases))
            harmless = sum(1 for c in cases if c.label == "harmless")
            print(f"{which} from seed {seed}: {sum(ff.values())} of {harmless} harmless pairs fail {dict(ff)}, "
                  f"{sum(miss.values())} real changes pass {dict(miss)}")


def main():
    if "--seeds" in sys.argv:
        other_seeds([int(s) for s in sys.argv[sys.argv.index("--seeds") + 1:]])
        return
    tuning = sets.make_set("tuning")
    if "--quick" not in sys.argv:
        print("The best settings on the tuning set (misses, false failures, margin):")
        for key, s, real_min, harmless_max in search(tuning)[:12]:
            print(f"  {s}: {key[0]} missed, {key[1]} failed, margin {-key[2]:.2f} "
                  f"(real changes' clusters from {real_min}, harmless up to {harmless_max})")
        print()
    for which, cases in (("tuning", tuning), ("held-out", sets.make_set("held-out"))):
        print(f"## The {which} set\n")
        print(score.tables(cases, [(name, score.verdicts(rule, cases)) for name, rule in score.RULES]))


if __name__ == "__main__":
    main()
