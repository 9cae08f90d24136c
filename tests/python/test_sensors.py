"""The sensors controller against the robot bridge simulator.

The simulator's clock stands still in these tests, so that its readings change
only when a test sets them ("sensors set ...").
"""
import json
import math
import sys
import time

import pytest

import tovi
from app_support import (AttemptTimer, app_fixture, collect_garbage,  # noqa: F401
                         enable_controller, registered, wall_clock)
from simulator import SimulatorError, wait_until

DOC = "returnsame's docstring"
DBL_MIN = sys.float_info.min
DBL_MAX = sys.float_info.max
NOT_A_LIST = "'sensors_paths' must be a list of strings"
NO_BOUNDS = "At least one of both 'lower_bound' or 'higher_bound' must be defined."

READINGS = {
    "temperature": 21.5,
    "count": 5,
    "whole": 5.0,
    "name": "robot",
    "flag_int": 1,
    "imu": {"acc": {"x": 0.5, "y": -1.5}},
    "line": {"left": True, "right": True},
    "list": [1.0, 2.0],
    # Values for the band cases of test_threshold_bands.
    "band": {"one": 1.0, "two": 2.0, "above": 2.000001, "neg": -1.5, "zero": 0.0,
             "five": 5.0, "minus": -3.0},
}


@pytest.fixture
def robot_bridge_config():
    return {"clock": {"factor": 0},
            "robot": {"sensors": {"period_ms": 100, "document": READINGS}}}


app = app_fixture("sensors_app")


@pytest.fixture
def sensors(app):
    return enable_controller(app, "sensors")


class Calls:
    """A callback without parameters that counts its calls."""

    def __init__(self, action=None):
        self.count = 0
        self.action = action

    def __call__(self):
        self.count += 1
        if self.action:
            self.action()


def reading(sensors, path):
    """The value at `path`, or the exception that reading it raised."""
    try:
        return sensors.get_sensor_value(path)
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return e


def same(a, b):
    return type(a) is type(b) and (a == b or (isinstance(a, float) and math.isnan(a)
                                              and math.isnan(b)))


def set_reading(sim, sensors, path, value):
    """Sets a reading in the simulator and waits until the controller sees it."""
    sim.command("sensors set %s %s" % (path, json.dumps(value)))
    wait_until(lambda: same(reading(sensors, path), value))


def remove_reading(sim, sensors, path):
    sim.command("sensors remove %s" % path)
    wait_until(lambda: isinstance(reading(sensors, path), KeyError))


def send_text(sim, sensors, text, error):
    """The simulator sends `text` as the document; waits until reading it raises `error`."""
    sim.command("sensors text %s" % text)
    wait_until(lambda: isinstance(reading(sensors, ""), error))


def test_surface(sensors):
    methods = ["get_all_sensors_values", "get_sensor_value", "create_threshold_listener",
               "create_boolean_listener", "delete_listener"]
    for name in methods:
        assert DOC in getattr(tovi.SensorsController, name).__doc__
    assert DOC not in (tovi.SensorsController._check_listeners.__doc__ or "")
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.SensorsController()
    assert type(sensors) is tovi.SensorsController
    assert sensors._check_listeners() is None
    assert sensors._check_fast_listeners() is None


def test_document_is_one_dict_until_a_newer_sample(sensors, robot_bridge):
    values = sensors.get_all_sensors_values()
    assert values == READINGS
    assert type(values["count"]) is int and type(values["whole"]) is float
    assert sensors.get_all_sensors_values() is values
    values["mine"] = 1  # the caller's change stays until a newer sample is parsed
    assert sensors.get_sensor_value("mine") == 1
    set_reading(robot_bridge, sensors, "temperature", 22.0)
    newer = sensors.get_all_sensors_values()
    assert newer is not values and "mine" not in newer and newer["temperature"] == 22.0


@pytest.mark.parametrize("path", ["imu/acc/x", "/imu/acc/x", "imu//acc/x/", "//imu///acc//x//"])
def test_paths_with_repeated_and_trailing_slashes(sensors, path):
    assert sensors.get_sensor_value(path) == 0.5
    assert sensors.get_sensor_value(sensor_path=path) == 0.5


