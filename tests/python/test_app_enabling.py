"""Enabling controllers through the application handle."""
import pytest

import tovi
from app_support import app_fixture, collect_garbage, request, warnings_in  # noqa: F401

ENABLE = "EnableServService"


app = app_fixture("enabling_app")


def enable_requests(sim, since=0):
    return sim.requests(ENABLE, since=since)


def test_enabling_motion(app, robot_bridge):
    motion = app._enable_controller("motion")
    assert type(motion) is tovi.MotionController
    fields = request(robot_bridge, ENABLE)
    assert fields["app_id"] == "enabling_app"
    assert fields["serv_name"] == "motion"
    assert fields["app_token"] == request(robot_bridge)["app_token"]
    robot_bridge.wait_for_log("Controller 'motion' enabled", app_id="enabling_app")


def test_enabling_twice_returns_none_without_a_request(app, robot_bridge, capfd):
    first = app._enable_controller("motion")
    mark = robot_bridge.mark()
    capfd.readouterr()
    assert app._enable_controller("motion") is None
    assert warnings_in(capfd.readouterr().err) == [
        "Controller 'motion' already enabled, 'None' returned."]
    robot_bridge.command("ping")
    assert enable_requests(robot_bridge, since=mark) == []
    assert first is not None


@pytest.mark.parametrize("name, text", [
    ("Motion", "Controller 'Motion' not recognized."),
    ("teleport", "Controller 'teleport' not recognized."),
    ("", "Controller '' not recognized."),
    ("motion ", "Controller 'motion ' not recognized."),
])
def test_unknown_names_are_refused_before_anything_is_sent(app, robot_bridge, name, text):
    with pytest.raises(tovi.ToviControllerException) as raised:
        app._enable_controller(name)
    assert type(raised.value) is tovi.ToviControllerException
    assert str(raised.value) == text
    assert enable_requests(robot_bridge) == []


# Kinds the bridge grants by default whose controller class this module lacks.
CONTROLLER_CLASSES = {
    "motion": "MotionController", "lidar": "LidarController", "sensors": "SensorsController",
    "arms": "ArmsController", "cameras": "CamerasController",
    "communication": "CommunicationController", "navigation": "NavigationController",
    "interactions": "InteractionsController",
}
WITHOUT_CONTROLLER = [name for name, cls in CONTROLLER_CLASSES.items() if not hasattr(tovi, cls)]


@pytest.mark.skipif(not WITHOUT_CONTROLLER, reason="every kind has its controller")
def test_granted_kind_without_a_controller_is_refused_before_anything_is_sent(app, robot_bridge):
    for name in WITHOUT_CONTROLLER:
        with pytest.raises(tovi.ToviControllerException) as raised:
            app._enable_controller(name)
        assert str(raised.value) == "Controller '%s' not recognized." % name
    robot_bridge.command("ping")
    assert enable_requests(robot_bridge) == []
    # A kind with a controller is still enabled on the same handle.
    assert isinstance(app._enable_controller("motion"), tovi.MotionController)


@pytest.mark.parametrize("robot_bridge_config", [
    {"registration": {"permissions": "lidar arms"},
     "enabling": {"refuse": {}}}])
def test_controller_not_granted_at_registration(app, robot_bridge):
    with pytest.raises(tovi.ToviControllerException) as raised:
        app._enable_controller("motion")
    assert str(raised.value) == (
        "Application does not have permissions to access the 'motion' controller.")
    assert enable_requests(robot_bridge) == []


@pytest.mark.parametrize("script, error, text", [
    (lambda sim: sim.refuse_next(3, "T", service="enable"), tovi.ToviControllerException, "3: T"),
    (lambda sim: sim.refuse_next(200, "Motors off: stop button", service="enable"),
     tovi.ToviControllerException, "200: Motors off: stop button"),
    (lambda sim: sim.answer_nothing(service="enable"), tovi.ToviControllerException,
     "Could not connect with the 'Enabling Service' Service"),
])
def test_failed_enabling_changes_nothing(app, robot_bridge, script, error, text):
    script(robot_bridge)
    with pytest.raises(error) as raised:
        app._enable_controller("motion")
    assert type(raised.value) is error
    assert str(raised.value) == text
    # Not enabled: the next call asks the bridge again and succeeds.
    mark = robot_bridge.mark()
    assert isinstance(app._enable_controller("motion"), tovi.MotionController)
    robot_bridge.wait_for("request", since=mark, service=ENABLE)


@pytest.mark.parametrize("robot_bridge_config", [
    {"enabling": {"extra_info_text": {"motion": text}}}
    for text in ("", "not json", "{} trailing", "{\"a\": 1,}", "[" * 1000 + "]" * 1000)
], ids=["empty", "text", "trailing", "trailing_comma", "deeply_nested"])
def test_extra_info_that_is_no_usable_json(app, robot_bridge):
    for _ in range(2):
        with pytest.raises(RuntimeError):
            app._enable_controller("motion")
    # Each call asked again: nothing was stored.
    robot_bridge.wait_for_count(2, "request", service=ENABLE)


@pytest.mark.parametrize("robot_bridge_config", [
    {"enabling": {"extra_info_text": {"motion": " {\"anything\": [1, 2.5, null]}\n"}}}])
def test_extra_info_is_parsed_whatever_the_controller_reads(app):
    assert isinstance(app._enable_controller("motion"), tovi.MotionController)
