"""The robot bridge killed in the middle of a session, then started again: the
calls that need it fail within their waits with their own exceptions, nothing
hangs, and once it is back the application finds it and works again."""
import gc
import time

import pytest

import tovi
from app_support import (ENABLING_UNANSWERED, collect_garbage,  # noqa: F401
                         enable_controller, register_app, until_bridge_answers)
from simulator import repeat_until

APP = "restart_app"
# Every wait below is one of the SDK's own (a reply, a first frame, a
# cancellation, an acknowledgement: about a second each; the bridge's lease:
# 3 s); each call is given three times its wait.
REPLY_WAIT = 1.0
LEASE = 3.0
NO_STREAMING_REPLY = "No reply from the robot to the streaming request of camera 'head'."
NO_FRAME = "Timeout. Didn't receive data from camera 'base'."
CANCEL_TIMEOUT = "Timeout. No joint data received."


@pytest.fixture
def robot_bridge_config():
    # Goals far enough away to be in progress when the bridge dies.
    return {"world": {"bounds": [-20, -20, 20, 20]}}


def until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "%s: not within %.1f s" % (what, timeout)
        time.sleep(0.02)


def timed(call, bound):
    """Runs `call`; returns (its result or the exception it raised, seconds),
    failing when it took longer than `bound` seconds."""
    started = time.monotonic()
    try:
        outcome = call()
    except tovi.ToviException as e:
        outcome = e
    elapsed = time.monotonic() - started
    assert elapsed < bound, "%r took %.1f s (bound %.1f s)" % (call, elapsed, bound)
    return outcome


class Frames:
    def __init__(self):
        self.count = 0

    def __call__(self, frame):
        self.count += 1


def poll(controllers, until_true, timeout, what):
    def step():
        for c in controllers:
            c._check_fast_listeners()
            c._check_listeners()
        return until_true()
    until(step, timeout, what)


def calls_without_bridge(app, ctl):
    """(what, call, exception class or None for a normal return, message, bound)"""
    return [
        ("enabling", lambda: app._enable_controller("interactions"),
         tovi.ToviControllerException, ENABLING_UNANSWERED, 3 * REPLY_WAIT),
        ("streaming", lambda: ctl["cameras"].enable_camera_streaming("head"),
         tovi.ToviCamerasException, NO_STREAMING_REPLY, 3 * REPLY_WAIT),
        ("first frame", lambda: ctl["cameras"].enable_camera("base"),
         tovi.ToviCamerasException, NO_FRAME, 3 * REPLY_WAIT),
        # The cancellation's acknowledgement wait, then its status wait.
        ("cancellation", ctl["navigation"].cancel_goal,
         tovi.ToviArmsNoJointData, CANCEL_TIMEOUT, 3 * 2 * REPLY_WAIT),
        ("velocities", lambda: ctl["motion"].set_velocities(x=0.1),
         None, None, 3 * REPLY_WAIT),
        ("arm goal", lambda: ctl["arms"].set_joints_position("left_arm", {"shoulder": 0.1}),
         None, None, 3 * REPLY_WAIT),
        ("poll", lambda: [c._check_listeners() for c in ctl.values()],
         None, None, 3 * REPLY_WAIT),
    ]


def assert_fail_in_time(app, ctl):
    for what, call, error, message, bound in calls_without_bridge(app, ctl):
        outcome = timed(call, bound)
        if error is None:
            assert not isinstance(outcome, Exception), (what, outcome)
        else:
            assert type(outcome) is error and str(outcome) == message, (what, outcome)
        if what == "first frame":
            ctl["cameras"].disable_camera("base")


def enable_all(app, sim):
    names = ["motion", "navigation", "cameras", "lidar", "sensors", "arms"]
    ctl = {name: enable_controller(app, name) for name in names}
    until(lambda: sim.status()["modules"]["navigation"]["readers"] >= 1, 3, "status reader")
    return ctl


