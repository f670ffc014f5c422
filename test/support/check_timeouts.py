#!/usr/bin/env python3
"""Fails for a ctest entry of the tree without a time limit, as ctest itself tells them.

usage: check_timeouts.py CTEST BUILD_DIR
"""
import json
import subprocess
import sys


def main():
    ctest, tree = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", tree, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    unlimited = [test["name"] for test in tests
                 if not any(p["name"] == "TIMEOUT" and p["value"] > 0 for p in test.get("properties", []))]
    for name in unlimited:
        print(f"test_timeouts: the entry {name} has no TIMEOUT: a hang in it would hold the whole run; "
              "give it one with set_tests_properties, or add it with add_test(NAME ...)")
    if not tests:
        print(f"test_timeouts: ctest lists no entry in {tree}")
        return 1
    print(f"test_timeouts: {len(tests) - len(unlimited)} of {len(tests)} entries have a time limit")
    return 1 if unlimited or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
