#!/usr/bin/python3
"""Soak: register, enable motion, send a command and drop the handle, many
times in one process, beside the robot bridge simulator. Prints open file
descriptors, threads and resident memory as the cycles go, and fails (status
1) when descriptors or threads grow, or memory keeps growing after the first
cycles.

    scripts/isolated-net.sh /usr/bin/python3 bench/app/soak_app_cycles.py --build-dir build
"""
import gc
import os
import sys
import time

from bench_support import argument_parser, build_tree, simulator


def parse_args():
    parser = argument_parser(__doc__, domain=228)
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--warm-up", type=int, default=20,
                        help="cycles after which memory must stay flat")
    parser.add_argument("--rss-slack-kib", type=int, default=4096,
                        help="growth of resident memory allowed after the warm-up")
    return parser.parse_args()


def resources():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return {"fds": len(os.listdir("/proc/self/fd")), "threads": int(fields["Threads"]),
            "rss_kib": int(fields["VmRSS"].split()[0])}


def cycle(tovi, domain):
    app = tovi._register_app("soak_app", domain_id=domain)
    motion = app._enable_controller("motion")
    motion.set_velocities(0.1, 0.0, 0.0, 0.0)
    del motion, app
    gc.collect()


def main():
    args = parse_args()
    build = build_tree(args, "soak")
    import tovi

    with simulator(build, args.domain, "soak"):
        start = time.monotonic()
        cycle(tovi, args.domain)
        first = resources()
        print("cycle %4d: %s" % (1, first), flush=True)
        warm = None
        for n in range(2, args.cycles + 1):
            cycle(tovi, args.domain)
            now = resources()
            if n == args.warm_up:
                warm = now
            if n in (10, args.warm_up) or n % 50 == 0 or n == args.cycles:
                print("cycle %4d: %s" % (n, now), flush=True)
        elapsed = time.monotonic() - start
        last = resources()

    print("%d cycles in %.1f s (%.0f ms each)" % (args.cycles, elapsed,
                                                  1000 * elapsed / args.cycles))
    failures = []
    if last["fds"] > first["fds"]:
        failures.append("open descriptors grew from %d to %d" % (first["fds"], last["fds"]))
    if last["threads"] > first["threads"]:
        failures.append("threads grew from %d to %d" % (first["threads"], last["threads"]))
    if warm and last["rss_kib"] - warm["rss_kib"] > args.rss_slack_kib:
        failures.append("resident memory grew by %d KiB after cycle %d"
                        % (last["rss_kib"] - warm["rss_kib"], args.warm_up))
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("no growth in descriptors or threads; resident memory flat after cycle %d "
              "(%+d KiB)" % (args.warm_up, last["rss_kib"] - warm["rss_kib"] if warm else 0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
