#!/usr/bin/python3
"""Drives the robot to a goal, moves an arm and plays an LED interaction.

Registers as an application, enables the navigation, arms and interactions
controllers, sends a navigation goal with a callback and polls the controller
until the callback has said whether the goal was reached, moves one joint of
an arm to an angle in degrees and waits for the arm's callback in the same
way, plays an LED interaction and drops its handle, which deregisters it.
Prints each step; exits with status 1 as soon as a step fails.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \\
        examples/move_robot.py --domain 0

Needs a robot bridge in the domain (scripts/demo.sh starts the simulator).
"""
import time

import tovi
from example_steps import StepFailed, argument_parser, enable, run, step


def parse_args():
    parser = argument_parser(__doc__, "move_demo")
    parser.add_argument("--goal", type=float, nargs=3, default=[0.5, 0.0, 90.0],
                        metavar=("X", "Y", "ANGLE"),
                        help="navigation goal: metres and degrees (default: 0.5 0 90)")
    parser.add_argument("--arm", default="left_arm")
    parser.add_argument("--joint", default="elbow", help="a revolute joint of the arm")
    # The controller checks a goal as it is passed against the joint's limits,
    # which the robot gives in radians: keep a goal in degrees within them.
    parser.add_argument("--angle", type=float, default=1.5,
                        help="the joint's goal in degrees, within its limits (default: 1.5)")
    parser.add_argument("--led-group", default="eyes", help="the LED interaction to play...")
    parser.add_argument("--led-id", type=int, default=1, help="...its id in the group...")
    parser.add_argument("--led-seconds", type=float, default=1.0, help="...and how long")
    parser.add_argument("--timeout", type=float, default=20.0,
                        help="seconds to wait for each goal's callback")
    return parser.parse_args()


class GoalResult:
    """A goal callback: keeps what the controller reports."""

    def __init__(self):
        self.succeeded = None

    def __call__(self, succeeded):
        self.succeeded = succeeded


def wait_for_goal(app, controller, taken, result, what, timeout):
    """Waits until the robot has taken the goal (`taken`: a final status left
    from an earlier goal, even another application's, would otherwise fire the
    new callback at the first poll), then polls the controller, as a
    framework's loop does, until the goal's callback has fired."""
    end = time.monotonic() + timeout
    # A goal that ends at once may be over before it is seen taken.
    seen_by = time.monotonic() + min(timeout, 2.0)
    while not taken() and time.monotonic() < seen_by:
        time.sleep(0.002)
    while result.succeeded is None:
        if time.monotonic() > end:
            raise StepFailed("%s: no goal callback within %.0f s" % (what, timeout))
        if not app._check_bridge_connection():
            raise StepFailed("%s: lost the robot bridge" % what)
        controller._check_listeners()
        time.sleep(0.02)
    if not result.succeeded:
        raise StepFailed("%s: the robot reports that the goal failed" % what)


def joints_text(positions):
    return ", ".join("%s %.2f" % item for item in sorted(positions.items()))


def main():
    args = parse_args()
    x, y, angle = args.goal

    app = step("register '%s' in domain %d" % (args.app_id, args.domain),
               lambda: tovi._register_app(args.app_id, domain_id=args.domain))
    nav = enable(app, "navigation")
    arms = enable(app, "arms")
    leds = enable(app, "interactions")

    what = "drive to (%.2f, %.2f) facing %.0f degrees" % (x, y, angle)
    reached = GoalResult()
    step(what, lambda: nav.navigate_to_coordinate(x, y, angle, True, reached))
    step("wait for the navigation goal",
         lambda: wait_for_goal(app, nav, nav.is_navigating, reached, what, args.timeout))
    print("  goal reached", flush=True)

    before = step("read %s's joints" % args.arm,
                  lambda: arms.get_joints_position(True)[args.arm])
    print("  %s (degrees): %s" % (args.arm, joints_text(before)), flush=True)
    what = "move %s's %s to %.1f degrees" % (args.arm, args.joint, args.angle)
    moved = GoalResult()
    step(what, lambda: arms.set_joints_position(args.arm, {args.joint: args.angle}, True, moved))
    step("wait for the arm",
         lambda: wait_for_goal(app, arms, arms.is_moving, moved, what, args.timeout))
    # The positions that the bridge published last, which may trail the goal's end a little.
    after = arms.get_joints_position(True)[args.arm]
    print("  arm moved: %s (degrees): %s" % (args.arm, joints_text(after)), flush=True)

    step("play LED interaction %d of '%s' for %.1f s" % (args.led_id, args.led_group,
                                                         args.led_seconds),
         lambda: leds.led_interaction(args.led_group, args.led_id, args.led_seconds))

    # The handle and the controllers go with their last references: the
    # handle deregisters.
    held = [app, nav, arms, leds]
    del app, nav, arms, leds
    step("drop the handle", held.clear)
    print("move done", flush=True)


if __name__ == "__main__":
    run(main)
