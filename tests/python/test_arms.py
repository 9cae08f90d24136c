"""The arms controller against the robot bridge simulator."""
import collections
import json
import math
import time
import types

import pytest

import tovi
from app_support import AttemptTimer, app_fixture, collect_garbage, enable_controller  # noqa: F401
from simulator import wait_until

DOC = "returnsame's docstring"
ARMS = ["left_arm", "right_arm"]
JOINTS = ["elbow", "gripper", "shoulder"]  # the simulator names them in byte order
REVOLUTE = {"elbow", "shoulder"}


app = app_fixture("arms_app")


@pytest.fixture
def arms(app):
    controller = enable_controller(app, "arms")
    # The enabling returns with the first sample of any arm; the others follow.
    wait_until(lambda: len(controller.get_arms_list()) == len(ARMS))
    return controller


@pytest.fixture
def held(arms, robot_bridge):
    """The controller, with the simulator's planners held: only forced statuses reach it."""
    robot_bridge.command("arms hold joints")
    robot_bridge.command("arms hold pose")
    return arms


def settle():
    """Lets a sample that cannot be observed otherwise reach the controller."""
    time.sleep(0.15)


def still_positions(sim, arms):
    """Stops the simulator's positions and waits until none is on the way."""
    sim.command("arms positions stop")
    settle()
    arms.get_joints_position()


def send_positions(sim, arms, arm, names, goals):
    sim.command("arms sample " + json.dumps(
        {"arm_name": arm, "joints_names": names, "joints_goals": goals}))
    settle()


def force(sim, planner, byte):
    sim.command("arms status %s %d" % (planner, byte))


def goals(sim, kind, count, since):
    return [e["sample"] for e in sim.wait_for_count(count, kind, since=since)]


class Calls:
    def __init__(self):
        self.results = []

    def __call__(self, ok):
        self.results.append(ok)


def test_surface(arms):
    for name in ["get_joints_position", "get_arms_list", "get_joints_list",
                 "set_joints_position", "set_pose", "cancel_movement", "is_moving",
                 "was_successful"]:
        assert DOC in getattr(tovi.ArmsController, name).__doc__, name
    assert DOC not in (tovi.ArmsController._check_listeners.__doc__ or "")
    assert arms._check_listeners() is None and arms._check_fast_listeners() is None
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.ArmsController()
    assert arms.get_joints_position(degrees=True) is arms.get_joints_position(True)
    assert arms.get_joints_list(arm="left_arm") == JOINTS
    for call in [lambda: arms.get_joints_position(False, 1),
                 lambda: arms.set_joints_position("left_arm"),
                 lambda: arms.set_joints_position("left_arm", {}, False, None, 1),
                 lambda: arms.set_pose("left_arm", (0, 0, 0)),
                 lambda: arms.set_pose("left_arm", (0, 0, 0), (0, 0, 0), False, None, 1)]:
        with pytest.raises(TypeError):
            call()


def test_state_before_any_goal(arms):
    assert arms.is_moving() is False
    assert arms.was_successful() is True
    assert sorted(arms.get_arms_list()) == ARMS
    for arm in ARMS:
        assert arms.get_joints_list(arm) == JOINTS


def test_enabling_without_joint_positions_times_out_and_frees_its_topics(app, robot_bridge):
    robot_bridge.command("arms positions stop")
    attempt = AttemptTimer()
    with pytest.raises(tovi.ToviArmsNoJointData, match=r"^Timeout\. No joint data received\.$"):
        enable_controller(app, "arms", on_retry=attempt)
    # Its waits (the enabling reply, then the joint positions: a second each),
    # three times over: more than a loaded machine adds, less than a wait
    # that does not end.
    assert 0.9 < attempt.elapsed() < 3 * 2.0
    robot_bridge.command("arms positions start")
    # Nothing of the failed attempt holds the topic names.
    assert enable_controller(app, "arms").get_arms_list()


