#!/usr/bin/python3
"""_register_app against the simulator, beside a plain Fast DDS registration client.

Interleaved rounds: the SDK registers (``_register_app``, then the handle is
dropped) and raw_register_client creates a participant, matches
"RegisterAppService" with the same QoS and waits for its first reply, writing
again only when a request was lost. Prints medians and 95th percentiles of
both, the difference of the medians (goal: at most 50 ms) and the lost first
requests of each side (the SDK's show as "Could not connect with DDS Robot
Bridge").

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_register_app.py --build-dir build

``--sdk-only`` registers with the SDK alone (for a run beside the test suite);
``--settle 0,5,10`` runs only the raw client, waiting that many milliseconds
between match and first request, and prints per wait the lost first requests
and the replies the simulator wrote only after holding them for the
requester's reply reader to match (a robot's bridge does not hold them).
"""
import os
import statistics
import subprocess
import sys
import time

from bench_support import argument_parser, build_tree, print_result


def parse_args():
    parser = argument_parser(__doc__, domain=12, domain_help="a low id: every participant of "
                             "a process takes new ports")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--sdk-only", action="store_true")
    parser.add_argument("--settle", help="comma-separated waits (ms) for the raw client alone")
    parser.add_argument("--enable", metavar="CONTROLLER",
                        help="time the enabling of CONTROLLER instead of the registration")
    return parser.parse_args()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def summary(name, times_ms):
    if not times_ms:
        return "%s: no successful round" % name
    return "%s: median %.1f ms, p95 %.1f ms (n=%d)" % (
        name, statistics.median(times_ms), percentile(times_ms, 0.95), len(times_ms))


class RawClient:
    def __init__(self, build, domain):
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench", "app", "raw_register_client"), str(domain)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != "ready":
            sys.exit("benchmark: raw_register_client did not start")

    def register(self, settle_ms=0):
        """(ms to the first reply or None, lost requests)"""
        self.proc.stdin.write("%d\n" % settle_ms)
        for line in self.proc.stdout:  # Fast DDS may log on the same stream
            fields = line.split()
            if fields and fields[0] == "first_reply_ms":
                first, lost = float(fields[1]), int(fields[5])
                return (first if first >= 0 else None), lost
        sys.exit("benchmark: raw_register_client ended (status %s)" % self.proc.wait(5))

    def enable(self, controller):
        """(ms to the enabled controller or None, ms of the exchange alone, lost requests)"""
        self.proc.stdin.write("enable %s\n" % controller)
        for line in self.proc.stdout:
            fields = line.split()
            if fields and fields[0] == "enable_ms":
                total, exchange = float(fields[1]), float(fields[3])
                return (total if total >= 0 else None), exchange, int(fields[5])
        sys.exit("benchmark: raw_register_client ended (status %s)" % self.proc.wait(5))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def main():
    args = parse_args()
    build = build_tree(args)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "tests", "python"))
    import tovi
    from simulator import RobotBridgeSim

    sim = RobotBridgeSim(os.path.join(build, "robot_bridge_sim", "robot_bridge_sim"),
                         args.domain).start()
    raw = None if args.sdk_only else RawClient(build, args.domain)
    try:
        if args.settle:
            settle_runs(args, sim, raw)
        elif args.enable:
            enable_rounds(args, tovi, raw)
        else:
            register_rounds(args, tovi, sim, raw)
    finally:
        if raw is not None:
            raw.close()
        sim.stop()


def alternate(rounds, first, second):
    for round_ in range(rounds):
        # Alternate which side goes first, so that drifts in load even out.
        for measure in ((first, second) if round_ % 2 == 0 else (second, first)):
            if measure is not None:
                measure()


def row(name, unit, sdk, raw):
    return {"name": name, "unit": unit, "better": "lower",
            "sdk": statistics.median(sdk) if sdk else None,
            "raw": statistics.median(raw) if raw else None}


