"""The interactions controller against the robot bridge simulator's LEDs."""
import math
import struct
import time

import pytest

import tovi
from app_support import (app_fixture, collect_garbage, enable_controller,  # noqa: F401
                         registered)
from simulator import repeat_until

DOC = "returnsame's docstring"
TOPIC = "InteractionsLeds"
INVALID_GROUP = "Provided LEDs Interactions Group not valid."
INVALID_ID = "Provided LEDs Interactions ID not valid."


@pytest.fixture
def robot_bridge_config():
    return {"robot": {"leds": {"eyes": {"num_interactions": 3}, "ring": {"num_interactions": 256},
                               "off": {"num_interactions": 0}}}}


app = app_fixture("leds_app")


@pytest.fixture
def leds(app):
    return enable_controller(app, "interactions")


def f32(value):
    if math.isnan(value) or abs(value) > 3.4028234663852886e38:
        return math.copysign(math.inf, value) if not math.isnan(value) else value
    return struct.unpack("f", struct.pack("f", value))[0]


def played(sim, count, since):
    return [(e["sample"]["leds_group"], e["sample"]["id"], e["sample"]["duration"], e["played"])
            for e in sim.wait_for_count(count, "led", since=since)]


def test_surface(leds):
    assert DOC in tovi.InteractionsController.led_interaction.__doc__
    assert DOC not in (tovi.InteractionsController._check_listeners.__doc__ or "")
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.InteractionsController()
    assert leds._check_listeners() is None
    assert leds._check_fast_listeners() is None


# (args, kwargs) and what the bridge plays: group, id, duration, whether it knows it.
CALLS = [
    (("eyes", 0, 1.5), {}, ("eyes", 0, 1.5, True)),
    (("eyes", 2, 0.1), {}, ("eyes", 2, f32(0.1), True)),
    ((), {"duration": 3, "id": 1, "group": "eyes"}, ("eyes", 1, 3.0, True)),
    (("eyes", 0, 0), {}, ("eyes", 0, 0.0, True)),
    (("eyes", 1, -2.5), {}, ("eyes", 1, -2.5, True)),
    (("eyes", -1, 1), {}, ("eyes", 255, 1.0, False)),        # no lower bound: low eight bits
    (("eyes", -256, 1), {}, ("eyes", 0, 1.0, True)),
    (("ring", 255, 1), {}, ("ring", 255, 1.0, True)),
    (("eyes", True, 1e300), {}, ("eyes", 1, "inf", True)),  # printed as text
]


def test_interactions_as_the_bridge_plays_them(leds, robot_bridge):
    mark = robot_bridge.mark()
    for args, kwargs, _ in CALLS:
        assert leds.led_interaction(*args, **kwargs) is None
    assert played(robot_bridge, len(CALLS), mark) == [expected for _, _, expected in CALLS]
    assert len(robot_bridge.received(TOPIC)) == len(CALLS)


@pytest.mark.parametrize("config, group, id_", [
    ({"robot": {"leds": {"ring": {"num_interactions": 300}}}}, "ring", 256),
    ({"robot": {"leds": {"ring": {"num_interactions": 300}}}}, "ring", 299),
])
def test_ids_above_an_octet_go_out_reduced(robot_bridge_factory, domain_id, config, group, id_):
    # The simulator's own configuration keeps ids within an octet: the document
    # of a bigger group is sent as the enabling reply's extra_info instead.
    sim = robot_bridge_factory({"enabling": {"extra_info": {"interactions": {
        "leds": config["robot"]["leds"]}}}})
    with registered("leds_app", domain_id) as app:
        leds = enable_controller(app, "interactions")
        mark = sim.mark()
        leds.led_interaction(group, id_, 1.0)
        assert played(sim, 1, mark)[0][:2] == (group, id_ % 256)
        with pytest.raises(tovi.ToviInteractionsNotValidID):
            leds.led_interaction(group, 300, 1.0)
        del leds


