#!/usr/bin/python3
"""Soak: one application with every controller the simulator grants, beside
the robot bridge simulator, for minutes: a 30 frames-per-second camera with a
frame listener, sensors with a threshold and a boolean listener, laser scans
with an obstacle listener, joint positions with arm goals and their callbacks,
navigation goals back and forth with theirs, all polled about a thousand times
a second. At the end: every frame the simulator wrote is accounted for, as
delivered to the frame listener or superseded by a newer one before a poll
took it (the listener delivers the latest frame), none twice or out of order,
and resident memory after the warm-up stayed flat.

    scripts/soak.sh                     # 10 minutes
    scripts/soak.sh --seconds 150       # shorter
    scripts/soak.sh --leak-check        # 30 s under LeakSanitizer

Exit status 1 when a frame is unaccounted for, memory grew by more than
--rss-limit percent after the warm-up, or a goal never finished.
"""
import argparse
import gc
import hashlib
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--domain", type=int, default=231,
                        help="DDS domain (default 231: outside the tests' range)")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--fps", type=float, default=30)
    parser.add_argument("--warm-up", type=float, default=None,
                        help="seconds after which memory must stay flat (default: a fifth "
                             "of the run, at least 10 s)")
    parser.add_argument("--sample-every", type=float, default=None,
                        help="seconds between memory samples (default: 1/40 of the run)")
    parser.add_argument("--rss-limit", type=float, default=5.0,
                        help="growth of resident memory allowed after the warm-up, percent")
    parser.add_argument("--json", help="also write the results to this file")
    return parser.parse_args()


def rss_kib(pid="self"):
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


class Frames:
    """Follows the frames delivered by their numbers (the simulator writes
    "frame N" in a JPEG comment segment): a frame is delivered at most once and
    in order; a number skipped is a frame superseded by a newer one before a
    poll took it (the listener delivers the latest frame)."""

    def __init__(self):
        self.calls = 0
        self.superseded = 0
        self.out_of_order = 0
        self.unnumbered = 0
        self.bytes = 0
        self.last = 0

    def __call__(self, frame):
        self.calls += 1
        data = frame.tobytes()
        self.bytes += len(data)
        if data[2:4] != b"\xff\xfe" or not data[6:12] == b"frame ":
            self.unnumbered += 1
            return
        length = int.from_bytes(data[4:6], "big")
        number = int(data[12:4 + length])
        if number <= self.last:
            self.out_of_order += 1
        else:
            self.superseded += number - self.last - 1
        self.last = max(self.last, number)


class Goals:
    """Sends goals back and forth, the next one from the last one's callback."""

    def __init__(self, send, targets):
        self.send = send
        self.targets = targets
        self.reached = 0
        self.failed = 0
        self.sent = 0
        self.pending = False

    def __call__(self, succeeded):
        if succeeded:
            self.reached += 1
        else:
            self.failed += 1
        self.pending = False

    def next(self):
        if not self.pending:
            self.pending = True
            self.send(self.targets[self.sent % len(self.targets)], self)
            self.sent += 1


def main():
    args = parse_args()
    if os.environ.get("TOVI_ISOLATED_NET") != "1":
        sys.exit("soak: run it through scripts/isolated-net.sh (scripts/soak.sh does)")
    # A preloaded leak checker watches this process only, not the simulator.
    os.environ.pop("LD_PRELOAD", None)
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    from simulator import RobotBridgeSim
    import tovi

    warm_up = args.warm_up if args.warm_up is not None else max(10.0, args.seconds / 5)
    sample_every = args.sample_every or max(1.0, args.seconds / 40)
    config = {"robot": {"cameras": ["head"],
                        "camera_frames": {"width": 320, "height": 240, "rate_hz": args.fps,
                                          "quality": 80}},
              "world": {"obstacles": [[2.0, 1.5, 0.3]]}}
    sim = RobotBridgeSim(os.path.join(build, "robot_bridge_sim", "robot_bridge_sim"),
                         args.domain, config).start()
    results = {}
    try:
        results = soak(tovi, sim, args, warm_up, sample_every)
    finally:
        sim.stop()
    report(results, args)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    sys.exit(1 if results["failures"] else 0)


