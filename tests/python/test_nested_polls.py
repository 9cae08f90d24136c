"""One event, one call: a callable that polls its controller again from
inside itself does not get the same event a second time."""
import json

import pytest

from app_support import (app_fixture, collect_garbage, enable_arms, enable_controller,  # noqa: F401
                         wall_clock)
from simulator import wait_until

app = app_fixture("nested_app")


@pytest.fixture
def robot_bridge_config():
    # Tests publish the scans; the readings stand still.
    return {"clock": {"factor": 0},
            "robot": {"lidar": {"rate_hz": 0},
                      "sensors": {"period_ms": 100,
                                  "document": {"temperature": 21.5, "line": {"left": True}}}}}


OBSTACLE = {"angle_min": -1.0, "angle_max": 1.0, "angle_increment": 0.25,
            "ranges": ["inf"] * 4 + [1.0] + ["inf"] * 4}


def lidar(app, sim, callback):
    seq = sim.send("publish LaserScanTopic LaserScan %s" % json.dumps(OBSTACLE))
    ctrl = enable_controller(app, "lidar")
    sim.answer(seq)
    ctrl.create_obstacle_listener("front", callback(0), -0.1, 0.1, higher_distance=2.0)
    return ctrl


def threshold(app, sim, callback):
    ctrl = enable_controller(app, "sensors")
    ctrl.create_threshold_listener("warm", callback(0), ["temperature"], lower_bound=0.0)
    return ctrl


def boolean(app, sim, callback):
    ctrl = enable_controller(app, "sensors")
    ctrl.create_boolean_listener("left", callback(0), ["line/left"])
    return ctrl


def navigation(app, sim, callback):
    ctrl = enable_controller(app, "navigation")
    wait_until(lambda: sim.status()["modules"]["navigation"]["readers"] >= 1)
    sim.command("nav_hold on")
    ctrl.navigate_to_coordinate(1, 1, callback=callback(1))
    sim.command("nav_status 1")
    wait_until(lambda: not ctrl.was_successful())
    return ctrl


def arms_planner(planner, goal):
    def setup(app, sim, callback):
        ctrl = enable_arms(app)
        sim.command("arms hold %s" % planner)
        goal(ctrl, callback(1))
        sim.command("arms status %s 2" % planner)
        wait_until(ctrl.is_moving)
        sim.command("arms status %s 1" % planner)
        wait_until(lambda: not ctrl.is_moving())
        return ctrl
    return setup


KINDS = {
    "lidar_obstacle": lidar,
    "sensors_threshold": threshold,
    "sensors_boolean": boolean,
    "navigation_goal": navigation,
    "arms_joints_goal": arms_planner(
        "joints", lambda a, cb: a.set_joints_position("left_arm", {}, callback=cb)),
    "arms_pose_goal": arms_planner(
        "pose", lambda a, cb: a.set_pose("left_arm", (0, 0, 0), (0, 0, 0), callback=cb)),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_nested_poll_does_not_deliver_the_event_again(app, robot_bridge, wall_clock, kind):
    calls = []
    holder = {}

    def callback(params):
        def on_event(*args):
            calls.append(args)
            if len(calls) == 1:
                holder["ctrl"]._check_listeners()
        # Listeners count the parameters of the code object.
        return (lambda: on_event()) if params == 0 else (lambda ok: on_event(ok))

    holder["ctrl"] = KINDS[kind](app, robot_bridge, callback)
    holder["ctrl"]._check_listeners()
    for _ in range(3):
        holder["ctrl"]._check_listeners()
    assert len(calls) == 1
