"""The navigation controller against the robot bridge simulator's mobile base."""
import gc
import math
import struct
import time

import pytest

import tovi
from app_support import (app_fixture, collect_garbage, enable_controller,  # noqa: F401
                         register_app, warnings_in)
from simulator import wait_until

DOC = "returnsame's docstring"
GOAL_TOPIC = "NavigationGoal"
SUCCESS, ERROR, NAVIGATING = 0, 1, 2
CANCEL = {"cancel": True, "x": 0.0, "y": 0.0, "angle": 0.0}


@pytest.fixture
def robot_bridge_config():
    # Paused: the base moves only when a test steps the clock.
    return {"clock": {"factor": 0},
            "world": {"obstacles": [[2, 2, 0.5]], "walls": [[-1, -3, 1, -3]]}}


app = app_fixture("nav_app")


def enable(app, sim):
    """The navigation controller, once the bridge's status writer has matched
    it: a status forced before would be lost."""
    nav = enable_controller(app, "navigation")
    wait_until(lambda: sim.status()["modules"]["navigation"]["readers"] >= 1)
    return nav


@pytest.fixture
def nav(app, robot_bridge):
    return enable(app, robot_bridge)


def f32(value):
    """The single-precision value that `value` travels as."""
    if math.isnan(value) or math.isinf(value):
        return value
    if abs(value) > 3.4028234663852886e38:
        return math.copysign(math.inf, value)
    return struct.unpack("f", struct.pack("f", value))[0]


def goal(x, y, angle=0.0):
    return {"cancel": False, "x": f32(x), "y": f32(y), "angle": f32(angle)}


def goals(sim, count, since):
    return [e["sample"] for e in sim.wait_for_count(count, "nav_goal", since=since)]


def force(sim, status):
    sim.command("nav_status %d" % status)


class Calls:
    """A goal callback that records its results."""

    def __init__(self, action=None):
        self.results = []
        self.action = action

    def __call__(self, succeeded):
        self.results.append(succeeded)
        if self.action:
            self.action(succeeded)


def test_surface_and_initial_state(nav):
    for name in ("navigate_to_coordinate", "cancel_goal", "is_navigating", "was_successful"):
        assert DOC in getattr(tovi.NavigationController, name).__doc__
    assert DOC not in (tovi.NavigationController._check_listeners.__doc__ or "")
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.NavigationController()
    assert nav.was_successful() is True
    assert nav.is_navigating() is False
    assert nav._check_listeners() is None
    assert nav._check_fast_listeners() is None


# (args, kwargs) of each goal in turn, and the sample the bridge must receive.
GOALS = [
    ((1, 2), {}, goal(1.0, 2.0)),
    ((0.1, -0.2, 90, True), {}, goal(0.1, -0.2, math.pi / 2)),
    ((0.5, 0.5), {"angle": 1.5}, goal(0.5, 0.5, 1.5)),
    ((True, False), {"angle": 180, "degrees": True}, goal(1.0, 0.0, math.pi)),
    ((), {"y": 3, "x": -1, "degrees": False, "angle": -45}, goal(-1.0, 3.0, -45.0)),
    ((1e300, -1e300, 5e-324), {}, goal(math.inf, -math.inf, 0.0)),
    ((float("nan"), 0, float("inf")), {"degrees": True}, goal(math.nan, 0.0, math.inf)),
    ((3.4028235e38, 0), {"callback": None}, goal(3.4028234663852886e38, 0.0)),
]


def same(sample, expected):
    """Equal fields; the simulator prints NaN and the infinities as text."""
    def value(v):
        return float(v) if isinstance(v, str) else v
    return all(value(sample[k]) == expected[k]
               or (math.isnan(value(sample[k])) and math.isnan(expected[k])) for k in expected)


def test_goals_as_the_bridge_receives_them(nav, robot_bridge):
    # While the bridge says nothing, every goal is accepted.
    robot_bridge.command("nav_hold on")
    mark = robot_bridge.mark()
    for args, kwargs, _ in GOALS:
        assert nav.navigate_to_coordinate(*args, **kwargs) is None
    received = goals(robot_bridge, len(GOALS), mark)
    for sample, (_, _, expected) in zip(received, GOALS):
        assert same(sample, expected), (sample, expected)
    assert nav.was_successful()