def settle_runs(args, sim, raw):
    for settle in [int(s) for s in args.settle.split(",")]:
        mark = sim.mark()
        lost = sum(raw.register(settle)[1] for _ in range(args.rounds))
        # The simulator holds a reply until the requester's reply reader
        # is matched; a robot's bridge writes it at once, and it is lost.
        held = sum(1 for e in sim.events("reply", since=mark) if e["held_ms"] >= 1)
        print("raw client, %3d ms between match and request: %d of %d first requests"
              " lost, %d replies written before the reader was matched"
              % (settle, lost, args.rounds, held), flush=True)


def register_rounds(args, tovi, sim, raw):
    sdk_ms, raw_ms, raw_lost, sdk_failures = [], [], [], []

    def sdk_round():
        start = time.perf_counter()
        mark = sim.mark()
        try:
            app = tovi._register_app("bench_app", domain_id=args.domain)
        except Exception as error:  # a lost first request, or worse
            arrived = sim.events("request", since=mark, service="RegisterAppService")
            sdk_failures.append("%s (request %s the simulator)"
                                % (error, "reached" if arrived else "never reached"))
            return
        sdk_ms.append((time.perf_counter() - start) * 1000)
        del app

    def raw_round():
        first, lost = raw.register()
        raw_lost.append(lost)
        if first is not None:
            raw_ms.append(first)

    alternate(args.rounds, sdk_round, raw_round if raw else None)

    print(summary("_register_app         ", sdk_ms))
    lost_sdk = sum(1 for f in sdk_failures if "Could not connect with DDS Robot Bridge" in f)
    print("  failed: %d (lost first requests: %d)" % (len(sdk_failures), lost_sdk))
    for failure in sorted(set(sdk_failures)):
        print("    %d x %s" % (sdk_failures.count(failure), failure))
    if raw:
        print(summary("raw Fast DDS client   ", raw_ms))
        print("  lost first requests, written again: %d" % sum(raw_lost))
        if sdk_ms and raw_ms:
            print("difference of the medians: %.1f ms (goal <= 50 ms)"
                  % (statistics.median(sdk_ms) - statistics.median(raw_ms)))
    # The line that scripts/bench.sh reads: medians of both sides.
    result = row("_register_app", "ms", sdk_ms, raw_ms)
    if sdk_ms and raw_ms:
        result["note"] = ("p95 %.1f / %.1f ms; first requests lost by the SDK %d, by the raw"
                          " client %d (the SDK's client waits until it has been matched 150 ms)"
                          % (percentile(sdk_ms, 0.95), percentile(raw_ms, 0.95), lost_sdk,
                             sum(raw_lost)))
    print_result([result])


def enable_rounds(args, tovi, raw):
    # The SDK's client waits until it has been matched for a while before its
    # first request: timed right after the registration, and once that wait is over.
    sdk_ms = {0: [], 0.2: []}
    raw_ms, exchange_ms, failures = [], [], []

    def sdk_round():
        for pause in sdk_ms:
            app = tovi._register_app("bench_app", domain_id=args.domain)
            time.sleep(pause)
            start = time.perf_counter()
            try:
                controller = app._enable_controller(args.enable)
            except tovi.ToviException as error:
                failures.append("SDK: %s" % error)
                continue
            sdk_ms[pause].append((time.perf_counter() - start) * 1000)
            del controller, app

    def raw_round():
        total, exchange, lost = raw.enable(args.enable)
        if total is None:
            failures.append("raw client: no reply or a refusal")
            return
        raw_ms.append(total)
        exchange_ms.append(exchange)

    alternate(args.rounds, sdk_round, raw_round if raw else None)

    name = "_enable_controller(%r)" % args.enable
    print(summary("%s right after _register_app" % name, sdk_ms[0]))
    print(summary("%s 200 ms after _register_app" % name, sdk_ms[0.2]))
    if raw:
        print(summary("raw Fast DDS client", raw_ms))
        print(summary("  of which the exchange alone", exchange_ms))
    for failure in sorted(set(failures)):
        print("  failed: %d x %s" % (failures.count(failure), failure))
    rows = [row(name + " right after _register_app", "ms", sdk_ms[0], raw_ms),
            row(name + " 200 ms after _register_app", "ms", sdk_ms[0.2], raw_ms)]
    rows[0]["note"] = "the client's first request waits until it has been matched 150 ms"
    print_result(rows)


if __name__ == "__main__":
    main()
