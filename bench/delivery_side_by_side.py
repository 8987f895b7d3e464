#!/usr/bin/env python3
"""bench_delivery of this checkout side by side with a git revision's.

    bench/delivery_side_by_side.py --build DIR (--baseline REV | --base-build DIR)
                                   [--rounds 6] [--repetitions 3] [--min-time 0.5]
                                   [--filter REGEX] [--work DIR]

--build is a Release build of this checkout with bench_delivery built. With
--baseline, REV is checked out apart (a worktree in <work>/baseline) and its
bench_delivery built Release in <work>/baseline-build; --base-build names
such a build instead (whose source tree is still in place). The baseline is linked a second time with this
checkout's bench/delivery_bench.cpp (compiled and linked with the baseline
build's own commands), so both run the same cases. Rounds alternate the two
programs (A B, then B A, ...); the report gives each case's median time over
all rounds, the ratio to the baseline and the spread of the rounds' medians,
the counters of both (page faults, peak resident set added), and each
program's peak resident set with the near-limit image alone (getrusage of
the child).
"""

import argparse
import json
import os
import resource
import shlex
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_SOURCE = os.path.join(ROOT, "bench", "delivery_bench.cpp")


def build_baseline(rev, work):
    source = os.path.join(work, "baseline")
    build = os.path.join(work, "baseline-build")
    subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], stderr=subprocess.DEVNULL)
    subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", source, rev], check=True)
    try:
        subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DZELMORANT_BUILD_TESTS=OFF", "-DZELMORANT_ENABLE_SHELL=OFF"], check=True)
        subprocess.run(["cmake", "--build", build, "-j4", "--target", "bench_delivery"], check=True)
        # This checkout's cases compile against the baseline's sources, so
        # before its worktree goes.
        return link_with_these_cases(build)
    finally:
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], check=True)


def link_with_these_cases(build):
    """The baseline's bench_delivery built from this checkout's bench file."""
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "bench/bench_delivery"], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    compile_line = next(c for c in commands if c.rstrip().endswith("delivery_bench.cpp"))
    link_line = commands[-1]
    obj = "bench/CMakeFiles/bench_delivery.dir/delivery_bench.cpp.o"
    new_obj = "bench/side_by_side_delivery_bench.o"
    words = shlex.split(compile_line)
    words[-1] = BENCH_SOURCE
    words = [new_obj if w == obj else w for w in words]
    subprocess.run(words, cwd=build, check=True)
    link = link_line.replace(obj, new_obj).replace("-o bench/bench_delivery ", "-o bench/bench_delivery_these_cases ")
    subprocess.run(link, shell=True, cwd=build, check=True)
    return os.path.join(build, "bench", "bench_delivery_these_cases")


def run(exe, args, case_filter):
    cmd = [exe, f"--benchmark_filter={case_filter}", f"--benchmark_repetitions={args.repetitions}",
           f"--benchmark_min_time={args.min_time}", "--benchmark_format=json"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def peak_rss_mib(exe, case_filter):
    """Peak resident set of a child that runs the cases alone."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(exe, [exe, f"--benchmark_filter={case_filter}"])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{exe} failed")
    return usage.ru_maxrss / 1024.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--baseline")
    p.add_argument("--base-build")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--min-time", default="0.5")
    p.add_argument("--filter", default=".")
    p.add_argument("--work", default=os.path.join(ROOT, "build", "side-by-side"))
    args = p.parse_args()
    if bool(args.baseline) == bool(args.base_build):
        p.error("give one of --baseline and --base-build")
    os.makedirs(args.work, exist_ok=True)
    base = link_with_these_cases(args.base_build) if args.base_build else build_baseline(args.baseline, args.work)
    programs = {"this": os.path.join(args.build, "bench", "bench_delivery"), "base": base}

    times = {name: {} for name in programs}  # case -> list of round medians
    cpu = {name: {} for name in programs}
    counters = {name: {} for name in programs}
    order = list(programs)
    for r in range(args.rounds):
        for name in (order if r % 2 == 0 else order[::-1]):
            for b in run(programs[name], args, args.filter):
                # The median of the repetitions, or the one run.
                wanted = "median" if args.repetitions > 1 else None
                if b.get("aggregate_name") != wanted:
                    continue
                case = b["run_name"]
                times[name].setdefault(case, []).append(b["real_time"])
                cpu[name].setdefault(case, []).append(b["cpu_time"])
                for k, v in b.items():
                    if k.endswith("_MiB") or k.endswith("faults"):
                        counters[name].setdefault(case, {}).setdefault(k, []).append(v)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

    def spread(xs):
        return (max(xs) - min(xs)) / statistics.median(xs) * 100

    print(f"{'case (real time, then CPU time of the main thread)':52} {'this':>10} {'base':>10} {'ratio':>6}"
          "  spread of the rounds this / base")
    for case in times["this"]:
        if case not in times["base"]:
            continue
        for label, table in (("real", times), ("cpu", cpu)):
            a, b = table["this"][case], table["base"][case]
            ma, mb = statistics.median(a), statistics.median(b)
            print(f"{case + ' ' + label:52} {ma:10.3f} {mb:10.3f} {ma / mb:6.3f}  {spread(a):5.1f} % / {spread(b):5.1f} %")
        for k in counters["this"].get(case, {}):
            ca = statistics.median(counters["this"][case][k])
            cb = statistics.median(counters["base"][case].get(k, [float("nan")]))
            print(f"    {k:40} {ca:10.1f} {cb:10.1f}")
    for name, exe in programs.items():
        print(f"peak RSS, NearLimitPng alone, {name}: {peak_rss_mib(exe, 'NearLimitPng'):.1f} MiB")


if __name__ == "__main__":
    main()