@pytest.mark.parametrize("args, kwargs, error", [
    ((1,), {}, TypeError),
    (("1", 2), {}, TypeError),
    ((1, None), {}, TypeError),
    ((1, 2, "0"), {}, TypeError),
    ((1, 2, 0, False, None, 6), {}, TypeError),
    ((1, 2), {"z": 1}, TypeError),
    ((10**400, 0), {}, OverflowError),
    ((1, 2), {"callback": 5}, tovi.ToviInvalidCallback),
    ((1, 2), {"callback": lambda: None}, tovi.ToviInvalidCallback),
    ((1, 2), {"callback": lambda a, b: None}, tovi.ToviInvalidCallback),
])
def test_bad_arguments_publish_nothing(nav, robot_bridge, args, kwargs, error):
    robot_bridge.command("nav_hold on")
    mark = robot_bridge.mark()
    with pytest.raises(error):
        nav.navigate_to_coordinate(*args, **kwargs)
    nav.navigate_to_coordinate(0.25, 0.5)
    assert goals(robot_bridge, 1, mark) == [goal(0.25, 0.5)]


def test_drive_to_a_goal_and_the_callback_fires_once(nav, robot_bridge):
    calls = Calls()
    nav.navigate_to_coordinate(1.0, 0.5, 90, True, calls)
    wait_until(nav.is_navigating)
    assert not nav.was_successful()
    with pytest.raises(tovi.ToviNavigationInProgress,
                       match="^Can not set a new goal when navigation in progress$"):
        nav.navigate_to_coordinate(0, 0)
    nav._check_listeners()
    assert calls.results == []

    robot_bridge.clock("step", 1000)  # half way
    pose = robot_bridge.status()["robot"]["pose"]
    assert 0.3 < pose["x"] < 0.7 and nav.is_navigating()
    robot_bridge.clock("step", 2000)
    wait_until(nav.was_successful)
    assert calls.results == []  # only a poll calls it
    nav._check_listeners()
    nav._check_listeners()
    assert calls.results == [True]
    pose = robot_bridge.status()["robot"]["pose"]
    assert pose == pytest.approx({"x": f32(1.0), "y": f32(0.5), "theta": f32(math.pi / 2)})
    statuses = [e["status"] for e in robot_bridge.events("nav_status")]
    assert statuses == [NAVIGATING, SUCCESS]


@pytest.mark.parametrize("x, y", [
    (6.0, 0.0),              # outside the world's bounds
    (2.2, 1.9),              # inside the obstacle
    (float("nan"), 0.0),
    (0.0, -4.0),             # behind the wall
])
def test_unreachable_goals_end_in_error(nav, robot_bridge, x, y):
    calls = Calls()
    nav.navigate_to_coordinate(x, y, callback=calls)
    wait_until(nav.is_navigating)
    robot_bridge.clock("step", 10000)
    wait_until(lambda: not nav.is_navigating())
    assert not nav.was_successful()
    nav._check_listeners()
    assert calls.results == [False]
    # Another goal is accepted at once.
    nav.navigate_to_coordinate(0.5, 0)
    wait_until(nav.is_navigating)


@pytest.mark.parametrize("status", [SUCCESS, ERROR, 3, 255])
def test_cancel_without_navigation_is_refused_and_sends_nothing(nav, robot_bridge, status):
    if status != SUCCESS:
        force(robot_bridge, status)
        wait_until(lambda: not nav.was_successful())
    mark = robot_bridge.mark()
    with pytest.raises(tovi.ToviNavigationNotInProgress,
                       match="^Can not cancel the goal because not navigation in progress$"):
        nav.cancel_goal()
    robot_bridge.command("ping")
    assert robot_bridge.events("nav_goal", since=mark) == []


def test_cancel_waits_for_the_error_and_the_callback_fires_false(nav, robot_bridge):
    calls = Calls()
    nav.navigate_to_coordinate(3, 0, callback=calls)
    wait_until(nav.is_navigating)
    robot_bridge.clock("step", 500)
    mark = robot_bridge.mark()
    assert nav.cancel_goal() is None
    assert not nav.is_navigating() and not nav.was_successful()
    assert goals(robot_bridge, 1, mark) == [CANCEL]
    assert robot_bridge.status()["robot"]["velocity"] == {"linear_x": 0, "linear_y": 0,
                                                           "angular_z": 0}
    nav._check_listeners()
    nav._check_listeners()
    assert calls.results == [False]


