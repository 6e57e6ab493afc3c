#!/usr/bin/env python3
"""Splits the Wine tests that CTest would run into shards, each to run in a network namespace and a
Wine environment of its own, so that tests holding the same lock (the system's fixed ports above
all) no longer wait for one another across shards.

Usage: test-shards.py <shards> <all.json> <selected.json> <CTestCostData.txt>
  all.json: ctest --show-only=json-v1 of every test (its order gives CTest's test numbers);
  selected.json: the same for the tests to run (the run's own filters applied).
Prints one line per shard: the test numbers for ctest's -I (may be empty).

Tests that use the test bed's sound device go to the first shard: their configuration and sound
files live in the first environment. So do the tests that make a second host: their scratch
folders in /tmp are named after the Windows process id, which repeats across environments. The others are placed, longest first, on the shard where
their locks are least loaded (what ran before tells how long a test takes; unknown ones count 3 s).
"""
import json
import sys

UNLOCKED_PARALLEL = 4  # tests without a lock share a shard's jobs: their load counts a quarter
UNKNOWN_COST = 3.0


def costs(path):
    known = {}
    try:
        with open(path) as lines:
            for line in lines:
                if line.startswith("---"):
                    break
                parts = line.rsplit(None, 2)
                if len(parts) == 3:
                    try:
                        known[parts[0]] = float(parts[2])
                    except ValueError:
                        pass
    except OSError:
        pass
    return known


def main():
    shards = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        numbers = {test["name"]: n for n, test in enumerate(json.load(f)["tests"], start=1)}
    with open(sys.argv[3]) as f:
        tests = json.load(f)["tests"]
    known = costs(sys.argv[4])
    plan = []
    for test in tests:
        locks = []
        for prop in test.get("properties", []):
            if prop["name"] == "RESOURCE_LOCK":
                locks = list(prop["value"])
        plan.append((known.get(test["name"], UNKNOWN_COST), numbers[test["name"]], locks))
    load = [dict() for _ in range(shards)]
    chosen = [[] for _ in range(shards)]

    def place(shard, cost, number, locks):
        for lock in locks or ["(none)"]:
            load[shard][lock] = load[shard].get(lock, 0.0) + (cost if locks else cost / UNLOCKED_PARALLEL)
        chosen[shard].append(number)

    for cost, number, locks in sorted(plan, key=lambda t: -t[0]):
        if "sound" in locks or "second_host" in locks:
            place(0, cost, number, locks)
            continue
        best = min(range(shards),
                   key=lambda s: max(load[s].get(lock, 0.0) for lock in (locks or ["(none)"])))
        place(best, cost, number, locks)
    for numbers in chosen:
        print(",".join(str(n) for n in sorted(numbers)))


if __name__ == "__main__":
    main()
