#!/usr/bin/python3
"""Drives the robot along a small square, the way an application does it.

Registers as an application, enables the motion controller, sends velocity
commands for four straight sides and four quarter turns, stops the robot and
drops its handle, which deregisters it. Prints each step; exits with status 1
as soon as a step fails.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \
        examples/drive_square.py --domain 0

Needs a robot bridge in the domain (scripts/demo.sh starts the simulator).
"""
import math
import time

import tovi
from example_steps import StepFailed, argument_parser, enable, run, step


def parse_args():
    parser = argument_parser(__doc__, "square_demo")
    parser.add_argument("--speed", type=float, default=0.25, help="forward speed, m/s")
    parser.add_argument("--side-seconds", type=float, default=1.0,
                        help="time spent on each side, and on each quarter turn")
    parser.add_argument("--rate", type=float, default=5.0, help="commands per second")
    return parser.parse_args()


def drive(app, motion, x, w, seconds, rate):
    """Repeats one command at `rate` for `seconds`, polling the controller as a
    framework's loop does."""
    period = 1.0 / rate
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not app._check_bridge_connection():
            raise StepFailed("lost the robot bridge")
        motion.set_velocities(x=x, w=w, time=period)
        motion._check_listeners()
        time.sleep(period)


def main():
    args = parse_args()
    turn_rate = (math.pi / 2) / args.side_seconds
    app = step("register '%s' in domain %d" % (args.app_id, args.domain),
               lambda: tovi._register_app(args.app_id, domain_id=args.domain))
    motion = enable(app, "motion")
    for side in range(1, 5):
        step("side %d: %.2f m/s for %.1f s" % (side, args.speed, args.side_seconds),
             lambda: drive(app, motion, args.speed, 0.0, args.side_seconds, args.rate))
        step("turn %d: %.2f rad/s for %.1f s" % (side, turn_rate, args.side_seconds),
             lambda: drive(app, motion, 0.0, turn_rate, args.side_seconds, args.rate))
    step("stop", motion.stop_motion)
    # The handle and the controller go with their last references: the
    # controller sends one more stop command, the handle deregisters.
    held = [app, motion]
    del app, motion
    step("drop the handle", held.clear)
    print("square done", flush=True)


if __name__ == "__main__":
    run(main)
