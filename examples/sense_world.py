#!/usr/bin/python3
"""Drives toward the far wall and stops when the lidar sees it close ahead.

Registers as an application and enables the lidar, the sensors, the cameras
and navigation. Sends the base toward a point near the east wall of its
world; an obstacle listener watches the beams straight ahead and cancels the
goal as soon as something is nearer than --stop-distance. Meanwhile a
threshold listener watches the front sonar: the first time it reads below
--sonar-below, the application saves what the head camera sees as an image
file. Prints each step and event; exits with status 1 and a "FAILED: ..." line
as soon as a step fails or nothing happens in time.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \
        examples/sense_world.py --domain 0 --snapshot /tmp/head.jpg

Needs a robot bridge in the domain (scripts/demo.sh starts the simulator).
"""
import argparse
import math
import os
import sys
import time

import cv2

import tovi

AHEAD_DEGREES = 10.0  # the beams that count as straight ahead


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app-id", default="sense_demo")
    parser.add_argument("--domain", type=int, default=int(os.environ.get("TOVI_DOMAIN", "0")),
                        help="DDS domain of the robot bridge (default: $TOVI_DOMAIN or 0)")
    parser.add_argument("--goal", type=float, nargs=2, default=(4.5, 0.0), metavar=("X", "Y"),
                        help="where to drive, in metres (default: 4.5 0, by the east wall)")
    parser.add_argument("--stop-distance", type=float, default=1.0,
                        help="stop when something is this near ahead, in metres")
    parser.add_argument("--sonar-below", type=float, default=1.25,
                        help="take a snapshot when the front sonar reads less, in metres")
    parser.add_argument("--camera", default="head")
    parser.add_argument("--snapshot", default="sense_world.jpg",
                        help="image file for the camera's snapshot")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for both events")
    return parser.parse_args()


class StepFailed(Exception):
    pass


def attempt(name, action):
    try:
        return action()
    except (tovi.ToviException, RuntimeError, TypeError, KeyError, cv2.error) as error:
        raise StepFailed("%s: %s: %s" % (name, type(error).__name__, error)) from error


def step(name, action):
    print("- %s" % name, flush=True)
    return attempt(name, action)


def enable(app, name):
    controller = step("enable %s" % name, lambda: app._enable_controller(name))
    if controller is None:
        raise StepFailed("enable %s: the controller was already enabled" % name)
    return controller


def save_snapshot(cameras, camera, path):
    """The camera's latest frame, decoded, written as an image file."""
    frame = cameras.take_snapshot(camera)
    if not cv2.imwrite(path, frame):
        raise RuntimeError("could not write '%s'" % path)
    return frame


def nearest_ahead(lidar, degrees):
    """The shortest range of the latest scan within `degrees` of straight ahead."""
    info = lidar.get_laser_info(True)
    ranges = lidar.get_raw_data()
    ahead = [r for i, r in enumerate(ranges)
             if abs(info["angle_min"] + i * info["angle_increment"]) <= degrees]
    return min(ahead, default=math.inf)


def main():
    args = parse_args()
    app = step("register '%s' in domain %d" % (args.app_id, args.domain),
               lambda: tovi._register_app(args.app_id, domain_id=args.domain))
    lidar = enable(app, "lidar")
    sensors = enable(app, "sensors")
    cameras = enable(app, "cameras")
    navigation = enable(app, "navigation")
    step("enable camera '%s'" % args.camera, lambda: cameras.enable_camera(args.camera))

    # Listeners only note what happened; the loop below acts on it.
    seen = {"obstacle": False, "sonar": False}

    def obstacle_ahead():
        seen["obstacle"] = True

    def sonar_near():
        seen["sonar"] = True

    step("listen for an obstacle within %.2f m ahead" % args.stop_distance,
         lambda: lidar.create_obstacle_listener("ahead", obstacle_ahead,
                                                -AHEAD_DEGREES, AHEAD_DEGREES,
                                                higher_distance=args.stop_distance,
                                                degrees=True))
    step("listen for the front sonar below %.2f m" % args.sonar_below,
         lambda: sensors.create_threshold_listener("sonar", sonar_near, ["sonar/front"],
                                                   lower_bound=0.0,
                                                   higher_bound=args.sonar_below))
    x, y = args.goal
    step("navigate to (%.2f, %.2f)" % (x, y), lambda: navigation.navigate_to_coordinate(x, y))

    stopped = snapped = False
    deadline = time.monotonic() + args.timeout
    while not (stopped and snapped):
        if time.monotonic() > deadline:
            missing = [what for what, done in (("an obstacle ahead", stopped),
                                               ("the sonar threshold", snapped)) if not done]
            raise StepFailed("nothing seen of %s within %.0f s" % (" or ".join(missing),
                                                                   args.timeout))
        if not app._check_bridge_connection():
            raise StepFailed("lost the robot bridge")
        attempt("poll the listeners", lambda: (lidar._check_listeners(),
                                               sensors._check_listeners()))
        if seen["obstacle"] and not stopped:
            distance = attempt("read the scan", lambda: nearest_ahead(lidar, AHEAD_DEGREES))
            print("obstacle ahead at %.2f m: stopping" % distance, flush=True)
            if navigation.is_navigating():
                step("cancel the navigation goal", navigation.cancel_goal)
            stopped = True
        if seen["sonar"] and not snapped:
            reading = attempt("read the front sonar",
                              lambda: sensors.get_sensor_value("sonar/front"))
            print("front sonar reads %.2f m: taking a snapshot" % reading, flush=True)
            frame = step("save the %s camera's view to %s" % (args.camera, args.snapshot),
                         lambda: save_snapshot(cameras, args.camera, args.snapshot))
            print("snapshot saved: %dx%d pixels" % (frame.shape[1], frame.shape[0]), flush=True)
            snapped = True
        time.sleep(0.05)
    step("disable camera '%s'" % args.camera, lambda: cameras.disable_camera(args.camera))
    # The handle and the controllers go with their last references: the
    # handle deregisters.
    held = [app, lidar, sensors, cameras, navigation]
    del app, lidar, sensors, cameras, navigation
    step("drop the handle", held.clear)
    print("sense world done", flush=True)


if __name__ == "__main__":
    try:
        main()
    except StepFailed as failure:
        print("FAILED: %s" % failure, file=sys.stderr, flush=True)
        sys.exit(1)
