#!/usr/bin/python3
"""server_command_request through the simulator's relay, beside plain Fast DDS
programs making the same exchange through the same relay.

The SDK's side: this process in communication-server mode requests the
command "echo" of an application process that polls its listeners in a tight
loop. The raw side: raw_comm_command as the client (in place of the server
process) and as the responder (in place of the application). Blocks of calls
alternate between the two sides; each side's application polls only during its
own blocks. Prints round trips per second and the median latency of both
(goal: the SDK at least 0.66 of the raw rate).

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_comm_command.py --build-dir build
"""
import os
import statistics
import subprocess
import sys
import threading
import time

from bench_support import argument_parser, build_tree, print_result, simulator

SDK_APP = "bench_app"
RAW_APP = "raw_app"
ARGUMENT = {"n": 1}


def parse_args():
    parser = argument_parser(__doc__, domain=16)
    parser.add_argument("--blocks", type=int, default=6, help="blocks of each side")
    parser.add_argument("--calls", type=int, default=500, help="calls per block")
    parser.add_argument("--app", action="store_true",
                        help="be the SDK's application (started by the benchmark itself)")
    return parser.parse_args()


def application(args):
    """The SDK's application: answers "echo", polling while told to ("run" or
    "pause" on standard input) until its input ends."""
    import tovi
    for attempt in range(3):  # discovery may outlast the one attempt on a loaded machine
        try:
            handle = tovi._register_app(SDK_APP, domain_id=args.domain)
            break
        except tovi.ToviApplicationException:
            if attempt == 2:
                raise
    comm = handle._enable_controller("communication")
    comm.register_command("echo", lambda data: data)
    state = {"run": False, "quit": False}

    def control():
        for line in sys.stdin:
            state["run"] = line.strip() == "run"
            print("ok", flush=True)
        state["quit"] = True
    threading.Thread(target=control, daemon=True).start()
    print("ready", flush=True)
    while not state["quit"]:
        if state["run"]:
            comm._check_listeners()
        else:
            time.sleep(0.005)


def started(argv, what):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    if not read_line(proc, "ready"):
        sys.exit("benchmark: %s did not start" % what)
    return proc


def read_line(proc, prefix):
    for line in proc.stdout:  # Fast DDS may log on the same stream
        if line.startswith(prefix):
            return line.split()
    return None


def tell(proc, line, answer):
    proc.stdin.write(line + "\n")
    return read_line(proc, answer)


class Side:
    """Round trips, time and failures of one side over its timed blocks."""

    def __init__(self):
        self.round_trips = 0
        self.seconds = 0.0
        self.latencies_us = []
        self.failed = 0

    def rate(self):
        return self.round_trips / self.seconds if self.seconds else None


def main():
    args = parse_args()
    build = build_tree(args)
    if args.app:
        return application(args)
    import tovi
    raw_program = os.path.join(build, "bench", "app", "raw_comm_command")
    sdk, raw = Side(), Side()
    with simulator(build, args.domain):
        app = started([sys.executable, os.path.abspath(__file__), "--app", "--build-dir", build,
                       "--domain", str(args.domain)], "the application")
        responder = started([raw_program, "responder", str(args.domain), RAW_APP],
                            "raw_comm_command responder")
        client = started([raw_program, "client", str(args.domain), RAW_APP, "echo"],
                         "raw_comm_command client")
        handle = tovi._register_comm_server_mode(domain_id=args.domain)
        comm = handle._enable_controller("communication")

        def sdk_block(calls, side=None):
            """Successful calls of `calls`; timed into `side` when given."""
            tell(app, "run", "ok")
            done, latencies, start = 0, [], time.perf_counter()
            for _ in range(calls):
                sent = time.perf_counter()
                try:
                    if comm.server_command_request(SDK_APP, "echo", ARGUMENT) == ARGUMENT:
                        latencies.append((time.perf_counter() - sent) * 1e6)
                except tovi.ToviCommunicationException:
                    pass
            if side is not None:
                side.seconds += time.perf_counter() - start
                side.round_trips += len(latencies)
                side.latencies_us += latencies
                side.failed += calls - len(latencies)
            tell(app, "pause", "ok")
            return len(latencies)

        def raw_block(calls, side=None):
            fields = tell(client, str(calls), "round_trips")
            if fields is None:
                sys.exit("benchmark: raw_comm_command client ended")
            if side is not None:
                side.round_trips += int(fields[1])
                side.seconds += float(fields[3])
                side.failed += int(fields[5])
                side.latencies_us += [float(f) for f in fields[7:]]
            return int(fields[1])

        # The relay opens an application's command client when the application
        # registers; both paths must answer before anything is timed.
        deadline = time.monotonic() + 15
        for block, what in ((sdk_block, "the SDK's application"), (raw_block, "the raw responder")):
            while block(1) == 0:
                if time.monotonic() > deadline:
                    sys.exit("benchmark: %s is not reached" % what)
            block(50)
        for n in range(args.blocks):
            # Alternate which side goes first, so that drifts in load even out.
            for block, side in ((sdk_block, sdk), (raw_block, raw))[::1 if n % 2 == 0 else -1]:
                block(args.calls, side)
        del comm, handle
        for proc in (app, responder, client):
            proc.stdin.close()
            proc.wait(10)
    report(sdk, raw)


def report(sdk, raw):
    rows = []
    for name, side in (("SDK (server process, polling application)", sdk),
                       ("raw Fast DDS client and responder", raw)):
        median = statistics.median(side.latencies_us) if side.latencies_us else None
        print("%-42s %7.0f round trips/s, median %s us, %d round trips, %d failed"
              % (name, side.rate() or 0, "%.0f" % median if median else "-", side.round_trips,
                 side.failed))
    if sdk.rate() and raw.rate():
        print("SDK/raw rate: %.2f (goal >= 0.66)" % (sdk.rate() / raw.rate()))
    rows.append({"name": "server_command_request round trips", "unit": "1/s",
                 "better": "higher", "sdk": sdk.rate(), "raw": raw.rate(),
                 "note": "goal: SDK/raw >= 0.66; failed calls %d / %d" % (sdk.failed,
                                                                          raw.failed)})
    rows.append({"name": "server_command_request median latency", "unit": "us",
                 "better": "lower",
                 "sdk": statistics.median(sdk.latencies_us) if sdk.latencies_us else None,
                 "raw": statistics.median(raw.latencies_us) if raw.latencies_us else None})
    print_result(rows)


if __name__ == "__main__":
    main()