@pytest.mark.parametrize("args, error, text", [
    (("eyes", 3, 1.0), tovi.ToviInteractionsNotValidID, INVALID_ID),
    (("off", 0, 1.0), tovi.ToviInteractionsNotValidID, INVALID_ID),
    (("ring", 256, 1.0), tovi.ToviInteractionsNotValidID, INVALID_ID),
    (("mouth", 0, 1.0), tovi.ToviInteractionsUnknownGroup, INVALID_GROUP),
    (("mouth", 99, 1.0), tovi.ToviInteractionsUnknownGroup, INVALID_GROUP),  # group first
    (("Eyes", 0, 1.0), tovi.ToviInteractionsUnknownGroup, INVALID_GROUP),
    (("", 0, 1.0), tovi.ToviInteractionsUnknownGroup, INVALID_GROUP),
    (("eyes", 0), TypeError, None),
    ((None, 0, 1.0), TypeError, None),
    (("eyes", 0.5, 1.0), TypeError, None),
    (("eyes", "0", 1.0), TypeError, None),
    (("eyes", 0, "1"), TypeError, None),
    (("eyes", 2**40, 1.0), OverflowError, None),
])
def test_refusals_publish_nothing(leds, robot_bridge, args, error, text):
    mark = robot_bridge.mark()
    with pytest.raises(error) as raised:
        leds.led_interaction(*args)
    if text is not None:
        assert str(raised.value) == text
        assert isinstance(raised.value, tovi.ToviInteractionsException)
    leds.led_interaction("eyes", 1, 2.0)
    assert played(robot_bridge, 1, mark) == [("eyes", 1, 2.0, True)]


@pytest.mark.parametrize("document, group, id_, error", [
    ({}, "eyes", 0, tovi.ToviInteractionsUnknownGroup),
    ({"leds": []}, "eyes", 0, tovi.ToviInteractionsUnknownGroup),
    ({"leds": {"eyes": {}}}, "eyes", 0, tovi.ToviInteractionsNotValidID),
    ({"leds": {"eyes": {"num_interactions": "3"}}}, "eyes", 0, tovi.ToviInteractionsNotValidID),
    ({"leds": {"eyes": 3}}, "eyes", 0, tovi.ToviInteractionsNotValidID),
    ({"leds": {"eyes": {"num_interactions": 2.5}}}, "eyes", 3, tovi.ToviInteractionsNotValidID),
    ({"leds": {"eyes": {"num_interactions": 2.5}}}, "eyes", 2, None),
    ({"leds": {"eyes": {"num_interactions": -1}}}, "eyes", -2, None),
])
def test_documents_the_bridge_would_not_send(robot_bridge_factory, domain_id, document, group,
                                             id_, error):
    sim = robot_bridge_factory({"enabling": {"extra_info": {"interactions": document}}})
    with registered("leds_app", domain_id) as app:
        leds = enable_controller(app, "interactions")
        mark = sim.mark()
        if error:
            with pytest.raises(error):
                leds.led_interaction(group, id_, 1.0)
        else:
            leds.led_interaction(group, id_, 1.0)
            assert played(sim, 1, mark)[0][:2] == (group, id_ % 256)
        del leds


def test_without_a_bridge_the_interaction_is_dropped(leds, robot_bridge, robot_bridge_factory,
                                                     robot_bridge_config):
    """No error, and the bridge that comes next does not play it either."""
    robot_bridge.stop()
    assert leds.led_interaction("eyes", 0, 1.0) is None
    sim = robot_bridge_factory(robot_bridge_config)
    sim.wait_for("participant", status="discovered", name="leds_app")
    time.sleep(0.3)  # a sample the writer still held would arrive at the match
    repeat_until(lambda: leds.led_interaction("eyes", 1, 2.0),
                 lambda: sim.wait_for("led", timeout=0.5), attempts=20)
    assert played(sim, 1, 0) == [("eyes", 1, 2.0, True)]
    assert {e["sample"]["id"] for e in sim.events("led")} == {1}