def test_bridge_killed_and_started_again(robot_bridge_factory, robot_bridge_config, domain_id):
    sim = robot_bridge_factory(robot_bridge_config)
    app = register_app(APP, domain_id)
    ctl = enable_all(app, sim)
    frames = Frames()
    ctl["cameras"].enable_camera("head")
    ctl["cameras"].create_frame_listener("head", frames, True)
    ctl["navigation"].navigate_to_coordinate(15.0, 0.0)
    poll(ctl.values(), lambda: ctl["navigation"].is_navigating() and frames.count >= 2, 5,
         "goal in progress and frames arriving")
    assert app._check_bridge_connection()

    assert sim.kill() == -9
    # At once: the bridge still counts as present, every call waits its full wait.
    assert_fail_in_time(app, ctl)
    until(lambda: not app._check_bridge_connection(), 3 * LEASE, "bridge seen gone")
    # Gone: the same calls, nothing sent.
    assert_fail_in_time(app, ctl)
    seen = frames.count

    sim = robot_bridge_factory(robot_bridge_config)
    until(app._check_bridge_connection, 3 * LEASE, "bridge seen back")
    # The camera subscription outlived the bridge: frames come again.
    poll([ctl["cameras"]], lambda: frames.count >= seen + 3, 5, "frames again")
    # The new bridge does not know this registration (asked again while its
    # enabling service has not matched this handle's client yet).
    def refused_enabling():
        outcome = timed(lambda: app._enable_controller("interactions"), 3 * REPLY_WAIT)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome
    with pytest.raises(tovi.ToviControllerException) as refused:
        until_bridge_answers(refused_enabling, retry_on={ENABLING_UNANSWERED})
    assert str(refused.value) == "1: Application '%s' is not registered" % APP

    # The application registers again and enables its controllers again.
    mark = sim.mark()
    del app, ctl, frames
    gc.collect()
    sim.wait_for("request", since=mark, service="RegisterAppService",
                 predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    app = register_app(APP, domain_id)
    ctl = enable_all(app, sim)  # arms, lidar and sensors wait for their first data
    ctl["interactions"] = enable_controller(app, "interactions")
    frames = Frames()
    ctl["cameras"].enable_camera("head")
    ctl["cameras"].create_frame_listener("head", frames, True)
    ctl["cameras"].enable_camera_streaming("head")
    results = []
    ctl["navigation"].navigate_to_coordinate(0.3, 0.0, callback=results.append)
    # Polled only once the bridge took this goal: a status it reported before
    # would end the callback's wait (the goal check fires on any new status).
    until(ctl["navigation"].is_navigating, 3, "goal taken")
    poll(ctl.values(), lambda: results and frames.count >= 3, 5, "goal reached, frames")
    assert results == [True]
    assert len(ctl["lidar"].get_raw_data()) == 241
    assert "temperature" in ctl["sensors"].get_all_sensors_values()
    mark = sim.mark()
    ctl["motion"].set_velocities(x=0.2)
    sim.wait_for("cmd_vel", since=mark, predicate=lambda e: e["sample"]["linear"]["x"] == 0.2)
    ctl["interactions"].led_interaction("eyes", 1, 0.1)
    sim.wait_for("led", since=mark)
    del app, ctl
    gc.collect()


STALE_KINDS = ("cmd_vel", "nav_goal", "arm_joints_goal", "led", "request")


def logged_until_read(sim, text):
    """Logs `text` until `sim` reads it: its log reader has matched (and its
    other readers with it)."""
    repeat_until(lambda: tovi._log(2, "App", text),
                 lambda: sim.wait_for_log(text, app_id=APP, timeout=0.2), attempts=25)


QUICK = "restarted within the lease"
# The log writer asks its readers for acknowledgements every 0.1 s until all
# of them gave one; a record leaves its history only then. A record the old
# bridge never acknowledged may still reach the one that replaces it.
LOG_ACKNOWLEDGED = 1.0


@pytest.mark.parametrize("ending", ["killed", "stopped", QUICK])
def test_restarted_bridge_gets_no_stale_command(robot_bridge_factory, robot_bridge_config,
                                                domain_id, ending):
    """Commands the application sent to the bridge that died are not played
    again by the bridge that replaces it, even when it comes back before the
    application could see the old one gone."""
    sim = robot_bridge_factory(robot_bridge_config)
    app = register_app(APP, domain_id)
    ctl = enable_all(app, sim)
    ctl["interactions"] = enable_controller(app, "interactions")
    ctl["motion"].set_velocities(x=0.5, time=30.0)
    ctl["navigation"].navigate_to_coordinate(15.0, 0.0)
    ctl["arms"].set_joints_position("left_arm", {"shoulder": 1.0})
    ctl["interactions"].led_interaction("eyes", 1, 30.0)
    ctl["cameras"].enable_camera_streaming("head")
    tovi._log(2, "App", "meant for the first bridge")
    for kind in ("cmd_vel", "nav_goal", "arm_joints_goal", "led"):
        sim.wait_for(kind)
    sim.wait_for_log("meant for the first bridge", app_id=APP)
    if ending == QUICK:
        time.sleep(LOG_ACKNOWLEDGED)
        killed = time.monotonic()
        sim.kill()
        sim = robot_bridge_factory(robot_bridge_config)
        # Up before the old bridge's lease ends: its readers still count.
        assert time.monotonic() - killed < LEASE
        logged_until_read(sim, "bridge back")
    else:
        if ending == "killed":
            sim.kill()
        else:
            sim.stop()
        until(lambda: not app._check_bridge_connection(), 3 * LEASE, "bridge seen gone")
        sim = robot_bridge_factory(robot_bridge_config)
        until(app._check_bridge_connection, 3 * LEASE, "bridge seen back")
        logged_until_read(sim, "bridge back")
    time.sleep(0.5)  # history would have been delivered at the match
    stale = [e for e in sim.events() if e["event"] in STALE_KINDS]
    stale += sim.events("log", predicate=lambda e: "first bridge" in e["record"]["message"])
    # The same publishers reach the new bridge as they reached the old one.
    started = time.monotonic()
    ctl["motion"].set_velocities(x=0.25)
    took = time.monotonic() - started
    sim.wait_for("cmd_vel", predicate=lambda e: e["sample"]["linear"]["x"] == 0.25)
    ctl["interactions"].led_interaction("eyes", 2, 0.1)
    sim.wait_for("led")
    del app, ctl
    gc.collect()
    assert stale == []
    if ending != QUICK:  # the dead readers never acknowledge
        assert took < 0.9, "acknowledged after %.2f s (the wait is 1 s)" % took


def test_log_reader_that_joins_later_gets_no_earlier_record(robot_bridge_factory, domain_id):
    """Every record reaches the log readers matched when it was written, and
    none of them that they acknowledged a reader that matches afterwards."""
    first = robot_bridge_factory()
    app = register_app(APP, domain_id)
    logged_until_read(first, "first reader matched")
    records = 50  # a burst that the receive buffer holds: no repair to wait for
    mark = first.mark()
    for i in range(records):
        tovi._log(2, "App", "record %d" % i)
    first.wait_for_count(records, "log", since=mark, app_id=APP)
    time.sleep(LOG_ACKNOWLEDGED)

    second = robot_bridge_factory()
    logged_until_read(second, "second reader matched")
    time.sleep(0.5)  # history would have been delivered at the match
    earlier = second.events("log", predicate=lambda e: e["record"]["message"].startswith("record"))
    mark = (first.mark(), second.mark())
    for i in range(records):
        tovi._log(2, "App", "both %d" % i)
    for sim, since in zip((first, second), mark):
        sim.wait_for_count(records, "log", since=since, app_id=APP,
                           predicate=lambda e: e["record"]["message"].startswith("both"))
    del app
    gc.collect()
    assert earlier == []
