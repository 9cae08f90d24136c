#!/usr/bin/python3
"""Calls that fail while applications come and go quickly: how many rounds of
register, enable and drop fail beside the robot bridge simulator while other
applications die without deregistering.

Each application is a process of its own (this file run with --child). The
cyclers (--cyclers, 10 by default) start together; each one, --rounds times,
registers, enables one controller (--controller, given to the cyclers in
turn) and drops both (del, then gc), and reports every round: ok, or the
exception's class and message, with the seconds it took (for a failure, the
failing call's). Meanwhile the dying applications (--dying, 6 by default)
start one after another as the cycling goes on, the first with the cyclers
and each next one once the cyclers have ended another equal share of all
their rounds, so that each starts while the cyclers have rounds left,
however fast the rounds go (the last one while a share is left); one that
starts near the end may still die after the cycling has ended. Each
registers, enables "motion" and leaves with os._exit(0), dropping nothing,
and its participant stays until its 3 s lease ends while the cyclers go
on. If the cyclers stop reporting, those not started yet start at the run's
timeout.

Prints the rounds that failed of all rounds, the failures grouped by message
with their median time to fail, and exits 0: it measures, it does not judge.
Status 1 only when the run itself broke (the simulator died, a child ended
without its reports). A child still running at its timeout is killed, and its
round in progress counts as its own outcome.

    scripts/isolated-net.sh /usr/bin/python3 bench/app/churn_calls.py --build-dir build
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import argument_parser, build_tree, simulator

REPORT = "CHURN "  # prefix of a child's report lines; the rest of its output is not read
TIMED_OUT = "killed at the timeout"
NOT_RUN = "not run: the child was killed"


def parse_args():
    parser = argument_parser(__doc__, domain=18)
    parser.add_argument("--cyclers", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--dying", type=int, default=6)
    parser.add_argument("--controller", default="motion",
                        help="controller each cycler enables; a comma-separated list is "
                             "given to the cyclers in turn")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds a child may run (default: 30 + 15 per round)")
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--child", choices=["cycler", "dying"], help=argparse.SUPPRESS)
    parser.add_argument("--app-id", help=argparse.SUPPRESS)
    return parser.parse_args()


def report(**fields):
    print(REPORT + json.dumps(fields), flush=True)


def outcome(error):
    return "%s: %s" % (type(error).__name__, error)


def child(args):
    """One application: says it is ready, waits for "go" on standard input, runs."""
    build_tree(args, "churn")
    import tovi

    report(ready=True)
    if sys.stdin.readline().strip() != "go":
        return
    if args.child == "dying":
        start, held = time.monotonic(), []  # held until the process leaves
        try:
            held.append(tovi._register_app(args.app_id, domain_id=args.domain))
            held.append(held[0]._enable_controller("motion"))
            result = "ok"
        except Exception as error:  # what failed is the report
            result = outcome(error)
        report(outcome=result, at=start, end=time.monotonic())
        os._exit(0)  # no deregistration, no deletion: the participant stays until its lease ends

    for n in range(args.rounds):
        start = began = time.monotonic()
        app = controller = None
        call, result = "register", "ok"
        try:
            app = tovi._register_app(args.app_id, domain_id=args.domain)
            call, began = "enable", time.monotonic()
            controller = app._enable_controller(args.controller)
        except Exception as error:
            result = outcome(error)
        end = time.monotonic()
        # A failure takes the time of the call that failed; a success the whole round's.
        report(round=n, call=call, outcome=result, at=start, end=end,
               seconds=end - (start if result == "ok" else began))
        del controller, app
        gc.collect()
    report(done=True)


class Child:
    """A child process and its reports, read by a thread of its own."""

    def __init__(self, args, kind, app_id):
        self.kind, self.app_id = kind, app_id
        self.reports, self.ready = [], threading.Event()
        self.stderr = tempfile.TemporaryFile("w+")
        self.killed = False
        command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--app-id", app_id,
                   "--build-dir", args.build_dir, "--domain", str(args.domain),
                   "--rounds", str(args.rounds), "--controller", controller_of(args, app_id)]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, bufsize=1)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            if line.startswith(REPORT):
                fields = json.loads(line[len(REPORT):])
                if fields.get("ready"):
                    self.ready.set()
                else:
                    self.reports.append(fields)
        self.ready.set()  # ended: nobody waits for it any longer

    def go(self):
        self.go_at = time.monotonic()
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self, deadline):
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.killed, self.killed_at = True, time.monotonic()
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)

    def stderr_tail(self, lines=5):
        self.stderr.seek(0)
        return "".join(self.stderr.readlines()[-lines:])


def controller_of(args, app_id):
    names = args.controller.split(",")
    return names[int(app_id.rsplit("_", 1)[1]) % len(names)]


def broken(child, args):
    """Why a child's reports do not account for its run, or None."""
    if child.killed:
        return None
    if child.kind == "dying":
        ok = len(child.reports) == 1 and child.proc.returncode == 0
    else:
        ok = (child.proc.returncode == 0 and len(child.reports) == args.rounds + 1
              and child.reports[-1].get("done"))
    if ok:
        return None
    return "%s %s ended with status %s after %d reports: %s" % (
        child.kind, child.app_id, child.proc.returncode, len(child.reports),
        child.stderr_tail().strip() or "(nothing on standard error)")