def test_cancel_times_out_with_the_arms_class(nav, robot_bridge):
    robot_bridge.command("nav_hold on")
    force(robot_bridge, NAVIGATING)
    wait_until(nav.is_navigating)
    mark = robot_bridge.mark()
    start = time.monotonic()
    with pytest.raises(tovi.ToviArmsNoJointData, match=r"^Timeout\. No joint data received\.$") as e:
        nav.cancel_goal()
    elapsed = time.monotonic() - start
    # Its waits (the acknowledgement, then the status: up to a second each),
    # three times over: more than a loaded machine adds, less than a wait
    # that does not end.
    assert 0.95 < elapsed < 3 * 2.0
    assert isinstance(e.value, tovi.ToviArmsException)
    assert not isinstance(e.value, tovi.ToviNavigationException)
    robot_bridge.command("ping")
    assert [e["sample"] for e in robot_bridge.events("nav_goal", since=mark)] == [CANCEL]
    assert nav.is_navigating()


@pytest.mark.parametrize("status, succeeded", [(SUCCESS, True), (ERROR, False), (3, False),
                                               (200, False)])
def test_every_final_status_fires_the_callback(nav, robot_bridge, status, succeeded):
    robot_bridge.command("nav_hold on")
    calls = Calls()
    nav.navigate_to_coordinate(1, 1, callback=calls)
    force(robot_bridge, NAVIGATING)
    wait_until(nav.is_navigating)
    nav._check_listeners()
    force(robot_bridge, status)
    wait_until(lambda: not nav.is_navigating())
    assert nav.was_successful() is succeeded
    nav._check_listeners()
    nav._check_listeners()
    assert calls.results == [succeeded]
    # Neither blocks a new goal.
    nav.navigate_to_coordinate(0, 0)


def test_a_goal_without_callback_keeps_the_earlier_one(nav, robot_bridge):
    robot_bridge.command("nav_hold on")
    calls = Calls()
    nav.navigate_to_coordinate(1, 1, callback=calls)
    nav.navigate_to_coordinate(2, 2)
    force(robot_bridge, ERROR)
    wait_until(lambda: not nav.was_successful())
    nav._check_listeners()
    assert calls.results == [False]


def test_a_stale_final_status_fires_a_newer_callback(nav, robot_bridge):
    robot_bridge.command("nav_hold on")
    force(robot_bridge, ERROR)  # arrives while no callback is stored: it stays marked
    wait_until(lambda: not nav.was_successful())
    nav._check_listeners()
    force(robot_bridge, SUCCESS)
    wait_until(nav.was_successful)
    calls = Calls()
    nav.navigate_to_coordinate(1, 1, callback=calls)
    nav._check_listeners()
    assert calls.results == [True]


def test_a_callback_that_raises_is_called_again(nav, robot_bridge):
    robot_bridge.command("nav_hold on")
    results = []

    def callback(succeeded):
        results.append(succeeded)
        if len(results) == 1:
            raise ValueError("first time")

    nav.navigate_to_coordinate(1, 1, callback=callback)
    force(robot_bridge, ERROR)
    wait_until(lambda: not nav.was_successful())
    with pytest.raises(ValueError, match="first time"):
        nav._check_listeners()
    nav._check_listeners()
    nav._check_listeners()
    assert results == [False, False]


def test_a_callback_that_sets_a_new_goal_keeps_its_new_callback(nav, robot_bridge):
    robot_bridge.command("nav_hold on")
    later = Calls()
    first = Calls(lambda _: nav.navigate_to_coordinate(2, 2, callback=later))
    mark = robot_bridge.mark()
    nav.navigate_to_coordinate(1, 1, callback=first)
    force(robot_bridge, ERROR)
    wait_until(lambda: not nav.was_successful())
    nav._check_listeners()
    assert first.results == [False]
    assert goals(robot_bridge, 2, mark) == [goal(1, 1), goal(2, 2)]
    force(robot_bridge, SUCCESS)
    wait_until(nav.was_successful)
    nav._check_listeners()
    nav._check_listeners()
    assert first.results == [False] and later.results == [True]


def test_the_callback_may_use_the_controller(nav, robot_bridge):
    seen = []
    calls = Calls(lambda _: seen.append((nav.is_navigating(), nav.was_successful())))
    nav.navigate_to_coordinate(0.2, 0, callback=calls)
    wait_until(nav.is_navigating)
    robot_bridge.clock("step", 1000)
    wait_until(nav.was_successful)
    nav._check_listeners()
    assert seen == [(False, True)]


