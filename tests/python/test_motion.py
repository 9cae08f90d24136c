"""The motion controller against the robot bridge simulator."""
import gc
import math

import pytest

import tovi
from app_support import (app_fixture, collect_garbage, enable_controller,  # noqa: F401
                         register_app)

DOC = "returnsame's docstring"
ZERO = {"linear": {"x": 0.0, "y": 0.0, "z": 0.0}, "angular": {"x": 0.0, "y": 0.0, "z": 0.0},
        "time": 0.0}


def command(x=0.0, y=0.0, w=0.0, time=0.0):
    """The Twist that a command with these values must produce."""
    return {"linear": {"x": x, "y": y, "z": 0.0}, "angular": {"x": 0.0, "y": 0.0, "z": w},
            "time": time}


app = app_fixture("motion_app")


@pytest.fixture
def motion(app):
    return enable_controller(app, "motion")


def test_surface(motion):
    assert DOC in tovi.MotionController.set_velocities.__doc__
    assert DOC in tovi.MotionController.stop_motion.__doc__
    assert DOC not in (tovi.MotionController._check_listeners.__doc__ or "")
    assert motion._check_listeners() is None
    assert motion._check_fast_listeners() is None
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.MotionController()
    assert not isinstance(motion, tovi.ToviApp)
    assert tovi.MotionController.__bases__ == (tovi.MotionController.__base__,)
    assert tovi.MotionController.__base__.__name__ == "instance"  # no Python base of our own


# (args, kwargs) of each call in turn, and the command it must produce.
SEQUENCE = [
    ((), {}, command()),
    ((1.0,), {}, command(x=1.0)),
    ((), {"y": 0.5}, command(y=0.5)),           # nothing carries over from the last command
    ((1, 2, 3, 4), {}, command(1.0, 2.0, 3.0, 4.0)),  # integers convert
    ((1, 2, 3), {}, command(1.0, 2.0, 3.0)),
    ((True, False), {"time": 2}, command(x=1.0, time=2.0)),
    ((), {"w": -0.75, "x": -0.25}, command(x=-0.25, w=-0.75)),
    ((1e300, -1e300, 5e-324, -0.0), {}, command(1e300, -1e300, 5e-324, -0.0)),
    ((2**60,), {}, command(x=float(2**60))),
]


def test_commands_received(motion, robot_bridge):
    mark = robot_bridge.mark()
    for args, kwargs, _ in SEQUENCE:
        assert motion.set_velocities(*args, **kwargs) is None
    assert motion.stop_motion() is None
    received = [e["sample"] for e in
                robot_bridge.wait_for_count(len(SEQUENCE) + 1, "cmd_vel", since=mark)]
    assert received == [expected for _, _, expected in SEQUENCE] + [ZERO]


@pytest.mark.parametrize("args, kwargs, error", [
    (("1",), {}, TypeError),
    ((None,), {}, TypeError),
    ((1, 2, 3, 4, 5), {}, TypeError),
    ((), {"z": 1.0}, TypeError),
    ((10**400,), {}, OverflowError),
])
def test_arguments_that_do_not_convert_publish_nothing(motion, robot_bridge, args, kwargs, error):
    mark = robot_bridge.mark()
    with pytest.raises(error):
        motion.set_velocities(*args, **kwargs)
    motion.set_velocities(x=0.125)
    (sample,) = [e["sample"] for e in robot_bridge.wait_for_count(1, "cmd_vel", since=mark)]
    assert sample == command(x=0.125)