def rounds_of(child, args):
    """The child's rounds, those a kill cut short included."""
    rounds = [r for r in child.reports if "round" in r]
    if child.killed:
        since = rounds[-1]["end"] if rounds else child.go_at
        rounds.append({"round": len(rounds), "outcome": TIMED_OUT,
                       "seconds": child.killed_at - since})
        rounds += [{"round": n, "outcome": NOT_RUN, "seconds": None}
                   for n in range(len(rounds), args.rounds)]
    return rounds[:args.rounds]


def rounds_ended(cyclers):
    return sum(1 for c in cyclers for r in list(c.reports) if "round" in r)


def run(args):
    build = build_tree(args, "churn")
    timeout = args.timeout if args.timeout is not None else 30 + 15 * args.rounds
    with simulator(build, args.domain, "churn") as sim:
        cyclers = [Child(args, "cycler", "churn_cycler_%d" % i) for i in range(args.cyclers)]
        dying = [Child(args, "dying", "churn_dying_%d" % i) for i in range(args.dying)]
        everyone = cyclers + dying
        ready_by = time.monotonic() + 60
        for c in everyone:
            c.ready.wait(max(0.0, ready_by - time.monotonic()))
        not_ready = [c.app_id for c in everyone
                     if c.proc.poll() is not None or not c.ready.is_set()]
        if not_ready:
            for c in everyone:
                c.proc.kill()
            sys.exit("churn: %s did not start" % ", ".join(not_ready))

        start = time.monotonic()
        for c in cyclers:
            c.go()
        # Paced by the cycling, not by the clock: on a fast machine the
        # rounds may all end before a clock's last start.
        all_rounds = args.cyclers * args.rounds
        pacing_ends = start + timeout
        for n, c in enumerate(dying):
            while (rounds_ended(cyclers) < n * all_rounds / len(dying)
                   and any(x.proc.poll() is None for x in cyclers)
                   and time.monotonic() < pacing_ends):
                time.sleep(0.01)
            c.go()
        for c in everyone:
            c.finish(c.go_at + timeout)
        simulator_died = sim.poll() is not None

    problems = [p for p in (broken(c, args) for c in everyone) if p]
    if simulator_died:
        problems.insert(0, "the simulator died during the run")
    return start, cyclers, dying, problems


def summarize(args, start, cyclers, dying):
    per_cycler = {c.app_id: rounds_of(c, args) for c in cyclers}
    rounds = [r for rs in per_cycler.values() for r in rs]
    failed = [r for r in rounds if r["outcome"] != "ok"]
    groups = {}
    for r in failed:
        groups.setdefault(r["outcome"], []).append(r["seconds"])
    ok_seconds = [r["seconds"] for r in rounds if r["outcome"] == "ok"]
    ends = [r["end"] for r in rounds if "end" in r]
    deaths = [d.reports[0]["end"] for d in dying if d.reports]
    return {
        "cyclers": args.cyclers, "rounds": args.rounds, "dying": args.dying,
        "controller": args.controller,
        "total": len(rounds), "failed": len(failed),
        "failures": [{"outcome": k, "count": len(v),
                      "median_s": statistics.median(s for s in v if s is not None)
                      if any(s is not None for s in v) else None}
                     for k, v in sorted(groups.items(), key=lambda kv: -len(kv[1]))],
        "ok_median_s": statistics.median(ok_seconds) if ok_seconds else None,
        "cyclers_ran_s": max(ends) - start if ends else None,
        "dying_exited_s": [d - start for d in sorted(deaths)],
        "dying_failed": [d.reports[0]["outcome"] if d.reports else TIMED_OUT for d in dying
                         if (d.reports and d.reports[0]["outcome"] != "ok") or d.killed],
        "per_cycler": {app_id: [[r["outcome"], r.get("call"), r["seconds"]] for r in rs]
                       for app_id, rs in per_cycler.items()},
    }


def print_summary(result):
    for app_id, rounds in result["per_cycler"].items():
        print("%-16s %s" % (app_id, "  ".join(
            ("ok" if o == "ok" else "FAIL(%s)" % (call or "killed"))
            + ("" if s is None else " %.2f" % s) for o, call, s in rounds)))
    if result["cyclers_ran_s"] is not None:
        print("cyclers ran for %.1f s" % result["cyclers_ran_s"], end="")
        if result["dying_exited_s"]:
            print("; the dying ones exited at %s s (each lease ends 3 s later)"
                  % ", ".join("%.1f" % t for t in result["dying_exited_s"]), end="")
        print()
    for message in result["dying_failed"]:
        print("a dying application failed before it exited: " + message)
    print("%d of %d rounds failed (%d cyclers x %d rounds, %d dying while they ran)" % (
        result["failed"], result["total"], result["cyclers"], result["rounds"],
        result["dying"]))
    for group in result["failures"]:
        median = group["median_s"]
        print("  %3d  %s  (median %s)" % (group["count"], group["outcome"],
                                         "-" if median is None else "%.2f s" % median))
    if result["ok_median_s"] is not None:
        print("rounds that succeeded took %.2f s at the median" % result["ok_median_s"])


def main():
    args = parse_args()
    if args.child:
        child(args)
        return
    start, cyclers, dying, problems = run(args)
    result = summarize(args, start, cyclers, dying)
    print_summary(result)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(dict(result, problems=problems), out, indent=2)
    for problem in problems:
        print("BROKEN: " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
