#!/usr/bin/python3
"""take_snapshot(compressed=True) of a 1 MiB frame, beside numpy's bulk copy.

The simulator writes one frame of 1 MiB of pseudo-random bytes on a camera;
the SDK's snapshot of it and `numpy.frombuffer(data, numpy.uint8).copy()` of
the same bytes run in alternating rounds. Prints the median time of each and
their ratio (goal: within 3x).

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_snapshot.py --build-dir build
"""
import statistics
import sys
import time

from bench_support import argument_parser, build_tree, print_result, simulator


def parse_args():
    parser = argument_parser(__doc__, domain=228)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=200, help="calls per round")
    parser.add_argument("--size", type=int, default=1 << 20, help="frame size in bytes")
    return parser.parse_args()


def per_call(f, calls):
    started = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - started) / calls


def main():
    args = parse_args()
    build = build_tree(args)
    import numpy
    import tovi

    with simulator(build, args.domain) as sim:
        app = tovi._register_app("bench_snapshot", domain_id=args.domain)
        cameras = app._enable_controller("cameras")
        cameras.enable_camera("head")
        sim.stdin.write("cameras off head\ncameras noise head %d\n" % args.size)
        sim.stdin.flush()
        deadline = time.monotonic() + 10
        while cameras.take_snapshot("head", True).size != args.size:
            if time.monotonic() > deadline:
                sys.exit("benchmark: the %d-byte frame did not arrive" % args.size)
            time.sleep(0.01)
        data = cameras.take_snapshot("head", True).tobytes()

        sdk, raw = [], []
        for _ in range(args.rounds):
            sdk.append(per_call(lambda: cameras.take_snapshot("head", True), args.calls))
            raw.append(per_call(lambda: numpy.frombuffer(data, numpy.uint8).copy(), args.calls))
        s, r = statistics.median(sdk), statistics.median(raw)
        print("frame of %d bytes, %d rounds of %d calls" % (args.size, args.rounds, args.calls))
        print("take_snapshot(compressed=True): median %.4f ms" % (s * 1e3))
        print("numpy.frombuffer(...).copy():   median %.4f ms" % (r * 1e3))
        print("ratio %.2f (goal: 3 or less)" % (s / r))
        print_result([{"name": "take_snapshot(compressed=True), %d bytes" % args.size,
                       "unit": "ms", "better": "lower", "sdk": s * 1e3, "raw": r * 1e3}])
        del cameras, app


if __name__ == "__main__":
    main()
