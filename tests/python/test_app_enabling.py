"""Enabling controllers through the application handle."""
import pytest

import tovi
from app_support import (ENABLING_UNANSWERED, app_fixture, collect_garbage,  # noqa: F401
                         enable_controller, last_token, request, until_bridge_answers, warnings_in)

ENABLE = "EnableServService"


app = app_fixture("enabling_app")


def enable_requests(sim, since=0):
    return sim.requests(ENABLE, since=since)


def test_enabling_motion(app, robot_bridge):
    # Asked again only when the reply did not come: every request is the same.
    motion = enable_controller(app, "motion")
    assert type(motion) is tovi.MotionController
    fields = request(robot_bridge, ENABLE)
    assert fields["app_id"] == "enabling_app"
    assert fields["serv_name"] == "motion"
    # The handle's token: its registration is the last one.
    assert fields["app_token"] == last_token(robot_bridge)
    robot_bridge.wait_for_log("Controller 'motion' enabled", app_id="enabling_app")


def test_enabling_twice_returns_none_without_a_request(app, robot_bridge, capfd):
    first = enable_controller(app, "motion")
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


# Each controller name and the class that serves it.
CONTROLLER_CLASSES = {
    "motion": "MotionController", "lidar": "LidarController", "sensors": "SensorsController",
    "arms": "ArmsController", "cameras": "CamerasController",
    "communication": "CommunicationController", "navigation": "NavigationController",
    "interactions": "InteractionsController",
}


def test_every_controller_name_enables_its_own_class(app, robot_bridge):
    """The list of names (the bridge takes it from the same place as the SDK),
    the factory's rows and the module's classes agree."""
    assert sorted(robot_bridge.status()["modules"]) == sorted(CONTROLLER_CLASSES)
    module_classes = {n for n in vars(tovi) if n.endswith("Controller")}
    assert module_classes == set(CONTROLLER_CLASSES.values())
    for name, cls in CONTROLLER_CLASSES.items():
        assert type(enable_controller(app, name)) is getattr(tovi, cls), name


@pytest.mark.parametrize("robot_bridge_config", [
    {"registration": {"permissions": "lidar arms"},
     "enabling": {"refuse": {}}}])
def test_controller_not_granted_at_registration(app, robot_bridge):
    with pytest.raises(tovi.ToviControllerException) as raised:
        app._enable_controller("motion")
    assert str(raised.value) == (
        "Application does not have permissions to access the 'motion' controller.")
    assert enable_requests(robot_bridge) == []


# A call that got no reply (its request lost before the bridge took it, on a
# loaded machine) is made again until the scripted refusal comes; in the
# last case the missing reply is what is checked.
@pytest.mark.parametrize("script, error, text, retry_on", [
    (lambda sim: sim.refuse_next(3, "T", service="enable"), tovi.ToviControllerException, "3: T",
     {ENABLING_UNANSWERED}),
    (lambda sim: sim.refuse_next(200, "Motors off: stop button", service="enable"),
     tovi.ToviControllerException, "200: Motors off: stop button", {ENABLING_UNANSWERED}),
    (lambda sim: sim.answer_nothing(service="enable"), tovi.ToviControllerException,
     ENABLING_UNANSWERED, ()),
])
def test_failed_enabling_changes_nothing(app, robot_bridge, script, error, text, retry_on):
    script(robot_bridge)
    with pytest.raises(error) as raised:
        until_bridge_answers(lambda: app._enable_controller("motion"), retry_on)
    assert type(raised.value) is error
    assert str(raised.value) == text
    # Not enabled: the next call asks the bridge again and succeeds.
    mark = robot_bridge.mark()
    assert isinstance(enable_controller(app, "motion"), tovi.MotionController)
    robot_bridge.wait_for("request", since=mark, service=ENABLE)


@pytest.mark.parametrize("robot_bridge_config", [
    {"enabling": {"extra_info_text": {"motion": text}}}
    for text in ("", "not json", "{} trailing", "{\"a\": 1,}", "[" * 1000 + "]" * 1000)
], ids=["empty", "text", "trailing", "trailing_comma", "deeply_nested"])
def test_extra_info_that_is_no_usable_json(app, robot_bridge):
    for _ in range(2):
        with pytest.raises(RuntimeError):
            enable_controller(app, "motion")
    # Each call asked again: nothing was stored.
    robot_bridge.wait_for_count(2, "request", service=ENABLE)


@pytest.mark.parametrize("robot_bridge_config", [
    {"enabling": {"extra_info_text": {"motion": " {\"anything\": [1, 2.5, null]}\n"}}}])
def test_extra_info_is_parsed_whatever_the_controller_reads(app):
    assert isinstance(enable_controller(app, "motion"), tovi.MotionController)
