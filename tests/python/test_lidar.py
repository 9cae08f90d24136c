"""The lidar controller against the robot bridge simulator.

Most tests script the scans themselves (the simulator's scanner is off,
``robot.lidar.rate_hz`` 0) so that every range and angle is known; the last
ones run the scanner over the simulated world.
"""
import json
import math
import struct
import subprocess
import sys
import time

import pytest

import tovi
from app_support import (app_fixture, child_import, collect_garbage,  # noqa: F401
                         enable_controller, registered, wall_clock)
from simulator import wait_until

DOC = "returnsame's docstring"
TOPIC = "LaserScanTopic"
MAX = 1.7976931348623157e+308
INF = float("inf")
NAN = float("nan")

DEFINED = "At least one of both 'lower_distance' or 'higher_distance' must be defined."
ANGLES = "'higher_angle' must be higher than 'lower_angle'."
DISTANCES = "'higher_distance' must be higher than 'lower_distance'."
RANGE = "Selected angles out of the Lidar range."

CLEAR = [INF] * 9


def f32(x):
    """x as the 32-bit float the wire carries, widened back."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def scan(ranges=CLEAR, angle_min=-1.0, angle_max=1.0, angle_increment=0.25):
    """A LaserScan in the simulator's JSON (NaN and infinities as text).
    By default nine beams, at -1.0, -0.75, ..., 1.0 radians."""
    def number(x):
        return x if math.isfinite(x) else ("nan" if math.isnan(x) else ("inf" if x > 0 else "-inf"))
    return {"angle_min": number(angle_min), "angle_max": number(angle_max),
            "angle_increment": number(angle_increment), "ranges": [number(r) for r in ranges]}


def same(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


def with_obstacle(index, distance=1.0):
    ranges = list(CLEAR)
    ranges[index] = distance
    return ranges


@pytest.fixture
def robot_bridge_config():
    return {"robot": {"lidar": {"rate_hz": 0}}}


app = app_fixture("lidar_app")


def enable(app, sim, first):
    """The lidar controller, whose first scan is `first` (published while it waits)."""
    seq = sim.send("publish %s LaserScan %s" % (TOPIC, json.dumps(scan(**first))))
    lidar = enable_controller(app, "lidar")
    sim.answer(seq)
    return lidar


def send(sim, lidar, **fields):
    """Publishes a scan and waits until the controller holds it."""
    sim.publish(TOPIC, "LaserScan", scan(**fields))
    expected = [f32(r) for r in fields.get("ranges", CLEAR)]
    info = {k: f32(fields.get(k, v)) for k, v in
            (("angle_increment", 0.25), ("angle_min", -1.0), ("angle_max", 1.0))}
    # A scan equal to the one held needs no wait.
    wait_until(lambda: same(lidar.get_raw_data(), expected) and same(
        list(lidar.get_laser_info(False).values()), list(info.values())),
        timeout=5, what="scan received")


@pytest.fixture
def lidar(app, robot_bridge):
    return enable(app, robot_bridge, {})


def test_surface(lidar):
    cls = tovi.LidarController
    for name in ("get_raw_data", "get_laser_info", "check_obstacle", "create_obstacle_listener",
                 "delete_listener"):
        assert DOC in getattr(cls, name).__doc__
    assert lidar._check_listeners() is None
    assert lidar._check_fast_listeners() is None
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        cls()
    with pytest.raises(TypeError):
        lidar.get_laser_info()  # degrees has no default
    # Every keyword by name.
    assert lidar.get_laser_info(degrees=False)["angle_min"] == -1.0
    assert lidar.check_obstacle(lower_angle=-1, higher_angle=1, lower_distance=0.5,
                                higher_distance=2.0, degrees=False) is False
    lidar.create_obstacle_listener(listener_name="n", callback=lambda: None, lower_angle=-1,
                                   higher_angle=1, lower_distance=0.5, higher_distance=2.0,
                                   degrees=False)
    lidar.delete_listener(listener_name="n")


def test_no_scan_at_enabling_fails_and_leaves_the_topic_free(app, robot_bridge):
    with pytest.raises(tovi.ToviLidarException) as raised:
        enable_controller(app, "lidar")
    assert type(raised.value) is tovi.ToviLidarException
    assert str(raised.value) == "Didn't received Laser data"
    # The failed controller's subscriber is gone: a later enabling works.
    lidar = enable(app, robot_bridge, {"ranges": [0.1]})
    assert lidar.get_raw_data() == [0.10000000149011612]


def test_raw_data_and_info_are_the_scans_floats(lidar, robot_bridge):
    send(robot_bridge, lidar, ranges=[0.1, 2.5, INF, NAN, -1.0], angle_min=-0.3,
         angle_max=0.7, angle_increment=0.1)
    data = lidar.get_raw_data()
    assert type(data) is list and all(type(x) is float for x in data)
    assert same(data, [0.10000000149011612, 2.5, INF, NAN, -1.0])
    assert data is not lidar.get_raw_data()  # a new list on every call
    info = lidar.get_laser_info(False)
    assert list(info) == ["angle_increment", "angle_min", "angle_max"]
    assert info == {"angle_increment": f32(0.1), "angle_min": f32(-0.3), "angle_max": f32(0.7)}
    assert info["angle_increment"] == 0.10000000149011612
    deg = lidar.get_laser_info(True)
    assert list(deg) == ["angle_increment", "angle_min", "angle_max"]
    assert deg == {k: (180.0 * v) / math.pi for k, v in info.items()}


def degrees_landing_on(radians):
    """A degree value that deg2rad turns into exactly `radians`."""
    d = (180.0 * radians) / math.pi
    for _ in range(8):
        r = (math.pi * d) / 180.0
        if r == radians:
            return d
        d = math.nextafter(d, INF if r < radians else -INF)
    raise AssertionError("no degree value lands on %r" % radians)


LOW_DEG = degrees_landing_on(-1.0)
HIGH_DEG = degrees_landing_on(1.0)

# (args, kwargs, text or None when accepted), checked in this order:
# distances given, angle order, distance order, (degrees), angle range.
ARGUMENT_CASES = [
    ((0, 0.5), {}, DEFINED),
    ((0, 0.5, 0.0, MAX), {}, DEFINED),
    ((0, 0.5), {"lower_distance": 0.0, "higher_distance": MAX, "degrees": True}, DEFINED),
    ((0.5, 0.5), {}, DEFINED),                        # before the angles
    ((0, 0.5), {"higher_distance": 5.0}, None),
    ((0, 0.5), {"lower_distance": 5.0}, None),
    ((0.5, 0.5), {"higher_distance": 5.0}, ANGLES),
    ((0.5, 0.2, 1.0, 1.0), {}, ANGLES),               # before the distances
    ((5, 5), {"higher_distance": 5.0, "degrees": True}, ANGLES),  # before the conversion
    ((0, 0.5, 2.0, 2.0), {}, DISTANCES),
    ((0, 0.5, 3.0, 2.0), {}, DISTANCES),
    ((-3, 3, 3.0, 2.0), {}, DISTANCES),               # before the range check
    ((-1.0, 1.0), {"higher_distance": 5.0}, None),    # both limits inclusive
    ((math.nextafter(-1.0, -2), 0), {"higher_distance": 5.0}, RANGE),
    ((0, math.nextafter(1.0, 2)), {"higher_distance": 5.0}, RANGE),
    ((-1.0, 1.0), {"higher_distance": 5.0, "degrees": True}, None),  # 1 degree is inside
    ((-58, 0), {"higher_distance": 5.0, "degrees": True}, RANGE),
    ((LOW_DEG, HIGH_DEG), {"higher_distance": 5.0, "degrees": True}, None),
    ((math.nextafter(LOW_DEG, -INF), 0), {"higher_distance": 5.0, "degrees": True}, RANGE),
    ((0, math.nextafter(HIGH_DEG, INF)), {"higher_distance": 5.0, "degrees": True}, RANGE),
    ((NAN, 0.5), {"higher_distance": 5.0}, RANGE),    # no NaN window
    ((0, NAN), {"higher_distance": 5.0}, RANGE),
]


def test_argument_checks(lidar):
    for args, kwargs, text in ARGUMENT_CASES:
        case = "%r %r" % (args, kwargs)
        if text is None:
            assert lidar.check_obstacle(*args, **kwargs) is False, case
            lidar.create_obstacle_listener("ok", lambda: None, *args, **kwargs)
            lidar.delete_listener("ok")
            continue
        with pytest.raises(tovi.ToviInvalidNumericRange) as raised:
            lidar.check_obstacle(*args, **kwargs)
        assert type(raised.value) is tovi.ToviInvalidNumericRange, case
        assert str(raised.value) == text, case
        with pytest.raises(tovi.ToviInvalidNumericRange) as raised:
            # Checked before the callable: even one that is not callable.
            lidar.create_obstacle_listener("bad", 42, *args, **kwargs)
        assert str(raised.value) == text, case
        with pytest.raises(tovi.ToviListenerUnknown):
            lidar.delete_listener("bad")  # nothing registered


# Beams at -1.0, -0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75, 1.0.
WINDOW_RANGES = [5.0, 1.0, NAN, INF, 2.0, 3.0, 0.5, 4.0, 1.5]
# (lower_angle, higher_angle, lower_distance, higher_distance, obstacle?)
WINDOW_CASES = [
    (-0.1, 0.1, 1.9, 2.1, True),          # beam 4 only
    (-0.1, 0.1, 2.0, 2.1, False),         # equal to lower_distance: strict
    (-0.1, 0.1, 1.9, 2.0, False),         # equal to higher_distance: strict
    (0.01, 0.24, -MAX, MAX, False),       # between two beams: no beam at all
    (0.25, 0.26, 2.9, 3.1, True),         # a bound on a beam includes it
    (0.24, 0.25, 2.9, 3.1, True),
    (-0.5, -0.5 + 1e-9, -MAX, MAX, False),  # beam 2: NaN is never an obstacle
    (-0.25, -0.24, 0.0, INF, False),      # beam 3: inf < inf is false
    (-0.25, -0.24, 1.0, MAX, False),      # inf beyond the largest finite double
    (-0.6, -0.2, -1.0, MAX, False),       # NaN and inf only
    (-1.0, 1.0, 0.0, 0.6, True),          # beam 6 anywhere in the window
    (-1.0, 0.4, 0.0, 0.6, False),
    (0.9, 1.0, 1.4, 1.6, True),           # the last beam
    (-1.0, -0.9, 4.9, 5.1, True),         # the first beam
    (-0.5, 0.0, 0.0, MAX, False),         # distances must differ from the defaults: lower 0
]


def test_window_arithmetic(lidar, robot_bridge):
    send(robot_bridge, lidar, ranges=WINDOW_RANGES)
    for lo, hi, lo_d, hi_d, expected in WINDOW_CASES[:-1]:
        assert lidar.check_obstacle(lo, hi, lo_d, hi_d) is expected, (lo, hi, lo_d, hi_d)
    with pytest.raises(tovi.ToviInvalidNumericRange):
        lidar.check_obstacle(*WINDOW_CASES[-1][:4])
    # Distances are never converted.
    assert lidar.check_obstacle(-5.0, 5.0, 1.9, 2.1, degrees=True) is True


def test_geometry_of_the_first_scan_stays(lidar, robot_bridge):
    # A later scan of another geometry: its values are reported, but windows
    # are still located and bounded by the first scan's.
    send(robot_bridge, lidar, ranges=[INF, INF, 1.0, INF, INF, INF, INF, INF, INF],
         angle_min=-2.0, angle_max=2.0, angle_increment=0.5)
    assert lidar.get_laser_info(False) == {"angle_increment": 0.5, "angle_min": -2.0,
                                           "angle_max": 2.0}
    assert lidar.get_laser_info(True)["angle_max"] == (180.0 * 2.0) / math.pi
    with pytest.raises(tovi.ToviInvalidNumericRange, match=RANGE):
        lidar.check_obstacle(1.5, 2.0, higher_distance=5.0)
    # Index 2 lies at -0.5 by the first scan's geometry (-1.0 by the latest's).
    assert lidar.check_obstacle(-0.55, -0.45, 0.0, 5.0) is True
    assert lidar.check_obstacle(-1.0, -0.9, 0.0, 5.0) is False


@pytest.mark.parametrize("latest, window, expected", [
    ([1.0, 1.0, 1.0], (-1.0, 1.0), True),      # the beams the latest scan has
    ([INF, INF, INF], (-1.0, 1.0), False),
    ([1.0, 1.0, 1.0], (-0.5, 1.0), True),      # beam 2 is the last one present
    ([1.0, 1.0, 1.0], (-0.25, 1.0), False),    # wholly past the latest scan
    ([], (-1.0, 1.0), False),
    ([1.0] * 20, (0.9, 1.0), True),            # a longer scan: beam 8 of the first geometry
    ([1.0] * 8 + [INF] * 12, (0.9, 1.0), False),
])
def test_window_never_reads_past_the_latest_scan(lidar, robot_bridge, latest, window, expected):
    send(robot_bridge, lidar, ranges=latest)
    assert lidar.check_obstacle(*window, lower_distance=0.5, higher_distance=2.0) is expected
    assert lidar.get_raw_data() == latest


@pytest.mark.parametrize("first, expected", [
    ({"angle_increment": 0.0}, False),
    ({"angle_increment": NAN}, False),
    ({"angle_increment": INF}, False),
    ({"angle_increment": -0.25}, False),
    ({"ranges": []}, False),
    # Two billion beams by the geometry, two in the scan: only those are read.
    ({"angle_increment": 1e-9, "ranges": [INF, INF]}, False),
    ({"angle_increment": 0.25}, True),
])
def test_first_geometry_that_locates_no_beam(app, robot_bridge, first, expected):
    first = dict(first, ranges=first.get("ranges", [1.0] * 9))
    lidar = enable(app, robot_bridge, first)
    assert lidar.check_obstacle(-1.0, 1.0, 0.5, 2.0) is expected
    assert lidar.check_obstacle(0.0, 0.5, 0.5, 2.0) is expected


@pytest.mark.parametrize("first", [{"angle_min": NAN}, {"angle_max": NAN}])
def test_first_geometry_with_nan_angles_has_no_range(app, robot_bridge, first):
    lidar = enable(app, robot_bridge, first)
    with pytest.raises(tovi.ToviInvalidNumericRange, match=RANGE):
        lidar.check_obstacle(-0.5, 0.5, 0.5, 2.0)


# --- listeners ------------------------------------------------------------

class Calls:
    def __init__(self):
        self.count = 0

    def __call__(self):
        self.count += 1


def obstacle_at(sim, lidar, present):
    send(sim, lidar, ranges=with_obstacle(4) if present else CLEAR)


def test_listener_fires_once_per_rising_edge_with_the_hold_off(lidar, robot_bridge, wall_clock):
    calls = Calls()
    lidar.create_obstacle_listener("front", calls, -0.1, 0.1, higher_distance=2.0)
    t0 = wall_clock.ms
    steps = [
        # (obstacle, clock offset in ms, calls after the poll)
        (False, 0, 0),
        (True, 0, 1),        # rising edge: called, hold-off from t0
        (True, 0, 1),        # held off
        (False, 1000, 1),    # exactly 1000 ms: still held off, nothing tested
        (False, 1000, 1),
        (True, 1000, 1),     # a test here would fire: the window was clear
        (False, 1001, 1),    # more than 1000 ms: ends the hold-off without a test
        (True, 1001, 1),     # the first test: still "obstacle" from the poll that fired
        (True, 1001, 1),
        (False, 1001, 1),    # a clear test re-arms the listener
        (True, 1001, 2),
    ]
    for i, (present, offset, expected) in enumerate(steps):
        obstacle_at(robot_bridge, lidar, present)
        wall_clock(t0 + offset)
        assert lidar._check_listeners() is None
        assert calls.count == expected, "step %d" % i


@pytest.mark.parametrize("offset, held", [
    (-5000, True),     # the clock set back lengthens the hold-off
    (999, True),
    (1000, True),
    (1001, False),
    (3_600_000, False),  # set forward: shortened
])
def test_hold_off_on_the_system_clock(lidar, robot_bridge, wall_clock, offset, held):
    calls = Calls()
    lidar.create_obstacle_listener("front", calls, -0.1, 0.1, higher_distance=2.0)
    obstacle_at(robot_bridge, lidar, True)
    lidar._check_listeners()
    assert calls.count == 1
    wall_clock(wall_clock.ms + offset)
    obstacle_at(robot_bridge, lidar, False)
    lidar._check_listeners()  # ends the hold-off, or not
    lidar._check_listeners()  # tests (clear), or is held off
    obstacle_at(robot_bridge, lidar, True)
    lidar._check_listeners()
    assert calls.count == (1 if held else 2)


def test_callback_that_raises_is_called_again(lidar, robot_bridge, wall_clock):
    calls = []

    def callback():
        calls.append(1)
        if len(calls) < 3:
            raise KeyError("not yet")

    lidar.create_obstacle_listener("front", callback, -0.1, 0.1, higher_distance=2.0)
    obstacle_at(robot_bridge, lidar, True)
    for _ in range(2):
        with pytest.raises(KeyError, match="not yet"):
            lidar._check_listeners()
    lidar._check_listeners()
    lidar._check_listeners()  # held off now
    assert len(calls) == 3


def test_callback_may_delete_its_own_listener(lidar, robot_bridge, wall_clock):
    calls = []
    lidar.create_obstacle_listener(
        "front", lambda: (calls.append(1), lidar.delete_listener("front")), -0.1, 0.1,
        higher_distance=2.0)
    obstacle_at(robot_bridge, lidar, True)
    lidar._check_listeners()
    lidar._check_listeners()
    assert calls == [1]
    with pytest.raises(tovi.ToviListenerUnknown):
        lidar.delete_listener("front")


def test_listeners_run_in_name_order_and_check_their_own_window(lidar, robot_bridge, wall_clock):
    order = []
    lidar.create_obstacle_listener("b", lambda: order.append("b"), -1.0, -0.9, 0.5, 2.0)
    lidar.create_obstacle_listener("B", lambda: order.append("B"), -0.1, 0.1, 0.5, 2.0)
    lidar.create_obstacle_listener("a", lambda: order.append("a"), 0.9, 1.0, 0.5, 2.0)
    send(robot_bridge, lidar, ranges=[1.0] + [INF] * 7 + [1.0])
    lidar._check_listeners()
    assert order == ["a", "b"]
    send(robot_bridge, lidar, ranges=[1.0] + [INF] * 3 + [1.0] + [INF] * 3 + [1.0])
    lidar._check_fast_listeners()  # slow listeners only
    assert order == ["a", "b"]
    lidar._check_listeners()  # capitals sort first
    assert order == ["a", "b", "B"]


def test_listener_registration_errors(lidar):
    lidar.create_obstacle_listener("taken", lambda: None, -0.1, 0.1, higher_distance=2.0)
    cases = [
        ("taken", 42, tovi.ToviInvalidCallback, "Provided callback is not callable."),
        ("other", lambda x: None, tovi.ToviInvalidCallback,
         "Provided function callback should not have parameters"),
        ("taken", lambda: None, tovi.ToviListenerAlreadyCreated,
         "Listener with name 'taken' already exists."),
    ]
    for name, callback, error, text in cases:
        with pytest.raises(error) as raised:
            lidar.create_obstacle_listener(name, callback, -0.1, 0.1, higher_distance=2.0)
        assert type(raised.value) is error
        assert str(raised.value) == text
    with pytest.raises(tovi.ToviListenerUnknown) as raised:
        lidar.delete_listener("other")
    assert str(raised.value) == "Listener with name 'other' does not exists."
    lidar.delete_listener("taken")
    with pytest.raises(tovi.ToviListenerUnknown):
        lidar.delete_listener("taken")


def test_malformed_samples_are_dropped(lidar, robot_bridge, sim_probe):
    send(robot_bridge, lidar, ranges=[1.0, 2.0])
    # Little-endian CDR: three floats, then a ranges count far beyond the bytes.
    header = "00010000"
    floats = "0000803f" * 3
    for payload in (header + floats + "ffffff7f", header + floats[:6], header):
        # Acknowledged: the controller's reader (reliable) has it.
        assert sim_probe("raw", TOPIC, "LaserScan", payload) == (0, [{"written": True}])
        assert lidar.get_raw_data() == [1.0, 2.0]
    send(robot_bridge, lidar, ranges=[3.0])
    assert lidar.get_raw_data() == [3.0]


# --- the simulator's scanner over its world -------------------------------

SCANNER = {"robot": {"lidar": {"rate_hz": 50, "beams": 5, "angle_min": -1.0, "angle_max": 1.0,
                               "range_max": 8.0}},
           "world": {"bounds": [-5, -5, 5, 5], "walls": [[3, -1, 3, 1]]}}


@pytest.mark.parametrize("robot_bridge_config", [SCANNER])
def test_scanner_sees_walls_and_placed_obstacles(app, robot_bridge, wall_clock):
    lidar = enable_controller(app, "lidar")
    assert lidar.get_laser_info(False) == {"angle_increment": 0.5, "angle_min": -1.0,
                                           "angle_max": 1.0}
    # Beam 2 looks along x at the wall at x = 3; the others reach the bounds.
    ranges = lidar.get_raw_data()
    assert ranges == pytest.approx([5 / math.sin(1.0), 5 / math.cos(0.5), 3.0,
                                    5 / math.cos(0.5), 5 / math.sin(1.0)], rel=1e-6)
    calls = Calls()
    lidar.create_obstacle_listener("front", calls, -0.1, 0.1, higher_distance=2.0)
    lidar._check_listeners()
    assert calls.count == 0

    placed = robot_bridge.command("obstacle add 1.5 0 0.5")
    assert placed["obstacles"] == [[1.5, 0.0, 0.5]]
    wait_until(lambda: lidar.check_obstacle(-0.1, 0.1, higher_distance=2.0), timeout=5)
    assert lidar.get_raw_data()[2] == pytest.approx(1.0)
    lidar._check_listeners()
    assert calls.count == 1

    assert robot_bridge.command("obstacle remove 1.5 0.2") == {"obstacles": []}
    wait_until(lambda: not lidar.check_obstacle(-0.1, 0.1, higher_distance=2.0), timeout=5)
    assert lidar.get_raw_data()[2] == pytest.approx(3.0)
    assert robot_bridge.status()["modules"]["lidar"]["scans_written"] > 0


@pytest.mark.parametrize("robot_bridge_config", [SCANNER])
def test_scanner_runs_on_the_simulated_clock(robot_bridge, domain_id):
    with registered("lidar_app", domain_id) as app:
        assert robot_bridge.status()["scheduled"] == 0  # scans only once enabled
        lidar = enable_controller(app, "lidar")
        assert robot_bridge.status()["scheduled"] == 1
        robot_bridge.clock("pause")
        written = robot_bridge.status()["modules"]["lidar"]["scans_written"]
        time.sleep(0.1)
        assert robot_bridge.status()["modules"]["lidar"]["scans_written"] == written
        robot_bridge.clock("step", 100)  # five periods of 20 ms (six if one was due)
        assert written + 5 <= robot_bridge.status()["modules"]["lidar"]["scans_written"] <= (
            written + 6)
        del lidar, app
    # Its only application left: the scanner stops.
    wait_until(lambda: robot_bridge.status()["scheduled"] == 0, timeout=5)


@pytest.mark.parametrize("robot_bridge_config", [SCANNER])
def test_scans_follow_the_moving_base(app, robot_bridge):
    lidar = enable_controller(app, "lidar")
    nav = enable_controller(app, "navigation")
    robot_bridge.clock("pause")
    side = 5 / math.cos(0.5)  # beams 1 and 3 reach the bounds beside the wall
    assert lidar.get_raw_data() == pytest.approx([5 / math.sin(1.0), side, 3.0, side,
                                                  5 / math.sin(1.0)], rel=1e-6)
    nav.navigate_to_coordinate(1.5, 0.0)
    robot_bridge.wait_for("nav_goal")
    # A second at 0.5 m/s: the wall ahead is half a metre nearer (within the
    # 50 ms navigation step that may fall after the last scan).
    robot_bridge.clock("step", 1000)
    wait_until(lambda: lidar.get_raw_data()[2] == pytest.approx(2.5, abs=0.03))
    robot_bridge.clock("step", 3000)
    assert robot_bridge.status()["robot"]["pose"]["x"] == pytest.approx(1.5)
    # Arrived: beams 1 and 3 now meet the wall's ends too; beams 0 and 4 still
    # reach the bounds, as far as before.
    near = 1.5 / math.cos(0.5)
    wait_until(lambda: lidar.get_raw_data()[2] == pytest.approx(1.5, rel=1e-5))
    assert lidar.get_raw_data() == pytest.approx([5 / math.sin(1.0), near, 1.5, near,
                                                  5 / math.sin(1.0)], rel=1e-5)


@pytest.mark.parametrize("line, text", [
    ("obstacle add 0 0 0.5", "the obstacle would cover the base"),
    ("obstacle add 1 1 0", "radius above 0"),
    ("obstacle add 1 one 1", "Y must be a finite number"),
    ("obstacle add 1 nan 1", "Y must be a finite number"),
    ("obstacle remove 4 4", "no obstacle holds that point"),
    ("obstacle move 1 1", "expected add, remove or list"),
    ("obstacle add 1 1", "RADIUS"),
])
def test_obstacle_command_refusals(robot_bridge, line, text):
    seq = robot_bridge.send(line)
    with pytest.raises(AssertionError, match=text):
        robot_bridge.answer(seq)
    assert robot_bridge.command("obstacle list") == {"obstacles": []}


FORK_SCRIPT = child_import("enable_controller", "register_app") + """
import os, sys, tovi
app = register_app("lidar_fork", int(sys.argv[1]))
lidar = enable_controller(app, "lidar")
pid = os.fork()
if pid == 0:
    for call in (lidar.get_raw_data, lambda: lidar.get_laser_info(True),
                 lambda: lidar.check_obstacle(-0.5, 0.5, higher_distance=2.0),
                 lambda: lidar.create_obstacle_listener("n", lambda: None, -0.5, 0.5, 0.5, 2.0),
                 lidar._check_listeners):
        try:
            call()
            os._exit(1)
        except tovi.ToviApplicationException:
            pass
    os._exit(0)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print("parent", len(lidar.get_raw_data()), flush=True)
"""


@pytest.mark.parametrize("robot_bridge_config", [SCANNER])
def test_forked_child_cannot_use_the_parents_lidar(robot_bridge, domain_id):
    out = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(domain_id)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["child 0", "parent 5"]
