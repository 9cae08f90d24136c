"""Goal callbacks that start the next goal, as a patrol does, for navigation
and both planners of the arms; and a final status repeated while a callback
runs."""
import time

import pytest

from app_support import app_fixture, collect_garbage, enable_arms, enable_controller  # noqa: F401
from simulator import wait_until

app = app_fixture("chain_app")

# Four waypoints, each a short way from the one before.
WAYPOINTS = {
    "navigation": [(0.2, 0.0), (0.2, 0.2), (0.0, 0.2), (0.0, 0.0)],
    "joints": [{"elbow": 0.2}, {"elbow": 0.4}, {"elbow": 0.2}, {"elbow": 0.0}],
    "pose": [(0.1 * i, 0.0, 0.5) for i in range(4)],
}


# The simulator's commands that script each planner.
COMMANDS = {
    "navigation": {"delay": "nav_delay %d", "hold": "nav_hold on", "force": "nav_status %d"},
    "joints": {"delay": "arms delay joints %d", "hold": "arms hold joints",
               "force": "arms status joints %d"},
    "pose": {"delay": "arms delay pose %d", "hold": "arms hold pose",
             "force": "arms status pose %d"},
}


class Planner:
    """One goal planner of a controller, as a patrol uses it."""

    def __init__(self, app, sim, name):
        self.sim = sim
        self.name = name
        if name == "navigation":
            self.ctrl = enable_controller(app, "navigation")
            wait_until(lambda: sim.status()["modules"]["navigation"]["readers"] >= 1)
        else:
            self.ctrl = enable_arms(app)

    def goal(self, i, callback):
        waypoint = WAYPOINTS[self.name][i]
        if self.name == "navigation":
            self.ctrl.navigate_to_coordinate(*waypoint, callback=callback)
        elif self.name == "joints":
            self.ctrl.set_joints_position("left_arm", waypoint, callback=callback)
        else:
            self.ctrl.set_pose("left_arm", waypoint, (0, 0, 0), callback=callback)

    def delay_first_status(self, ms):
        self.sim.command(COMMANDS[self.name]["delay"] % ms)

    def hold(self):
        """Only forced statuses reach the controller from now on."""
        self.sim.command(COMMANDS[self.name]["hold"])

    def force(self, byte):
        self.sim.command(COMMANDS[self.name]["force"] % byte)

    def busy(self):
        return self.ctrl.is_navigating() if self.name == "navigation" else self.ctrl.is_moving()

    def force_and_wait(self, byte):
        """Forces a status and waits until the controller holds it (seen through
        the busy flag, so `byte` must change it)."""
        self.force(byte)
        wait_until(lambda: self.busy() is (byte == 2))


def poll_until(ctrl, done, timeout):
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        ctrl._check_listeners()
        time.sleep(0.005)
    for _ in range(3):
        ctrl._check_listeners()


@pytest.mark.parametrize("delay_ms", [0, 300], ids=["prompt", "first_status_late"])
@pytest.mark.parametrize("planner", ["navigation", "joints", "pose"])
def test_a_patrol_from_inside_the_callbacks(app, robot_bridge, planner, delay_ms):
    p = Planner(app, robot_bridge, planner)
    # With the delay, each goal's callback returns long before the bridge says
    # anything about the next goal.
    p.delay_first_status(delay_ms)
    fired = []

    def leg(i):
        def reached(ok):
            fired.append((i, ok))
            if i + 1 < len(WAYPOINTS[planner]):
                p.goal(i + 1, leg(i + 1))
        return reached

    p.goal(0, leg(0))
    poll_until(p.ctrl, lambda: len(fired) == 4, timeout=15)
    assert fired == [(i, True) for i in range(4)]


@pytest.mark.parametrize("planner", ["navigation", "joints", "pose"])
def test_a_final_status_repeated_during_the_callback_does_not_fire_it_again(
        app, robot_bridge, planner):
    p = Planner(app, robot_bridge, planner)
    p.hold()
    fired = []

    def reached(ok):
        fired.append(ok)
        # The bridge repeats the goal's end while the callback runs (the same
        # byte: nothing shows when it has arrived).
        p.force(1)
        time.sleep(0.2)

    p.goal(0, reached)
    p.force_and_wait(2)
    p.force_and_wait(1)
    for _ in range(5):
        p.ctrl._check_listeners()
    assert fired == [False]


@pytest.mark.parametrize("planner, statuses", [
    ("navigation", [2]),
    ("joints", [2, 0]),  # no joint to move: done at the next step
    ("pose", [2, 0]),    # reached 300 ms after the goal
])
def test_the_simulator_holds_back_a_goals_first_status(app, robot_bridge, planner, statuses):
    p = Planner(app, robot_bridge, planner)
    sim = robot_bridge
    sim.clock("pause")
    p.delay_first_status(300)
    goal = {"navigation": lambda: p.ctrl.navigate_to_coordinate(1, 0),
            "joints": lambda: p.ctrl.set_joints_position("left_arm", {}),
            "pose": lambda: p.ctrl.set_pose("left_arm", (0, 0, 0), (0, 0, 0))}[planner]
    kind = "nav_status" if planner == "navigation" else "arm_status"
    mine = {} if planner == "navigation" else {"planner": planner}
    mark = sim.mark()
    goal()
    sim.wait_for("nav_goal" if planner == "navigation" else "arm_%s_goal" % planner, since=mark)
    sim.clock("step", 299)
    assert sim.events(kind, since=mark, **mine) == []
    sim.clock("step", 1)
    assert [e["status"] for e in sim.events(kind, since=mark, **mine)] == statuses