def test_empty_paths_and_inner_nodes(sensors):
    whole = sensors.get_all_sensors_values()
    for path in ["", "/", "///"]:
        assert sensors.get_sensor_value(path) is whole
    assert sensors.get_sensor_value("imu/acc/") == {"x": 0.5, "y": -1.5}
    assert sensors.get_sensor_value("list") == [1.0, 2.0]


@pytest.mark.parametrize("path, error", [
    ("imu/gyro", KeyError),
    ("nothing", KeyError),
    ("Temperature", KeyError),
    ("list/0", TypeError),         # a list indexed with a string key
    ("temperature/x", TypeError),  # a scalar indexed
    ("name/r", TypeError),
])
def test_path_errors_pass_through(sensors, path, error):
    with pytest.raises(error) as info:
        sensors.get_sensor_value(path)
    assert not isinstance(info.value, tovi.ToviException)
    if error is KeyError:
        assert info.value.args == (path.split("/")[-1],)


def ok():
    pass


# (sensors_paths, keywords, exception class, message): refusals in the order
# the checks run.
THRESHOLD_REFUSALS = [
    (("temperature",), {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    ("temperature", {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    (None, {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    (["temperature", 7], {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    (["count"], {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath,
     "Sensor 'count' is not a continuous sensor."),
    (["temperature", "line/left"], {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath,
     "Sensor 'line/left' is not a continuous sensor."),
    (["imu/acc"], {"lower_bound": 1.0}, tovi.ToviSensorsInvalidPath,
     "Sensor 'imu/acc' is not a continuous sensor."),
    (["imu/gyro"], {"lower_bound": 1.0}, KeyError, "gyro"),
    (["list/0"], {"lower_bound": 1.0}, TypeError, ""),
    # A bad path is reported before the missing bounds.
    (["count"], {}, tovi.ToviSensorsInvalidPath, "Sensor 'count' is not a continuous sensor."),
    (["temperature"], {}, tovi.ToviInvalidNumericRange, NO_BOUNDS),
    (["temperature"], {"lower_bound": DBL_MIN, "higher_bound": DBL_MAX},
     tovi.ToviInvalidNumericRange, NO_BOUNDS),
    (["temperature"], {"lower_bound": 1.0, "callback": 3}, tovi.ToviInvalidCallback,
     "Provided callback is not callable."),
    (["temperature"], {"lower_bound": 1.0, "callback": lambda x: None},
     tovi.ToviInvalidCallback, ""),
]


@pytest.mark.parametrize("paths, kwargs, error, message", THRESHOLD_REFUSALS)
def test_threshold_listener_refusals(sensors, paths, kwargs, error, message):
    kwargs = dict(kwargs)
    callback = kwargs.pop("callback", ok)
    with pytest.raises(error) as info:
        sensors.create_threshold_listener("l", callback, paths, **kwargs)
    if issubclass(error, tovi.ToviException):
        assert str(info.value) == message or (not message and str(info.value))
    elif message:
        assert info.value.args == (message,)
    # Nothing was registered: the name is free.
    sensors.create_threshold_listener("l", ok, ["temperature"], higher_bound=100.0)


@pytest.mark.parametrize("paths, error, message", [
    (("line/left",), tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    ([None], tovi.ToviSensorsInvalidPath, NOT_A_LIST),
    (["temperature"], tovi.ToviSensorsInvalidPath, "Sensor 'temperature' is not a boolean sensor."),
    (["line/left", "flag_int"], tovi.ToviSensorsInvalidPath,
     "Sensor 'flag_int' is not a boolean sensor."),
    (["line/middle"], KeyError, "middle"),
])
def test_boolean_listener_refusals(sensors, paths, error, message):
    with pytest.raises(error) as info:
        sensors.create_boolean_listener("b", ok, paths)
    assert (str(info.value) if issubclass(error, tovi.ToviException)
            else info.value.args[0]) == message
    sensors.create_boolean_listener("b", ok, ["line/left"])


def test_int_refused_float_accepted(sensors):
    with pytest.raises(tovi.ToviSensorsInvalidPath, match="Sensor 'count' is not a continuous"):
        sensors.create_threshold_listener("t", ok, ["count"], lower_bound=1.0)
    sensors.create_threshold_listener("t", ok, ["whole"], lower_bound=1.0)


def test_listener_names_and_path_lists(sensors):
    class Paths(list):
        pass
    sensors.create_threshold_listener("a", ok, Paths(["temperature"]), higher_bound=1.0)
    sensors.create_boolean_listener(listener_name="b", callback=ok, sensors_paths=[],
                                    logic_state=False)
    for create in (lambda: sensors.create_boolean_listener("a", ok, ["line/left"]),
                   lambda: sensors.create_threshold_listener("b", ok, [], lower_bound=0.0)):
        with pytest.raises(tovi.ToviListenerAlreadyCreated,
                           match=r"^Listener with name '[ab]' already exists\.$"):
            create()
    assert sensors.delete_listener(listener_name="a") is None
    sensors.delete_listener("b")
    with pytest.raises(tovi.ToviListenerUnknown, match=r"^Listener with name 'a' does not exists\.$"):
        sensors.delete_listener("a")
    assert issubclass(tovi.ToviSensorsInvalidPath, tovi.ToviSensorsException)


# (name, paths, keywords, fires at the first poll)
BANDS = [
    ("lower bound is inside", ["band/one"], {"lower_bound": 1.0, "higher_bound": 2.0}, True),
    ("higher bound is inside", ["band/two"], {"lower_bound": 1.0, "higher_bound": 2.0}, True),
    ("just above", ["band/above"], {"lower_bound": 1.0, "higher_bound": 2.0}, False),
    ("negative", ["band/neg"], {"lower_bound": 1.0, "higher_bound": 2.0}, False),
    ("absolute", ["band/neg"], {"lower_bound": 1.0, "higher_bound": 2.0, "abs_val": True}, True),
    # Only higher_bound: the default lower bound is the smallest positive double.
    ("zero is below", ["band/zero"], {"higher_bound": 10.0}, False),
    ("negative is below", ["band/minus"], {"higher_bound": 10.0}, False),
    ("inside up to higher", ["band/five"], {"higher_bound": 10.0}, True),
    ("zero is outside", ["band/zero"], {"higher_bound": 10.0, "inside_range": False}, True),
    ("only lower", ["temperature"], {"lower_bound": 21.5}, True),
    ("outside, none out", ["band/one", "band/two"],
     {"lower_bound": 1.0, "higher_bound": 2.0, "inside_range": False}, False),
    ("outside, one out", ["band/one", "band/above"],
     {"lower_bound": 1.0, "higher_bound": 2.0, "inside_range": False}, True),
    ("any inside", ["band/above", "band/two"], {"lower_bound": 1.0, "higher_bound": 2.0}, True),
    ("empty list", [], {"lower_bound": -1.0}, False),
    ("swapped bounds", ["band/one"], {"lower_bound": 2.0, "higher_bound": 1.0}, False),
]


def test_threshold_bands(sensors, wall_clock):
    calls = {}
    for name, paths, kwargs, _ in BANDS:
        calls[name] = Calls()
        sensors.create_threshold_listener(name, calls[name], paths, **kwargs)
    sensors._check_listeners()
    assert {name: calls[name].count for name, *_ in BANDS} == \
        {name: int(fires) for name, _, _, fires in BANDS}


def test_threshold_hold_off_at_1000_and_1001_ms(sensors, robot_bridge, wall_clock):
    calls = Calls()
    sensors.create_threshold_listener("warm", calls, ["temperature"], lower_bound=20.0,
                                      higher_bound=30.0)
    sensors._check_listeners()
    assert calls.count == 1
    # A reading that is gone would raise at the first poll that tests: none
    # does during the hold-off, nor the poll that ends it.
    remove_reading(robot_bridge, sensors, "temperature")
    for ms in (0, 500, 1000, 1000.999999):
        wall_clock(ms)
        sensors._check_listeners()
    wall_clock(1001)
    sensors._check_listeners()
    with pytest.raises(KeyError):
        sensors._check_listeners()
    # Still inside since the call: no new rising edge.
    set_reading(robot_bridge, sensors, "temperature", 25.0)
    sensors._check_listeners()
    assert calls.count == 1
    set_reading(robot_bridge, sensors, "temperature", 35.0)
    sensors._check_listeners()
    set_reading(robot_bridge, sensors, "temperature", 29.0)
    sensors._check_listeners()
    assert calls.count == 2
    # Setting the clock back lengthens the hold-off.
    wall_clock(-5000)
    set_reading(robot_bridge, sensors, "temperature", 35.0)
    sensors._check_listeners()
    wall_clock(2001)
    sensors._check_listeners()  # 1000 ms since the call: still holding off
    wall_clock(2002)
    sensors._check_listeners()  # ends the hold-off without testing
    set_reading(robot_bridge, sensors, "temperature", 25.0)
    sensors._check_listeners()
    assert calls.count == 2  # the poll at 35.0 was never tested: still inside before
    sensors._check_listeners()
    assert calls.count == 2


def test_boolean_listener_fires_once_per_edge(sensors, robot_bridge, wall_clock):
    high = Calls()
    sensors.create_boolean_listener("high", high, ["line/left"])  # logic_state True by default
    sensors._check_listeners()
    assert high.count == 1
    sensors.delete_listener("high")
    low = Calls()
    sensors.create_boolean_listener("low", low, ["line/left", "line/right"], logic_state=False)
    sensors._check_listeners()
    assert low.count == 0
    set_reading(robot_bridge, sensors, "line/left", False)
    sensors._check_listeners()
    assert low.count == 1
    wall_clock(1001)
    sensors._check_listeners()  # ends the hold-off
    sensors._check_listeners()  # left still false: no new edge
    set_reading(robot_bridge, sensors, "line/right", False)
    sensors._check_listeners()
    assert low.count == 1
    set_reading(robot_bridge, sensors, "line/left", True)
    set_reading(robot_bridge, sensors, "line/right", True)
    sensors._check_listeners()  # both true
    set_reading(robot_bridge, sensors, "line/right", False)
    sensors._check_listeners()
    assert low.count == 2


def test_a_callback_that_raises_leaves_the_listener_as_it_was(sensors, wall_clock):
    def fail():
        raise ValueError("from the callback")
    calls = Calls(fail)
    sensors.create_threshold_listener("t", calls, ["temperature"], lower_bound=0.0)
    for expected in (1, 2):
        with pytest.raises(ValueError, match="from the callback"):
            sensors._check_listeners()
        assert calls.count == expected
    calls.action = None
    sensors._check_listeners()
    sensors._check_listeners()
    assert calls.count == 3


def test_a_callback_may_delete_its_own_listener(sensors, wall_clock):
    calls = Calls(lambda: sensors.delete_listener("t"))
    sensors.create_threshold_listener("t", calls, ["temperature"], lower_bound=0.0)
    sensors._check_listeners()
    sensors._check_listeners()
    assert calls.count == 1
    with pytest.raises(tovi.ToviListenerUnknown):
        sensors.delete_listener("t")


def test_a_value_that_changes_type_raises_from_the_poll(sensors, robot_bridge, wall_clock):
    calls = Calls()
    sensors.create_threshold_listener("t", calls, ["whole"], lower_bound=100.0)
    set_reading(robot_bridge, sensors, "whole", "five")
    with pytest.raises(TypeError):
        sensors._check_listeners()
    set_reading(robot_bridge, sensors, "whole", 500)  # an int reads as a number
    sensors._check_listeners()
    assert calls.count == 1


# Documents the bridge may send that are not a dict of readings: each raises
# the parse's Python error from every call that reads, until a good one arrives.
BAD_DOCUMENTS = [
    ("not json", "{temperature: 1", json.JSONDecodeError),
    ("empty", "", json.JSONDecodeError),
    ("a list", "[1, 2]", TypeError),
    ("a number", "5", TypeError),
    ("nested lists", "[" * 10000 + "]" * 10000, RecursionError),
    ("nested objects", '{"a": ' * 10000 + "1" + "}" * 10000, RecursionError),
    ("nested below a key", '{"imu": ' + "[" * 10000 + "]" * 10000 + "}", RecursionError),
]


@pytest.mark.parametrize("name, text, error", BAD_DOCUMENTS, ids=[b[0] for b in BAD_DOCUMENTS])
def test_bad_documents_raise_and_the_next_good_one_reads(sensors, robot_bridge, wall_clock,
                                                         name, text, error):
    calls = Calls()
    sensors.create_threshold_listener("t", calls, ["temperature"], higher_bound=100.0)
    before = sensors.get_all_sensors_values()
    send_text(robot_bridge, sensors, text, error)
    for read in (sensors.get_all_sensors_values, lambda: sensors.get_sensor_value("temperature"),
                 sensors._check_listeners,
                 lambda: sensors.create_boolean_listener("b", ok, ["line/left"])):
        with pytest.raises(error):
            read()
    assert calls.count == 0
    robot_bridge.command("sensors doc %s" % json.dumps({"temperature": 1.5}))
    wait_until(lambda: same(reading(sensors, "temperature"), 1.5))
    assert sensors.get_all_sensors_values() == {"temperature": 1.5}
    assert before == READINGS
    sensors._check_listeners()
    assert calls.count == 1


def test_nan_and_pairs_from_the_bridge(sensors, robot_bridge, wall_clock):
    robot_bridge.command('sensors text {"v": NaN, "w": Infinity}')
    wait_until(lambda: isinstance(reading(sensors, "v"), float))
    assert math.isnan(sensors.get_sensor_value("v"))
    inside = Calls()
    outside = Calls()
    sensors.create_threshold_listener("in", inside, ["v"], lower_bound=-DBL_MAX)
    sensors.create_threshold_listener("out", outside, ["v"], lower_bound=-DBL_MAX,
                                      inside_range=False)
    sensors.create_threshold_listener("inf", Calls(), ["w"], lower_bound=0.0)
    sensors._check_listeners()
    assert (inside.count, outside.count) == (0, 1)
    # dict() of a list of pairs, as Python's dict constructor makes it.
    robot_bridge.command('sensors text [["a", 1.5]]')
    wait_until(lambda: same(reading(sensors, "a"), 1.5))


def test_enabling_without_a_sample_fails_and_a_later_one_succeeds(app, robot_bridge):
    robot_bridge.command("sensors off")
    attempt = AttemptTimer()
    with pytest.raises(tovi.ToviSensorsException, match="^Didn't received Sensors data$"):
        enable_controller(app, "sensors", on_retry=attempt)
    # Its waits (the enabling reply, then the first sample: a second each),
    # three times over: more than a loaded machine adds, less than a wait
    # that does not end.
    assert 0.9 < attempt.elapsed() < 3 * 2.0
    robot_bridge.command("sensors on")
    sensors = enable_controller(app, "sensors")
    assert sensors.get_sensor_value("imu/acc/x") == 0.5


def test_readings_follow_the_simulated_clock(robot_bridge_factory, domain_id):
    sim = robot_bridge_factory({"clock": {"factor": 0}})  # the built-in document and variations
    with registered("sensors_app", domain_id) as app:
        sensors = enable_controller(app, "sensors")
        first = sensors.get_all_sensors_values()
        assert first["line_sensor"]["left"] is False and first["sonar"]["front"] == 1.5
        sim.clock("step", 2500)  # a quarter of the sonar's period, past half the line's
        # The samples of the step arrive in order: wait for the last one.
        wait_until(lambda: sensors.get_sensor_value("sonar/front") == pytest.approx(2.0))
        assert sensors.get_sensor_value("line_sensor/left") is True
        assert sensors.get_sensor_value("temperature") > 21.5
        status = sim.status()["modules"]["sensors"]
        assert status["enabled_by"] == ["sensors_app"] and status["published"] >= 25


def test_simulator_refuses_bad_sensors_commands(robot_bridge):
    for line in ["sensors", "sensors set", "sensors set imu {", "sensors doc [1]",
                 "sensors doc " + "[" * 200 + "]" * 200, "sensors remove nothing",
                 "sensors show now", "sensors frobnicate"]:
        with pytest.raises(SimulatorError, match="usage: sensors set PATH JSON"):
            robot_bridge.command(line)
    assert json.loads(robot_bridge.command("sensors show")["text"]) == READINGS