def test_dicts_are_the_controllers_own_and_change_in_place(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    radians = arms.get_joints_position()
    degrees = arms.get_joints_position(degrees=True)
    left, left_deg = radians["left_arm"], degrees["left_arm"]
    send_positions(robot_bridge, arms, "left_arm", ["shoulder", "gripper"], [math.pi / 2, 0.04])
    assert arms.get_joints_position() is radians
    assert arms.get_joints_position(True) is degrees
    assert radians["left_arm"] is left and degrees["left_arm"] is left_deg
    assert left["shoulder"] == math.pi / 2 and left_deg["shoulder"] == 90.0
    assert left["gripper"] == left_deg["gripper"] == 0.04  # not revolute: never converted
    # An entry the caller deletes comes back with the arm's next sample only.
    del left["gripper"]
    send_positions(robot_bridge, arms, "right_arm", ["elbow"], [1.0])
    assert "gripper" not in arms.get_joints_position()["left_arm"]
    send_positions(robot_bridge, arms, "left_arm", ["gripper"], [0.02])
    assert arms.get_joints_position()["left_arm"]["gripper"] == 0.02
    assert arms.get_joints_position()["left_arm"] is left


def test_new_arms_and_joints_are_added_never_removed(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    send_positions(robot_bridge, arms, "head", ["pan", "pan", "tilt"], [0.1, 0.2, 0.3])
    assert arms.get_arms_list() == ARMS + ["head"]
    # A name twice in one sample ends with its last position; an unknown joint is not revolute.
    assert arms.get_joints_position()["head"] == {"pan": 0.2, "tilt": 0.3}
    assert arms.get_joints_position(True)["head"] == {"pan": 0.2, "tilt": 0.3}
    send_positions(robot_bridge, arms, "head", ["roll"], [0.5])
    assert arms.get_joints_list("head") == ["pan", "tilt", "roll"]


def test_a_burst_of_samples_is_one_update(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    for i in range(20):
        robot_bridge.command("arms sample " + json.dumps(
            {"arm_name": "burst", "joints_names": ["j%d" % i], "joints_goals": [float(i)]}))
    settle()
    # Only the latest sample of the arm was turned into Python values.
    assert arms.get_joints_position()["burst"] == {"j19": 19.0}


def test_a_sample_with_fewer_positions_than_names(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    before = dict(arms.get_joints_position()["left_arm"])
    send_positions(robot_bridge, arms, "left_arm", ["elbow", "gripper", "shoulder"], [0.5])
    after = arms.get_joints_position()["left_arm"]
    assert after == dict(before, elbow=0.5)
    send_positions(robot_bridge, arms, "new_arm", ["a", "b"], [])
    assert arms.get_joints_position()["new_arm"] == {}
    send_positions(robot_bridge, arms, "left_arm", ["elbow"], ["nan"])
    assert math.isnan(arms.get_joints_position()["left_arm"]["elbow"])


# (positions, degrees, the goal's names and values as the simulator reports them)
JOINT_GOALS = [
    ({"shoulder": 0.5, "gripper": 0.04}, False, ["shoulder", "gripper"], [0.5, 0.04]),
    ({"shoulder": 1.5, "gripper": 0.04}, True, ["shoulder", "gripper"],
     [math.pi * 1.5 / 180.0, 0.04]),
    ({"elbow": 1}, False, ["elbow"], [1.0]),                                # an int is a double
    ({"elbow": True}, False, ["elbow"], [1.0]),
    ({"shoulder": -1.57, "elbow": 2.5}, False, ["shoulder", "elbow"], [-1.57, 2.5]),  # limits
    ({"shoulder": -1.57}, True, ["shoulder"], [math.pi * -1.57 / 180.0]),  # limits on the degrees
    ({}, False, [], []),
]


@pytest.mark.parametrize("positions, degrees, names, values", JOINT_GOALS)
def test_joint_goals_published(arms, robot_bridge, positions, degrees, names, values):
    mark = robot_bridge.mark()
    assert arms.set_joints_position("left_arm", positions, degrees) is None
    (sample,) = goals(robot_bridge, "arm_joints_goal", 1, mark)
    assert sample == {"arm_name": "left_arm", "joints_names": names, "joints_goals": values}


class Positions(dict):
    """An application's own kind of dict."""


def reordered():
    positions = collections.OrderedDict([("elbow", 1.0), ("shoulder", 0.5)])
    positions.move_to_end("elbow")
    return positions


@pytest.mark.parametrize("positions, names", [
    (reordered(), ["shoulder", "elbow"]),
    (Positions(elbow=1.0, shoulder=0.5), ["elbow", "shoulder"]),
], ids=["OrderedDict", "subclass"])
def test_a_dict_subclass_is_a_dict(arms, robot_bridge, positions, names):
    mark = robot_bridge.mark()
    arms.set_joints_position("left_arm", positions)
    (sample,) = goals(robot_bridge, "arm_joints_goal", 1, mark)
    assert sample["joints_names"] == names
    assert sample["joints_goals"] == [positions[n] for n in names]


def test_nan_goal_passes_the_limits(arms, robot_bridge):
    mark = robot_bridge.mark()
    arms.set_joints_position("left_arm", {"elbow": float("nan")})
    event = robot_bridge.wait_for("arm_joints_goal", since=mark)
    assert event["sample"]["joints_goals"] == ["nan"]
    assert "refused" in event  # the robot does not move to NaN


def test_pose_goals_published(arms, robot_bridge):
    mark = robot_bridge.mark()
    arms.set_pose("right_arm", (1, 2.5, -3), (90, 0, -180), degrees=True)
    arms.set_pose(arm="left_arm", position=(0.1, 0.2, 0.3), orientation=(0.5, 1, 1.5))
    samples = goals(robot_bridge, "arm_pose_goal", 2, mark)
    assert samples[0] == {"arm_name": "right_arm", "position": {"x": 1.0, "y": 2.5, "z": -3.0},
                          "orientation": {"x": math.pi * 90 / 180.0, "y": 0.0,
                                          "z": math.pi * -180 / 180.0}}
    assert samples[1] == {"arm_name": "left_arm", "position": {"x": 0.1, "y": 0.2, "z": 0.3},
                          "orientation": {"x": 0.5, "y": 1.0, "z": 1.5}}


NOT_ARM = (tovi.ToviArmsNotValidArmName, r"^Arm 'leg' not recognized\.$")
KEY = (tovi.ToviArmsJointsPosition, r"^ERROR: Keys of 'positions' dictionary must be strings$")
VALUE = (tovi.ToviArmsJointsPosition, r"^ERROR: Positions must be floats$")
NOT_JOINT = (tovi.ToviArmsNotValidArmName, r"^Joint 'wrist' not recognized for arm 'left_arm'\.$")
RANGE = (tovi.ToviArmsOutOfRange, r"^Joint 'shoulder' position out of range\.$")
SIZE = (tovi.ToviArmsInvalidPose, r"^'position' and 'orientation' tuples must have 3 elements\.$")
FLOATS = (tovi.ToviArmsInvalidPose, r"^'position' and 'orientation' must only include floats\.$")
TYPE = (TypeError, None)

REFUSALS = [
    (lambda a: a.get_joints_list("leg"), NOT_ARM),
    (lambda a: a.set_joints_position("leg", {}), NOT_ARM),
    (lambda a: a.set_pose("leg", (0, 0, 0), (0, 0, 0)), NOT_ARM),
    (lambda a: a.set_joints_position("left_arm", {1: 0.0}), KEY),
    (lambda a: a.set_joints_position("left_arm", {b"elbow": 0.0}), KEY),
    (lambda a: a.set_joints_position("left_arm", {"elbow": "1"}), VALUE),
    (lambda a: a.set_joints_position("left_arm", {"elbow": None}), VALUE),
    (lambda a: a.set_joints_position("left_arm", {"wrist": 0.0}), NOT_JOINT),
    (lambda a: a.set_joints_position("left_arm", {"shoulder": 1.5700001}), RANGE),
    (lambda a: a.set_joints_position("left_arm", {"shoulder": float("inf")}), RANGE),
    (lambda a: a.set_joints_position("left_arm", {"shoulder": float("-inf")}), RANGE),
    (lambda a: a.set_joints_position("left_arm", {"shoulder": 90.0}, True), RANGE),
    # The first offending item in the dict's order decides; nothing is published.
    (lambda a: a.set_joints_position("left_arm", {"elbow": 1.0, "shoulder": 2.0, 3: 0}), RANGE),
    (lambda a: a.set_joints_position("left_arm", {"elbow": 1.0, 3: 0, "shoulder": 2.0}), KEY),
    (lambda a: a.set_joints_position("left_arm", {"wrist": "x"}), VALUE),
    (lambda a: a.set_pose("left_arm", (0, 0), (0, 0, 0)), SIZE),
    (lambda a: a.set_pose("left_arm", (0, 0, 0), (0, 0, 0, 0)), SIZE),
    (lambda a: a.set_pose("left_arm", (0, "1", 0), (0, 0, 0)), FLOATS),
    (lambda a: a.set_pose("left_arm", (0, 0, 0), (0, 0, None)), FLOATS),
    (lambda a: a.set_pose("left_arm", [0, 0, 0], (0, 0, 0)), TYPE),
    (lambda a: a.set_joints_position("left_arm", [("elbow", 1.0)]), TYPE),
    (lambda a: a.set_joints_position("left_arm", types.MappingProxyType({"elbow": 1.0})), TYPE),
    (lambda a: a.set_joints_position(1, {}), TYPE),
    (lambda a: a.set_joints_position("left_arm", {}, "yes"), TYPE),
]


@pytest.mark.parametrize("call, expected", REFUSALS)
def test_refusals_publish_nothing(arms, robot_bridge, call, expected):
    mark = robot_bridge.mark()
    error, text = expected
    with pytest.raises(error, match=text):
        call(arms)
    arms.cancel_movement()  # a marker: everything before it has been received
    robot_bridge.wait_for("arm_cancel", since=mark)
    assert robot_bridge.events("arm_joints_goal", since=mark) == []
    assert robot_bridge.events("arm_pose_goal", since=mark) == []


def test_a_joint_the_document_does_not_describe(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    send_positions(robot_bridge, arms, "head", ["pan"], [0.25])
    # Both limits 0.0, never converted.
    assert arms.get_joints_position(True)["head"]["pan"] == 0.25
    with pytest.raises(tovi.ToviArmsOutOfRange, match="^Joint 'pan' position out of range.$"):
        arms.set_joints_position("head", {"pan": 0.001})
    mark = robot_bridge.mark()
    arms.set_joints_position("head", {"pan": 0}, degrees=True)
    assert goals(robot_bridge, "arm_joints_goal", 1, mark)[0]["joints_goals"] == [0.0]


@pytest.mark.parametrize("callback, text", [
    (1, "Provided callback is not callable."),
    (lambda: None, "Provided function callback should have 1 parameters"),
    (lambda a, b: None, "Provided function callback should have 1 parameters"),
])
def test_invalid_callbacks(arms, callback, text):
    with pytest.raises(tovi.ToviInvalidCallback, match="^%s$" % text):
        arms.set_joints_position("left_arm", {}, False, callback)
    with pytest.raises(tovi.ToviInvalidCallback, match="^%s$" % text):
        arms.set_pose("left_arm", (0, 0, 0), (0, 0, 0), callback=callback)


def poll_until_called(arms, calls, count=1, timeout=3.0):
    deadline = time.monotonic() + timeout
    while len(calls.results) < count:
        assert time.monotonic() < deadline, "callback not called"
        arms._check_listeners()
        time.sleep(0.005)
    for _ in range(3):
        arms._check_listeners()
    return calls.results


def test_joint_goal_moves_the_arm_and_calls_back_once(arms, robot_bridge):
    calls = Calls()
    arms.set_joints_position("left_arm", {"shoulder": 1.5, "elbow": 0.5}, degrees=True,
                             callback=calls)
    assert poll_until_called(arms, calls) == [True]
    assert not arms.is_moving() and arms.was_successful()
    wait_until(lambda: abs(arms.get_joints_position(True)["left_arm"]["shoulder"] - 1.5) < 1e-9)
    assert arms.get_joints_position(True)["left_arm"]["elbow"] == pytest.approx(0.5)


def test_pose_goal_calls_back_on_the_pose_planner(arms, robot_bridge):
    joint_calls, pose_calls = Calls(), Calls()
    arms.set_joints_position("left_arm", {}, callback=joint_calls)
    poll_until_called(arms, joint_calls)
    arms.set_pose("left_arm", (0.3, 0.0, 0.5), (0, 0, 0), callback=pose_calls)
    assert poll_until_called(arms, pose_calls) == [True]
    assert joint_calls.results == [True]


def test_cancel_ends_a_movement_with_error(arms, robot_bridge):
    calls = Calls()
    arms.set_joints_position("right_arm", {"elbow": 2.5}, callback=calls)
    wait_until(arms.is_moving)
    mark = robot_bridge.mark()
    arms.cancel_movement()
    robot_bridge.wait_for("arm_cancel", since=mark)
    assert poll_until_called(arms, calls) == [False]
    assert not arms.is_moving()
    assert arms.was_successful()  # the pose planner's last status is still success


def test_cancel_publishes_when_nothing_moves_and_changes_nothing(held, robot_bridge):
    calls = Calls()
    held.set_joints_position("left_arm", {}, callback=calls)
    mark = robot_bridge.mark()
    held.cancel_movement()
    robot_bridge.wait_for("arm_cancel", since=mark)
    for _ in range(3):
        held._check_listeners()
    assert calls.results == [] and not held.is_moving() and held.was_successful()


@pytest.mark.parametrize("byte, result", [(0, True), (1, False), (3, False), (255, False)])
def test_final_status_fires_once_at_the_next_poll(held, robot_bridge, byte, result):
    calls = Calls()
    held.set_joints_position("left_arm", {}, callback=calls)
    force(robot_bridge, "joints", 2)
    wait_until(held.is_moving)
    held._check_listeners()
    assert calls.results == []  # moving does not end a goal
    force(robot_bridge, "joints", byte)
    wait_until(lambda: not held.is_moving())
    held._check_listeners()
    assert calls.results == [result]
    for _ in range(3):
        held._check_listeners()
    assert calls.results == [result]
    # is_moving and was_successful look at the other planner for an unknown byte.
    assert held.was_successful() is True
    force(robot_bridge, "pose", 2)
    wait_until(held.is_moving)
    assert held.was_successful() is (byte == 0)


def test_a_goal_callback_fires_only_on_its_own_planner(held, robot_bridge):
    joint_calls, pose_calls = Calls(), Calls()
    held.set_pose("left_arm", (0, 0, 0), (0, 0, 0), callback=pose_calls)
    force(robot_bridge, "joints", 1)
    settle()
    held._check_listeners()
    assert pose_calls.results == []
    force(robot_bridge, "pose", 1)
    assert poll_until_called(held, pose_calls) == [False]
    held.set_joints_position("left_arm", {}, callback=joint_calls)
    # The joints status that arrived while no callback was stored still counts.
    held._check_listeners()
    assert joint_calls.results == [False]


def test_a_stale_status_fires_a_newer_callback(held, robot_bridge):
    force(robot_bridge, "joints", 0)
    settle()
    calls = Calls()
    held.set_joints_position("left_arm", {"elbow": 1.0}, callback=calls)
    held._check_listeners()  # before the bridge reported moving for this goal
    assert calls.results == [True]


def test_a_failed_goal_call_keeps_its_callback(held, robot_bridge):
    calls = Calls()
    with pytest.raises(tovi.ToviArmsOutOfRange):
        held.set_joints_position("left_arm", {"elbow": 9.0}, callback=calls)
    with pytest.raises(tovi.ToviArmsNotValidArmName):
        held.set_joints_position("leg", {}, callback=Calls())  # refused before storing
    force(robot_bridge, "joints", 1)
    assert poll_until_called(held, calls) == [False]


def test_a_callback_that_raises_is_called_again(held, robot_bridge):
    results = []

    def fails(ok):
        results.append(ok)
        if len(results) == 1:
            raise ValueError("boom")

    held.set_pose("left_arm", (0, 0, 0), (0, 0, 0), callback=fails)
    force(robot_bridge, "pose", 0)
    settle()
    with pytest.raises(ValueError, match="boom"):
        held._check_listeners()
    held._check_listeners()
    held._check_listeners()
    assert results == [True, True]


def test_a_callback_that_starts_a_new_goal_keeps_the_new_callback(held, robot_bridge):
    later = Calls()

    class Again(Calls):
        def __call__(self, ok):
            super().__call__(ok)
            held.set_joints_position("left_arm", {}, callback=later)

    first = Again()
    held.set_joints_position("left_arm", {}, callback=first)
    force(robot_bridge, "joints", 0)
    assert poll_until_called(held, first) == [True]
    force(robot_bridge, "joints", 1)
    settle()
    for _ in range(3):
        held._check_listeners()
    assert first.results == [True] and later.results == [False]


def test_simulator_refuses_goals_it_cannot_reach(arms, robot_bridge):
    calls = Calls()
    arms.set_pose("left_arm", (float("nan"), 0, 0), (0, 0, 0), callback=calls)
    assert poll_until_called(arms, calls) == [False]


def test_positions_stop_and_resume(arms, robot_bridge):
    still_positions(robot_bridge, arms)
    assert robot_bridge.status()["modules"]["arms"]["positions"] is False
    send_positions(robot_bridge, arms, "left_arm", ["elbow"], [2.0])
    settle()
    assert arms.get_joints_position()["left_arm"]["elbow"] == 2.0
    robot_bridge.command("arms positions start")
    wait_until(lambda: arms.get_joints_position()["left_arm"]["elbow"] != 2.0)


def extra_info(document):
    return {"enabling": {"extra_info": {"arms": document}}}


@pytest.mark.parametrize("robot_bridge_config", [
    extra_info({}),
    extra_info({"joints_info": None}),
    extra_info({"joints_info": {"left_arm": None}}),
    extra_info({"joints_info": {"left_arm": {"elbow": {"type": 1, "min": 0, "max": 2}}}}),
])
def test_documents_without_kinds_convert_nothing(app, robot_bridge_config):
    arms = enable_controller(app, "arms")
    assert arms.get_joints_position() == arms.get_joints_position(degrees=True)
    if "elbow" in json.dumps(robot_bridge_config):
        arms.set_joints_position("left_arm", {"elbow": 2})
    with pytest.raises(tovi.ToviArmsOutOfRange):
        arms.set_joints_position("left_arm", {"shoulder": 0.5})  # limits 0.0 and 0.0


@pytest.mark.parametrize("robot_bridge_config", [
    extra_info({"joints_info": {"left_arm": {"elbow": {"type": "revolute", "min": 0}}}}),
    extra_info({"joints_info": {"left_arm": {"elbow": {"min": "0", "max": 1}}}}),
    extra_info({"joints_info": []}),
    extra_info({"joints_info": {"left_arm": 3}}),
    extra_info({"joints_info": {"left_arm": {"elbow": None}}}),
])
def test_malformed_documents_fail_the_enabling_and_free_the_topics(app, robot_bridge,
                                                                   robot_bridge_config):
    for _ in range(2):  # nothing of the failed attempt stays registered
        with pytest.raises(RuntimeError, match=r"\[json\.exception\.type_error\.30[0-9]\]"):
            enable_controller(app, "arms")
