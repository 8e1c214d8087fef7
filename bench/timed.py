#!/usr/bin/env python3
"""Times a command as a whole process: runs it REPEAT times (fork, exec,
wait4), with its output sent to /dev/null, and prints the best wall time in
seconds, the best processor time (user and system) in seconds and the largest
peak resident set size in KiB, all taken from the kernel's accounting of the
child itself.

    timed.py REPEAT COMMAND [ARG...]
"""
import os
import sys
import time


def run_once(argv):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("timed.py: %s failed" % argv[0])
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    repeat = int(sys.argv[1])
    argv = sys.argv[2:]
    best = best_cpu = None
    peak = 0
    for _ in range(repeat):
        wall, cpu, rss = run_once(argv)
        best = wall if best is None else min(best, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        peak = max(peak, rss)
    print("%.3f %.3f %d" % (best, best_cpu, peak))


if __name__ == "__main__":
    main()