def soak(tovi, sim, args, warm_up, sample_every):
    app = tovi._register_app("soak_app", domain_id=args.domain)
    names = ["arms", "cameras", "interactions", "lidar", "motion", "navigation", "sensors"]
    ctl = {name: app._enable_controller(name) for name in names}
    try:
        ctl["communication"] = app._enable_controller("communication")
    except tovi.ToviException:
        pass  # not in this build
    frames = Frames()
    ctl["cameras"].create_frame_listener("head", frames, True)
    ctl["cameras"].enable_camera("head")
    listeners = {"threshold": Counter(), "boolean": Counter(), "obstacle": Counter()}
    ctl["sensors"].create_threshold_listener("warm", listeners["threshold"], ["temperature"],
                                             lower_bound=0.0, higher_bound=22.0)
    ctl["sensors"].create_boolean_listener("line", listeners["boolean"], ["line_sensor/left"])
    ctl["lidar"].create_obstacle_listener("ahead", listeners["obstacle"], -0.3, 0.3, 0.0, 1.0)
    nav = Goals(lambda xy, cb: ctl["navigation"].navigate_to_coordinate(*xy, callback=cb),
                [(1.0, 0.0), (0.0, 0.0)])
    arms = Goals(lambda pos, cb: ctl["arms"].set_joints_position(
        "left_arm", {"shoulder": pos[0], "elbow": pos[1]}, callback=cb),
        [(0.5, 1.0), (0.0, 0.2)])
    controllers = list(ctl.values())

    samples = []  # (seconds, own RSS KiB, simulator RSS KiB)
    polls = 0
    longest_poll_gap = 0.0
    last_poll = time.monotonic()
    start = time.monotonic()
    next_sample = start
    next_led = start
    while True:
        now = time.monotonic()
        if now - start >= args.seconds:
            break
        longest_poll_gap = max(longest_poll_gap, now - last_poll)
        last_poll = now
        for c in controllers:
            c._check_fast_listeners()
            c._check_listeners()
        polls += 1
        nav.next()
        arms.next()
        if now >= next_led:
            ctl["interactions"].led_interaction("eyes", 1, 0.5)
            ctl["sensors"].get_all_sensors_values()
            ctl["lidar"].get_raw_data()
            ctl["arms"].get_joints_position()
            next_led = now + 1.0
        if now >= next_sample:
            sim.forget_events()
            gc.collect()
            samples.append((round(now - start, 1), rss_kib(), rss_kib(sim.proc.pid)))
            next_sample = now + sample_every
        time.sleep(0.001)

    # Stop the camera, then let what is in flight arrive.
    sim.command("cameras off head")
    settle = time.monotonic() + 1.0
    while time.monotonic() < settle:
        ctl["cameras"]._check_fast_listeners()
        time.sleep(0.001)
    samples.append((round(time.monotonic() - start, 1), rss_kib(), rss_kib(sim.proc.pid)))
    status = sim.status()
    camera = status["modules"]["cameras"]["cameras"]["head"]
    lidar = status["modules"].get("lidar", {})
    elapsed = time.monotonic() - start
    del ctl, controllers, app
    gc.collect()

    warm = [s for s in samples if s[0] >= warm_up]
    results = {
        "seconds": round(elapsed, 1), "polls": polls, "polls_per_s": round(polls / elapsed),
        "frames": {"written": camera["written"], "skipped": camera["skipped"],
                   "delivered": frames.calls, "superseded": frames.superseded,
                   "after_the_last": camera["written"] - frames.last,
                   "out_of_order": frames.out_of_order, "unnumbered": frames.unnumbered,
                   "mib": round(frames.bytes / 2**20, 1)},
        "longest_poll_gap_ms": round(1000 * longest_poll_gap, 1),
        "scans_written": lidar.get("scans_written"),
        "listener_calls": {k: v.calls for k, v in listeners.items()},
        "navigation_goals": {"sent": nav.sent, "reached": nav.reached, "failed": nav.failed},
        "arm_goals": {"sent": arms.sent, "reached": arms.reached, "failed": arms.failed},
        "rss_samples": samples, "warm_up_s": warm_up,
    }
    failures = []
    f = results["frames"]
    if (f["delivered"] + f["superseded"] != f["written"] or f["after_the_last"]
            or f["out_of_order"] or f["unnumbered"]):
        failures.append("frames not accounted for: %s" % f)
    if len(warm) >= 2:
        # Medians of the first and last few samples after the warm-up.
        k = max(1, min(3, len(warm) // 4))
        first = statistics.median(s[1] for s in warm[:k])
        last = statistics.median(s[1] for s in warm[-k:])
        growth = 100.0 * (last - first) / first
        sim_first = statistics.median(s[2] for s in warm[:k])
        sim_last = statistics.median(s[2] for s in warm[-k:])
        results["rss_growth_pct"] = round(growth, 2)
        results["rss_kib"] = {"warm": first, "last": last}
        results["simulator_rss_growth_pct"] = round(100.0 * (sim_last - sim_first) / sim_first, 2)
        if growth > args.rss_limit:
            failures.append("resident memory grew by %.1f %% after the warm-up (limit %.1f %%)"
                            % (growth, args.rss_limit))
    for name, goals in (("navigation", nav), ("arm", arms)):
        if goals.sent > 1 and goals.reached == 0:
            failures.append("no %s goal was reached" % name)
    results["failures"] = failures
    return results


def report(r, args):
    f = r["frames"]
    print("soak: %.0f s, %d polls (%d per second)" % (r["seconds"], r["polls"], r["polls_per_s"]))
    print("frames (%g fps): %d written by the simulator = %d delivered to the listener "
          "(%.1f MiB) + %d superseded by a newer frame before a poll took them; %d after the "
          "last delivered, %d out of order, %d without a number; %d skipped without a reader"
          % (args.fps, f["written"], f["delivered"], f["mib"], f["superseded"],
             f["after_the_last"], f["out_of_order"], f["unnumbered"], f["skipped"]))
    print("longest gap between two polls: %.1f ms" % r["longest_poll_gap_ms"])
    print("scans written: %s; listener calls: %s" % (r["scans_written"], r["listener_calls"]))
    print("navigation goals: %s; arm goals: %s" % (r["navigation_goals"], r["arm_goals"]))
    print("resident memory (s, soak KiB, simulator KiB):")
    for s in r["rss_samples"]:
        print("  %7.1f %9d %9d" % s)
    if "rss_growth_pct" in r:
        print("growth after the %.0f s warm-up: soak %+.2f %% (%d -> %d KiB), simulator %+.2f %%"
              % (r["warm_up_s"], r["rss_growth_pct"], r["rss_kib"]["warm"], r["rss_kib"]["last"],
                 r["simulator_rss_growth_pct"]))
    for failure in r["failures"]:
        print("FAILED: " + failure)
    if not r["failures"]:
        print("soak: passed")


if __name__ == "__main__":
    main()
