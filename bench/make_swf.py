#!/usr/bin/env python3
"""Writes a synthetic workload in the Standard Workload Format.

Jobs arrive as a Poisson stream sized to an offered load; each asks for a
power of two of processors (one in three a single one), runs a log-uniform
time and asks for its run time times a factor from 1 to 4, rounded up to a
minute. The same seed writes the same file.

    make_swf.py [--jobs N] [--procs P] [--load L] [--seed S] [--output FILE] > trace.swf

A trace of the size and shape of the KTH SP2 log (28,475 jobs on 100
nodes, a deep queue) is made at build time for bench_cm_replay:

    make_swf.py --jobs 28475 --procs 100 --load 0.9 --seed 35
"""
import argparse
import math
import random
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=400)
    ap.add_argument("--procs", type=int, default=64, help="the cluster's size (MaxProcs)")
    ap.add_argument("--load", type=float, default=0.85, help="offered load, busy processor time over capacity")
    ap.add_argument("--seed", type=int, default=35)
    ap.add_argument("--output", help="the file to write (standard output unless given)")
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    sizes = [1 << k for k in range(int(math.log2(a.procs)) + 1)]
    jobs = []
    for _ in range(a.jobs):
        procs = 1 if rnd.random() < 1 / 3 else rnd.choice(sizes)
        run = int(math.exp(rnd.uniform(math.log(20), math.log(4 * 3600))))
        asked = int(math.ceil(run * rnd.uniform(1.0, 4.0) / 60.0)) * 60
        jobs.append((procs, run, asked))
    mean_work = sum(p * r for p, r, _ in jobs) / len(jobs)
    gap = mean_work / (a.load * a.procs)
    out = open(a.output, "w") if a.output else sys.stdout
    out.write("; Version: 2.2\n")
    out.write("; Computer: synthetic (bench/make_swf.py --jobs %d --procs %d --load %g --seed %d)\n"
              % (a.jobs, a.procs, a.load, a.seed))
    out.write("; MaxJobs: %d\n; MaxProcs: %d\n" % (a.jobs, a.procs))
    t = 0.0
    for i, (procs, run, asked) in enumerate(jobs, 1):
        t += rnd.expovariate(1.0 / gap)
        user = rnd.randint(1, 8)
        # job submit wait run procs cpu mem req_procs req_time req_mem status user group exe queue partition prev think
        out.write("%d %d -1 %d %d -1 -1 %d %d -1 1 %d 1 -1 1 -1 -1 -1\n" % (i, int(t), run, procs, procs, asked, user))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
