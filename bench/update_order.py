#!/usr/bin/python3
"""Writes the agent's code order file from a profile of an idle worker.

Runs the agent's `worker` under callgrind against the reference assist server,
zeroes the counters at the second poll (start-up ends with the first), lets the
worker idle for SECONDS (long enough for the crontab and check loops to pass at
least once each; both run every minute by default), and writes every function
that ran meanwhile, one symbol per line, to the order file. The link puts those
functions first and together, so an idle agent keeps few pages of code resident.

    bench/update_order.py [--seconds 150] [--out cmd/idle.order] [AGENT]

AGENT defaults to the static build, which holds the code of every library.
Needs valgrind.
"""

import argparse
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import agent_bench  # noqa: E402
from conftest import make_certs  # noqa: E402

ROOT = agent_bench.ROOT

# glibc's string functions come in one variant per instruction set, chosen at
# start for the CPU; valgrind's virtual CPU gets other ones than the real CPU.
MULTIARCH = re.compile(r"^(__\w+?)_(sse2|ssse3|sse4_1|sse4_2|sse42|avx|avx2|avx512|evex|evex512)"
                       r"(_\w+)?$")

# "fn=(id) name" and "cfn=(id) name" name a function at its first mention; a
# recursion level shows as a "'N" suffix.
NAME = re.compile(r"^c?fn=\(\d+\) (.*?)(?:'\d+)?$")


def symbols(profile):
    names = set()
    for line in profile.read_text().splitlines():
        m = NAME.match(line)
        # "(below main)" and the addresses of unnamed code (PLT entries) are no symbols.
        if m and not m.group(1).startswith(("(", "0x")):
            names.add(m.group(1))
    return sorted(names)


def with_siblings(names, agent):
    """NAMES plus every variant of the multi-architecture functions among them."""
    families = {m.group(1) for m in map(MULTIARCH.match, names) if m}
    nm = subprocess.run(["nm", "--defined-only", agent], check=True, capture_output=True,
                        text=True).stdout
    siblings = set()
    for line in nm.splitlines():
        m = MULTIARCH.match(line.split()[-1])
        if m and m.group(1) in families:
            siblings.add(m.group(0))
    return sorted(set(names) | siblings)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=150)
    parser.add_argument("--out", default=str(ROOT / "cmd" / "idle.order"))
    parser.add_argument("agent", nargs="?",
                        default=str(ROOT / "build" / "static" / "cmd" /
                                    "vornik-baremetal-assist-client"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        certs = make_certs(work / "certs")
        out = work / "callgrind.out"
        wrapper = ["valgrind", "--tool=callgrind", "--demangle=no",
                   "--callgrind-out-file=%s" % out]
        with agent_bench.running_agent(args.agent, certs, work, wrapper) as (server, proc):
            agent_bench.wait(lambda: len(server.records("/poll")) >= 2, 180)
            subprocess.run(["callgrind_control", "--zero", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            time.sleep(args.seconds)
            subprocess.run(["callgrind_control", "--dump=idle", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        # The dump during the run is the first part file; the one at exit is not wanted.
        names = with_siblings(symbols(Path(str(out) + ".1")), args.agent)
    if not names:
        sys.exit("no function ran while idle: profile empty")
    Path(args.out).write_text("".join(n + "\n" for n in names))
    print("%s: %d functions" % (args.out, len(names)))


if __name__ == "__main__":
    main()
