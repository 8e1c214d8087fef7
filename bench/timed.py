#!/usr/bin/env python3
"""Times a command as a whole process: runs it REPEAT times under
/usr/bin/time, with its output sent to /dev/null, and prints the best wall
time in seconds, the best processor time (user and system) in seconds and
the largest peak resident set size in KiB.  /usr/bin/time forks from a small
process, so the peak RSS is the command's own.

    timed.py REPEAT COMMAND [ARG...]
"""
import os
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    repeat = int(sys.argv[1])
    argv = sys.argv[2:]
    best = best_cpu = None
    peak = 0
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(repeat):
            done = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + argv,
                                  stdout=subprocess.DEVNULL)
            if done.returncode != 0:
                sys.exit("timed.py: %s failed" % argv[0])
            report.seek(0)
            wall, user, system, rss = report.read().split()[-4:]
            cpu = float(user) + float(system)
            best = float(wall) if best is None else min(best, float(wall))
            best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
            peak = max(peak, int(rss))
    print("%.2f %.2f %d" % (best, best_cpu, peak))


if __name__ == "__main__":
    main()
