#!/usr/bin/env python3
"""Runs a GoogleTest binary's cases in one process while CTest still lists
and reports each case.

Starting a large sanitizer binary once per case costs more than most cases
do, so tolvane_package(... ONE_PROCESS) registers:

  gtest_once.py --all RESULTS BINARY
      the set-up test: runs every case once and writes RESULTS (GoogleTest's
      JSON report). It fails only when the binary left no report (a crash);
      failing cases are reported by their own tests.

  gtest_once.py --case RESULTS BINARY [--gtest_list_tests ...|--gtest_filter=S.C ...]
      what CTest runs per case (the binary's test executor): listing passes
      straight to the binary; a case prints its result from RESULTS and
      exits 0 when it passed or was skipped, 1 otherwise.
"""
import json
import os
import subprocess
import sys


def run_all(results, binary):
    if os.path.exists(results):
        os.remove(results)
    code = subprocess.call([binary, "--gtest_output=json:" + results])
    if not os.path.exists(results):
        print(f"{binary} ended with status {code} and wrote no report", file=sys.stderr)
        return 1
    return 0


def report_case(results, binary, args):
    wanted = [a[len("--gtest_filter="):] for a in args if a.startswith("--gtest_filter=")]
    if not wanted or "--gtest_list_tests" in args:
        os.execv(binary, [binary] + args)
    name = wanted[0]
    suite, _, case = name.partition(".")
    if not os.path.exists(results) or os.path.getmtime(results) < os.path.getmtime(binary):
        print(f"no report of {os.path.basename(binary)} newer than the binary: run its set-up test", file=sys.stderr)
        return 1
    with open(results) as f:
        report = json.load(f)
    for s in report.get("testsuites", []):
        if s.get("name") != suite:
            continue
        for t in s.get("testsuite", []):
            if t.get("name") != case:
                continue
            failures = t.get("failures", [])
            for failure in failures:
                print(failure.get("failure", ""))
            if failures:
                print(f"[  FAILED  ] {name} ({t.get('time', '')})")
                return 1
            if t.get("result") == "SKIPPED":
                print(f"[  SKIPPED ] {name}")
                return 0
            if t.get("status") == "RUN":
                print(f"[       OK ] {name} ({t.get('time', '')})")
                return 0
            print(f"{name} did not run")
            return 1
    print(f"{name} is not in the report (the run ended before it?)", file=sys.stderr)
    return 1


def main(argv):
    mode, results, binary, rest = argv[1], argv[2], argv[3], argv[4:]
    if mode == "--all":
        return run_all(results, binary)
    if mode == "--case":
        return report_case(results, binary, rest)
    print(f"unknown mode {mode}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
