#!/usr/bin/env python3
"""Times a command as a whole process: runs it REPEAT times with its output
sent to /dev/null and prints the best wall time in seconds and the largest
peak resident set size in KiB (from wait4's resource usage).

    timed.py REPEAT COMMAND [ARG...]
"""
import os
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    repeat = int(sys.argv[1])
    argv = sys.argv[2:]
    best = None
    peak = 0
    for _ in range(repeat):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit("timed.py: %s failed" % argv[0])
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    print("%.4f %d" % (best, peak))


if __name__ == "__main__":
    main()