def test_destroying_the_controller_stops_the_robot(robot_bridge, domain_id):
    app = register_app("motion_app", domain_id)
    motion = enable_controller(app, "motion")
    motion.set_velocities(0.5, 0.0, 0.25, 1.0)
    robot_bridge.wait_for("cmd_vel")

    # The handle's shut-down leaves a controller that Python holds working.
    mark = robot_bridge.mark()
    del app
    gc.collect()
    robot_bridge.wait_for("request", since=mark,
                          predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    motion.set_velocities(x=0.5)
    robot_bridge.wait_for("cmd_vel", since=mark, predicate=lambda e: e["sample"] == command(x=0.5))

    mark = robot_bridge.mark()
    del motion
    gc.collect()
    (stop,) = robot_bridge.wait_for_count(1, "cmd_vel", since=mark)
    assert stop["sample"] == ZERO
    robot_bridge.command("ping")
    assert len(robot_bridge.cmd_vels(since=mark)) == 1


def test_dropping_the_handle_destroys_an_unheld_controller(robot_bridge, domain_id):
    app = register_app("motion_app", domain_id)
    enable_controller(app, "motion").set_velocities(x=1.0)
    robot_bridge.wait_for("cmd_vel")
    mark = robot_bridge.mark()
    del app
    gc.collect()
    (stop,) = robot_bridge.wait_for_count(1, "cmd_vel", since=mark)
    assert stop["sample"] == ZERO


def test_a_new_handle_gets_a_new_motion_controller(robot_bridge, domain_id):
    for round_ in range(2):
        app = register_app("motion_app", domain_id)
        motion = enable_controller(app, "motion")
        mark = robot_bridge.mark()
        motion.set_velocities(x=float(round_))
        robot_bridge.wait_for("cmd_vel", since=mark,
                              predicate=lambda e: e["sample"] == command(x=float(round_)))
        del app, motion
        gc.collect()


def test_commands_without_a_reader_are_dropped(motion, robot_bridge):
    robot_bridge.stop()
    assert motion.set_velocities(1.0, 1.0, 1.0, 1.0) is None
    assert motion.stop_motion() is None


# -- the simulated base follows the commands ------------------------------------------
# Paused: the base moves only when a test steps the clock.
PAUSED = {"clock": {"factor": 0}, "world": {"obstacles": [[1.5, 0, 0.5]]}}
HALF_PI = math.pi / 2


def pose_after(sim, step_ms):
    sim.clock("step", step_ms)
    return sim.status()["robot"]["pose"]


def send(motion, sim, *args, **kwargs):
    """A command, once the simulator has it (the base takes it before any later command)."""
    mark = sim.mark()
    motion.set_velocities(*args, **kwargs)
    sim.wait_for("cmd_vel", since=mark)


def pose(x=0.0, y=0.0, theta=0.0):
    return pytest.approx({"x": x, "y": y, "theta": theta}, abs=1e-9)


# Commands in turn from the start pose, each with the pose half way through
# its time (down to a step of the base) and at its end; the pose holds after it.
STEP_MS = 20
DRIVES = [
    ((0.5, 0, 0, 1.0), pose(0.25), pose(0.5)),
    ((0, -0.25, 0, 2.0), pose(0.5, -0.25), pose(0.5, -0.5)),
    ((0, 0, HALF_PI, 1.0), pose(0.5, -0.5, HALF_PI / 2), pose(0.5, -0.5, HALF_PI)),
    ((-0.2, 0, 0, 1.0), pose(0.5, -0.6, HALF_PI), pose(0.5, -0.7, HALF_PI)),  # in its own frame
    ((0.3, 0, 0, 0.0), pose(0.5, -0.7, HALF_PI), pose(0.5, -0.7, HALF_PI)),  # no time: no move
    ((0.3, 0, 0, -1.0), pose(0.5, -0.7, HALF_PI), pose(0.5, -0.7, HALF_PI)),
    ((0, 0, 0, 5.0), pose(0.5, -0.7, HALF_PI), pose(0.5, -0.7, HALF_PI)),
    ((math.nan, 0, 0, 1.0), pose(0.5, -0.7, HALF_PI), pose(0.5, -0.7, HALF_PI)),
    ((0.1, 0, 0, math.inf), pose(0.5, -0.7, HALF_PI), pose(0.5, -0.7, HALF_PI)),
    # Six steps, then six and a last one of 10 ms that ends on time.
    ((0, 0.4, 0, 0.25), pose(0.452, -0.7, HALF_PI), pose(0.4, -0.7, HALF_PI)),
]


@pytest.mark.parametrize("robot_bridge_config", [PAUSED])
def test_the_base_drives_for_each_commands_time(motion, robot_bridge):
    sim = robot_bridge
    for args, half, end in DRIVES:
        mark = sim.mark()
        send(motion, sim, *args)
        duration_ms = round(max(args[3], 0) * 1000) if math.isfinite(args[3]) else 0
        half_ms = duration_ms // 2 // STEP_MS * STEP_MS
        assert pose_after(sim, half_ms) == half, args
        assert pose_after(sim, duration_ms - half_ms) == end, args
        assert pose_after(sim, 1000) == end, args
        assert sim.status()["robot"]["velocity"] == {"linear_x": 0, "linear_y": 0,
                                                     "angular_z": 0}, args
        ended = [e["base"] for e in sim.events("motion", since=mark)]
        finite = all(math.isfinite(v) for v in args)
        moves = finite and args[3] > 0 and any(args[:3])
        assert ended == (["done"] if moves else [] if finite else ["not finite"]), args
    done = sim.events("motion", base="done")[-1]
    assert done["pose"] == pose(0.4, -0.7, HALF_PI)


@pytest.mark.parametrize("robot_bridge_config", [PAUSED])
def test_the_latest_command_wins_and_a_stop_stops(motion, robot_bridge):
    sim = robot_bridge
    send(motion, sim, x=0.5, time=2)
    assert pose_after(sim, 500) == pose(0.25)
    send(motion, sim, y=0.5, time=1)
    assert sim.status()["modules"]["motion"]["command"] == {"remaining_ms": 1000,
                                                            "driving": True}
    assert pose_after(sim, 3000) == pose(0.25, 0.5)
    assert sim.status()["modules"]["motion"]["command"] is None

    mark = sim.mark()
    send(motion, sim, x=-0.5, time=10)
    assert pose_after(sim, 400) == pose(0.05, 0.5)
    motion.stop_motion()
    sim.wait_for("motion", since=mark, base="stop")
    assert pose_after(sim, 1000) == pose(0.05, 0.5)
    assert [e["base"] for e in sim.events("motion", since=mark)] == ["stop"]


@pytest.mark.parametrize("robot_bridge_config", [PAUSED])
def test_an_obstacle_stops_the_base(motion, robot_bridge):
    sim = robot_bridge
    send(motion, sim, x=1.0, time=3)
    stopped = pose_after(sim, 3000)
    # The obstacle's edge is at x 1.0; the base stops within one 20 ms step of it.
    assert 0.97 <= stopped["x"] <= 1.0 and stopped["y"] == 0
    assert sim.events("motion")[-1]["base"] == "blocked"
    assert sim.status()["robot"]["velocity"]["linear_x"] == 0
    # It may still drive away.
    send(motion, sim, x=-1.0, time=0.5)
    assert pose_after(sim, 500)["x"] == pytest.approx(stopped["x"] - 0.5)
