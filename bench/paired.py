#!/usr/bin/env python3
"""Times two commands as whole processes in pairs: runs A and B REPEAT times, A
first in even pairs and B first in odd ones (each with its output sent to
/dev/null, timed as timed.py times one), and prints the median wall time in
seconds, the median processor time (user and system) in seconds and the median
peak resident set size in KiB of each: "a-wall a-cpu a-KiB b-wall b-cpu
b-KiB". Pairing the runs lets a busy machine slow both alike, so their ratio
stays meaningful; on a loaded machine the processor times are the steadier
measure.  With --after-own, each timed run follows an untimed run of the same
command, so that neither inherits the memory the other left free (for two
sizes of one link: the larger would fault in afresh what the smaller did not
touch, and measure the host's handing back of free memory).

    paired.py [--after-own] REPEAT A-COMMAND [ARG...] -- B-COMMAND [ARG...]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timed import run_once  # noqa: E402


def main():
    args = sys.argv[1:]
    after_own = bool(args) and args[0] == "--after-own"
    if after_own:
        args = args[1:]
    if len(args) < 4 or "--" not in args[1:]:
        sys.exit(__doc__)
    repeat = int(args[0])
    split = args.index("--", 1)
    a, b = args[1:split], args[split + 1:]
    if not a or not b:
        sys.exit(__doc__)
    runs = {"a": [], "b": []}
    # The second of two back-to-back runs tends to be the faster one here (a
    # few per cent: caches and pages the first left behind), so the pairs
    # alternate which command goes first.
    for i in range(repeat):
        order = (("a", a), ("b", b)) if i % 2 == 0 else (("b", b), ("a", a))
        for key, argv in order:
            if after_own:
                run_once(argv)
            runs[key].append(run_once(argv))
    out = []
    for key in ("a", "b"):
        out.append("%.4f" % statistics.median(w for w, _, _ in runs[key]))
        out.append("%.4f" % statistics.median(c for _, c, _ in runs[key]))
        out.append("%d" % statistics.median(r for _, _, r in runs[key]))
    print(" ".join(out))


if __name__ == "__main__":
    main()