def test_bad_samples_from_the_bridge(nav, robot_bridge, sim_probe):
    robot_bridge.command("nav_hold on")
    calls = Calls()
    nav.navigate_to_coordinate(1, 1, callback=calls)
    # Bytes that do not decode as a status are dropped; the controller goes
    # on. Each write is acknowledged: the controller's reader (reliable) has it.
    for payload in ("0001", "00010000", "0a0b0000ff"):
        assert sim_probe("raw", "NavigationStatus", "NavigationStatus", payload) == (
            0, [{"written": True}])
        assert nav.was_successful()
    nav._check_listeners()
    assert calls.results == []
    # A byte outside the enumeration is kept as it is.
    assert sim_probe("raw", "NavigationStatus", "NavigationStatus", "0001000005")[0] == 0
    wait_until(lambda: not nav.was_successful(), timeout=5)
    assert not nav.is_navigating()
    nav._check_listeners()
    assert calls.results == [False]


def test_shut_down_cancels_a_goal_in_progress(robot_bridge, domain_id):
    app = register_app("nav_app", domain_id)
    nav = enable(app, robot_bridge)
    nav.navigate_to_coordinate(3, 0)
    wait_until(nav.is_navigating)
    mark = robot_bridge.mark()
    del app, nav
    gc.collect()
    assert goals(robot_bridge, 1, mark) == [CANCEL]
    robot_bridge.wait_for("nav_status", since=mark, status=ERROR)
    robot_bridge.wait_for("request", since=mark,
                          predicate=lambda e: e["request"]["action"] == "DEREGISTER")


def test_shut_down_goes_on_when_the_cancel_times_out(robot_bridge, domain_id, capfd):
    app = register_app("nav_app", domain_id)
    nav = enable(app, robot_bridge)
    robot_bridge.command("nav_hold on")
    force(robot_bridge, NAVIGATING)
    wait_until(nav.is_navigating)
    mark = robot_bridge.mark()
    del app
    gc.collect()
    robot_bridge.wait_for("request", since=mark,
                          predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    assert [e["sample"] for e in robot_bridge.events("nav_goal", since=mark)] == [CANCEL]
    assert any("Navigation goal not cancelled" in w for w in warnings_in(capfd.readouterr().err))
    del nav


# -- goals and velocity commands share the base: the latest command wins ----------------

@pytest.mark.parametrize("command, end", [
    ({"y": 0.5, "time": 1}, {"x": 0.5, "y": 0.5}),
    ({}, {"x": 0.5, "y": 0.0}),  # a stop
], ids=["drive", "stop"])
def test_a_velocity_command_ends_a_goal_in_error(app, nav, robot_bridge, command, end):
    sim = robot_bridge
    motion = enable_controller(app, "motion")
    calls = Calls()
    nav.navigate_to_coordinate(3, 0, callback=calls)
    wait_until(nav.is_navigating)
    sim.clock("step", 1000)
    mark = sim.mark()
    motion.set_velocities(**command)
    sim.wait_for("cmd_vel", since=mark)
    sim.clock("step", 2000)
    wait_until(lambda: not nav.is_navigating())
    assert not nav.was_successful()
    nav._check_listeners()
    assert calls.results == [False]
    assert [e["goal"] for e in sim.events("nav", since=mark)] == ["superseded"]
    assert sim.status()["robot"]["pose"] == pytest.approx(dict(end, theta=0.0))


def test_a_goal_takes_the_base_from_a_velocity_command(app, nav, robot_bridge):
    sim = robot_bridge
    motion = enable_controller(app, "motion")
    motion.set_velocities(x=0.5, time=10)
    sim.wait_for("cmd_vel")
    sim.clock("step", 1000)
    mark = sim.mark()
    calls = Calls()
    nav.navigate_to_coordinate(0.5, 1.0, callback=calls)
    wait_until(nav.is_navigating)
    sim.clock("step", 3000)
    wait_until(nav.was_successful)
    nav._check_listeners()
    assert calls.results == [True]
    assert [e["base"] for e in sim.events("motion", since=mark)] == ["superseded"]
    assert sim.status()["robot"]["pose"] == pytest.approx({"x": 0.5, "y": 1.0, "theta": 0.0})
