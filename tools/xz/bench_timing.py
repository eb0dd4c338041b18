#!/usr/bin/python3
"""Times decoders side by side on one .xz file and prints medians and ratios.

    bench_timing.py FILE RUNS NAME=COMMAND... 

Each COMMAND is split on spaces, with {} replaced by FILE; its output goes to
/dev/null. The runs are interleaved (one of each per round) so that a change
in the machine's load falls on all of them alike. Time is the child's CPU
time (user + system), which a busy machine disturbs less than wall time.
The first NAME is the one whose ratios to the others are printed: the ratio
of the medians, and the spread of the rounds' own ratios.
"""
import os
import statistics
import subprocess
import sys


def cpu_seconds(argv):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return usage.ru_utime + usage.ru_stime


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    commands = []
    for named in sys.argv[3:]:
        name, command = named.split("=", 1)
        commands.append((name, [path if a == "{}" else a for a in command.split()]))
    times = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, argv in commands:
            times[name].append(cpu_seconds(argv))
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, _ in commands:
        t = sorted(times[name])
        # The spread: the middle half of the runs, and the extremes.
        q1, q3 = (statistics.quantiles(t, n=4)[0::2] if runs > 1 else (t[0], t[0]))
        print(f"  {name:10s} median {medians[name]:.4f} s over {runs} runs, "
              f"middle half {q1:.4f}-{q3:.4f}, all {t[0]:.4f}-{t[-1]:.4f}")
    first = commands[0][0]
    for name, _ in commands[1:]:
        # Each round's own ratio too: the two ran side by side in it.
        rounds = sorted(a / b for a, b in zip(times[first], times[name]))
        q1, q3 = (statistics.quantiles(rounds, n=4)[0::2] if runs > 1 else (rounds[0], rounds[0]))
        print(f"  {first}/{name} = {medians[first] / medians[name]:.3f} "
              f"(round by round: middle half {q1:.3f}-{q3:.3f}, all {rounds[0]:.3f}-{rounds[-1]:.3f})")


if __name__ == "__main__":
    main()
