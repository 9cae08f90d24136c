#!/usr/bin/python3
"""set_velocities calls per second from Python, beside a raw Fast DDS writer.

Both write Twist samples on "CmdVelTopic" with the same QoS and wait for the
acknowledgement of the same reader (the robot bridge simulator's), in
alternating rounds; prints the median of each and their ratio (goal: the SDK
at 80 % of the raw rate or more).

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_set_velocities.py --build-dir build
"""
import os
import statistics
import subprocess
import sys
import time

from bench_support import argument_parser, build_tree, print_result, simulator


def parse_args():
    parser = argument_parser(__doc__, domain=229)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=300, help="calls per round")
    return parser.parse_args()


def wait_for_line(proc, prefix, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line
    sys.exit("benchmark: %s did not print %r" % (proc.args[0], prefix))


def main():
    args = parse_args()
    build = build_tree(args)
    import tovi

    with simulator(build, args.domain):
        app = tovi._register_app("bench_app", domain_id=args.domain)
        motion = app._enable_controller("motion")
        raw = subprocess.Popen([os.path.join(build, "bench", "app", "raw_cmdvel_writer"),
                                str(args.domain)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1)
        try:
            wait_for_line(raw, "ready")
            for _ in range(200):  # warm-up, and the SDK's reader match
                motion.set_velocities(0.1)

            def sdk_round():
                start_time = time.perf_counter()
                for i in range(args.calls):
                    motion.set_velocities(float(i), 0.0, 0.0, 0.0)
                sdk_rates.append(args.calls / (time.perf_counter() - start_time))

            def raw_round():
                raw.stdin.write("%d\n" % args.calls)
                raw_rates.append(float(wait_for_line(raw, "calls_per_s", 60).split()[1]))

            sdk_rates, raw_rates = [], []
            for round_ in range(args.rounds):
                # Alternate which side goes first, so that drifts in load even out.
                for measure in ((sdk_round, raw_round) if round_ % 2 == 0
                                else (raw_round, sdk_round)):
                    measure()

            sdk, base = statistics.median(sdk_rates), statistics.median(raw_rates)
            print("set_velocities from Python: median %.0f calls/s (rounds: %s)"
                  % (sdk, ", ".join("%.0f" % r for r in sdk_rates)))
            print("raw Fast DDS write + ack:   median %.0f calls/s (rounds: %s)"
                  % (base, ", ".join("%.0f" % r for r in raw_rates)))
            print("ratio SDK/raw: %.2f (goal >= 0.80)" % (sdk / base))
            print_result([{"name": "set_velocities", "unit": "calls/s", "better": "higher",
                           "sdk": sdk, "raw": base}])
            del motion, app
        finally:
            raw.stdin.close()
            raw.wait(10)


if __name__ == "__main__":
    main()
