#!/usr/bin/env python3
"""The text kernels at 32 bits against the same kernels at 64 bits.

Runs the two builds of text_widths (see text_widths.cpp) one after the other,
several times, keeps each case's fastest figure, and prints the 32-bit
figure / the 64-bit figure for every kernel both builds run. Goal: the avx2
kernel at 32 bits at least 0.8x its 64-bit figure on every corpus, both ways.

The 32-bit build must run natively: under qemu-i386 the timings would measure
the emulator, so the script stops where the kernel cannot start i386 programs.
"""
import argparse
import os
import subprocess
import sys

GOAL_KERNEL = "avx2"
GOAL_RATIO = 0.8


def i386_runs_natively():
    try:
        return subprocess.run(["/lib/ld-linux.so.2", "--version"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def run(binary, rounds):
    out = subprocess.run([binary, "--rounds", str(rounds)], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        kernel, way, corpus, gbs = line.split()
        figures[(kernel, way, corpus)] = float(gbs)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wide", help="text_widths built at 64 bits")
    parser.add_argument("narrow", help="text_widths built at 32 bits")
    parser.add_argument("--runs", type=int, default=3, help="runs of each build, alternating")
    parser.add_argument("--rounds", type=int, default=5, help="rounds within each run")
    args = parser.parse_args()
    if not i386_runs_natively():
        print("This kernel cannot start i386 programs: under qemu-i386 the 32-bit figures would be the "
              "emulator's, so there is nothing to compare here.")
        return 0
    for binary in (args.wide, args.narrow):
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: not built")

    best = [{}, {}]
    for _ in range(args.runs):
        for i, binary in enumerate((args.wide, args.narrow)):
            for case, gbs in run(binary, args.rounds).items():
                best[i][case] = max(gbs, best[i].get(case, 0.0))
    wide, narrow = best

    print("Text kernels, both passes, 1 MiB corpora: GB/s of input at 64 and 32 bits, and 32-bit / 64-bit")
    print(f"(goal: {GOAL_KERNEL} at least {GOAL_RATIO:.1f}x on every corpus, both ways)\n")
    print("| kernel   | way  | input       | 64-bit GB/s | 32-bit GB/s | 32 / 64        |")
    print("|----------|------|-------------|------------:|------------:|---------------:|")
    goals = met = 0
    for case in wide:
        if case not in narrow:
            continue  # a kernel only the 64-bit build has
        kernel, way, corpus = case
        ratio = narrow[case] / wide[case]
        verdict = ""
        if kernel == GOAL_KERNEL:
            goals += 1
            ok = ratio >= GOAL_RATIO
            met += ok
            verdict = " met" if ok else " NOT met"
        print(f"| {kernel:<8} | {way} | {corpus:<11} | {wide[case]:11.2f} | {narrow[case]:11.2f} | "
              f"{ratio:5.2f}x{verdict:<8} |")
    print(f"\n{met} of {goals} goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
