"""The robot bridge simulator on its own, driven through sim_probe and its
control channel (no tovi module needed)."""
import json
import os
import signal
import struct
import subprocess
import threading
import time

import pytest

from simulator import SimulatorError, repeat_until, write_malformed

ALL_CONTROLLERS = "motion lidar sensors arms cameras communication navigation interactions"


@pytest.fixture
def probe(sim_probe):
    """probe(*args) runs sim_probe on the test's domain: (exit status, JSON lines)."""
    return sim_probe


def register(probe, app_id="demo", token=42, action="REGISTER", *extra):
    req = {"app_id": app_id, "app_token": token, "action": action, "tovi_dds_version": "0.5.0"}
    return probe("call", "RegisterAppService", "RegisterApp", json.dumps(req), *extra)


def enable(probe, controller, app_id="demo", token=42):
    req = {"app_id": app_id, "app_token": token, "serv_name": controller}
    return probe("call", "EnableServService", "EnableService", json.dumps(req))


def reply_of(result):
    rc, out = result
    assert out and out[-1]["client"], "no client: %r" % (out,)
    return out[-1]["reply"]


# -- registration -------------------------------------------------------------

REGISTRATION_CASES = [
    # (configuration, app id, action, expected reply fields, site partition)
    (None, "demo", "REGISTER", {"result": True, "permissions": ALL_CONTROLLERS}, None),
    ({"registration": {"app_permissions": {"demo": " motion  lidar "}}}, "demo", "REGISTER",
     {"result": True, "permissions": " motion  lidar "}, None),
    ({"registration": {"app_permissions": {"other": "lidar"}, "permissions": ["motion", "arms"]}},
     "demo", "REGISTER", {"result": True, "permissions": "motion arms"}, None),
    (None, "comm_server_mode", "ENABLE_COMM_SERVER",
     {"result": True, "permissions": "communication"}, None),
    ({"registration": {"refuse": {"demo": {"error": 9, "error_msg": "Banned"}}}}, "demo",
     "REGISTER", {"result": False, "error": 9, "error_msg": "Banned"}, None),
    (None, "comm_server_mode", "REGISTER", {"result": False, "error": 7}, None),
    ({"registration": {"max_apps": 0}}, "demo", "REGISTER", {"result": False, "error": 5}, None),
    # Every publisher and subscriber of both sides in one partition, by the
    # site's default profile: the reply still goes at once, matched.
    (None, "demo", "REGISTER", {"result": True, "permissions": ALL_CONTROLLERS}, "site_a"),
]

# A site's default profile that puts every publisher and subscriber in one partition.
SITE_PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <publisher profile_name="site_publisher" is_default_profile="true">
    <qos><partition><names><name>{0}</name></names></partition></qos>
  </publisher>
  <subscriber profile_name="site_subscriber" is_default_profile="true">
    <qos><partition><names><name>{0}</name></names></partition></qos>
  </subscriber>
</profiles>
"""


@pytest.mark.parametrize("config,app_id,action,expected,partition", REGISTRATION_CASES)
def test_registration_replies(robot_bridge_factory, probe, monkeypatch, tmp_path, config, app_id,
                              action, expected, partition):
    if partition:
        profile = tmp_path / "site_profile.xml"
        profile.write_text(SITE_PROFILE.format(partition))
        monkeypatch.setenv("FASTRTPS_DEFAULT_PROFILES_FILE", str(profile))
    sim = robot_bridge_factory(config)
    reply = reply_of(register(probe, app_id, 42, action))
    assert {k: reply[k] for k in expected} == expected
    request = sim.wait_for("request", service="RegisterAppService")
    assert request["request"] == {"request_id": request["request_id"], "app_id": app_id,
                                  "app_token": 42, "action": action,
                                  "tovi_dds_version": "0.5.0"}
    assert request["from"] == "sim_probe"
    printed = sim.wait_for("reply", service="RegisterAppService")
    assert printed["reply"] == reply and printed["to"] == "sim_probe" and printed["matched"]
    apps = sim.status()["apps"]
    assert (app_id in apps) == expected["result"]


def test_deregistration_needs_the_registered_token(robot_bridge, probe):
    assert reply_of(register(probe))["result"]
    wrong = reply_of(register(probe, "demo", 43, "DEREGISTER"))
    assert (wrong["result"], wrong["error"]) == (False, 1)
    assert "demo" in robot_bridge.status()["apps"]
    assert reply_of(register(probe, "demo", 42, "DEREGISTER"))["result"]
    assert robot_bridge.status()["apps"] == {}
    again = reply_of(register(probe, "demo", 42, "DEREGISTER"))
    assert (again["result"], again["error"]) == (False, 1)


def test_unknown_action_is_refused(robot_bridge, probe):
    reply = reply_of(register(probe, "demo", 42, 7))
    assert (reply["result"], reply["error"]) == (False, 6)
    assert robot_bridge.wait_for("request")["request"]["action"] == 7


# -- enabling -----------------------------------------------------------------

ROBOT = {"arms": {"arm": {"j1": {"type": "revolute", "min": -1, "max": 1.5},
                          "grip": {"min": 0, "max": 0.1}}},
         "cameras": ["front", "back", "front"],
         "leds": {"eyes": {"num_interactions": 3}}}


@pytest.mark.parametrize("controller,document", [
    ("arms", {"joints_info": ROBOT["arms"]}),
    ("cameras", {"available_cameras": ["front", "back", "front"]}),
    ("interactions", {"leds": {"eyes": {"num_interactions": 3}}}),
    ("motion", {}), ("lidar", {}), ("sensors", {}), ("communication", {}), ("navigation", {}),
])
def test_enabling_sends_the_robots_documents(robot_bridge_factory, probe, controller, document):
    robot_bridge_factory({"robot": ROBOT})
    assert reply_of(register(probe))["result"]
    reply = reply_of(enable(probe, controller))
    assert reply["result"] is True
    assert json.loads(reply["extra_info"]) == document


ENABLING_REFUSALS = [
    # (configuration, app id, token, controller, expected reply fields)
    (None, "stranger", 42, "motion", {"result": False, "error": 1}),
    (None, "demo", 41, "motion", {"result": False, "error": 1}),
    (None, "demo", 42, "Motion", {"result": False, "error": 3}),
    ({"registration": {"permissions": "lidar"}}, "demo", 42, "motion",
     {"result": False, "error": 4}),
    ({"enabling": {"refuse": {"lidar": {"error": 3, "error_msg": "T"}}}}, "demo", 42, "lidar",
     {"result": False, "error": 3, "error_msg": "T"}),
    ({"enabling": {"extra_info_text": {"motion": "not json"}}}, "demo", 42, "motion",
     {"result": True, "extra_info": "not json"}),
    ({"enabling": {"extra_info": {"motion": {"a": [1]}},
                   "extra_info_text": {"lidar": ""}}}, "demo", 42, "motion",
     {"result": True, "extra_info": '{"a":[1]}'}),
    ({"enabling": {"extra_info_text": {"lidar": ""}}}, "demo", 42, "lidar",
     {"result": True, "extra_info": ""}),
]


@pytest.mark.parametrize("config,app_id,token,controller,expected", ENABLING_REFUSALS)
def test_enabling_checks_and_overrides(robot_bridge_factory, probe, config, app_id, token,
                                       controller, expected):
    robot_bridge_factory(config)
    assert reply_of(register(probe))["result"]
    reply = reply_of(enable(probe, controller, app_id, token))
    assert {k: reply[k] for k in expected} == expected


# -- scripted behaviour -----------------------------------------------------------

def test_scripted_refusal_silence_and_delay_apply_in_order(robot_bridge, probe):
    sim = robot_bridge
    sim.refuse_next(2, "No way: not today", service="register")
    sim.answer_nothing(service="RegisterAppService")
    reply = reply_of(register(probe))
    assert (reply["result"], reply["error"], reply["error_msg"]) == (False, 2, "No way: not today")
    rc, out = register(probe)
    assert rc == 3 and out[0]["client"] and out[0]["reply"] is None
    sim.wait_for("no_reply", service="RegisterAppService")
    assert reply_of(register(probe))["result"]
    assert len(sim.requests("RegisterAppService")) == 3
    assert len(sim.received("RegisterAppService")) == 3


def test_late_reply_misses_the_call_and_the_next_call_gets_its_own(robot_bridge, probe):
    sim = robot_bridge
    sim.answer_late(1500, service="register")
    assert reply_of(register(probe)) is None
    first, = sim.requests()
    late = sim.wait_for("reply", timeout=5, request_id=first["request_id"])
    request = sim.wait_for("request", request_id=first["request_id"])
    assert late["t"] - request["t"] >= 1.4
    assert reply_of(register(probe))["result"]


def test_ignore_until_reset(robot_bridge, probe):
    robot_bridge.answer_nothing(service="enable", count=0)
    assert reply_of(register(probe))["result"]
    for _ in range(2):
        assert reply_of(enable(probe, "motion")) is None
    robot_bridge.reset("enable")
    assert reply_of(enable(probe, "motion"))["result"]
    assert robot_bridge.status()["scripted_steps"]["EnableServService"] == 0


def test_second_server_makes_clients_not_ready(robot_bridge, probe):
    robot_bridge.start_second_server("register")
    rc, out = register(probe)
    assert rc == 4 and out[0]["client"] is False
    with pytest.raises(SimulatorError, match="runs already"):
        robot_bridge.start_second_server("register")
    robot_bridge.stop_second_server("register")
    assert reply_of(register(probe))["result"]
    assert robot_bridge.status()["second_servers"]["RegisterAppService"] is False


def test_a_call_finds_a_server_that_comes_after_a_client_gave_up(robot_bridge_factory, probe):
    # Discovery on a loaded machine can outlast a client's own wait for its
    # server (about 1 s): the probe makes clients again until --wait-ms.
    sim = robot_bridge_factory(start=False)
    result = []
    call = threading.Thread(target=lambda: result.append(
        register(probe, "demo", 42, "REGISTER", "--wait-ms", "30000")))
    call.start()
    try:
        # Only makes the server late: a slow start of the probe makes it less
        # late, never a failure.
        time.sleep(1.5)
        sim.start()
    finally:
        call.join(120)
    assert not call.is_alive()
    rc, out = result[0]
    assert rc == 0 and reply_of((rc, out))["result"]


def test_a_call_without_a_server_reports_no_client_after_its_wait(probe):
    start = time.monotonic()
    rc, out = register(probe, "demo", 42, "REGISTER", "--wait-ms", "2500")
    assert rc == 4 and out == [{"client": False, "reply": None}]
    assert time.monotonic() - start >= 2.5, "gave up before --wait-ms"


HOLD_MS = 500  # how long a reply waits for its requester's reply reader, by default


def test_every_reply_waits_for_the_reply_reader_of_a_client_that_calls_at_once(
        robot_bridge, probe):
    # A new participant each round: the call goes out as soon as the client
    # counts as ready, now and then (mostly on a loaded machine) before our reply
    # writer has matched its reply reader; the reply must wait for that match.
    # The client waits a second for it, which a loaded machine can outlast: a
    # round without a reply fails only when the simulator's account of it shows
    # a reply not written, or written unmatched before the hold ran out.
    sim = robot_bridge
    rc, out = register(probe, "demo", 42, "REGISTER", "--repeat", "20")
    assert rc in (0, 3) and len(out) == 20 and all(o["client"] for o in out), out
    assert all(o["reply"]["result"] for o in out if o["reply"])
    answered = {o["request_id"] for o in out if o["reply"]}
    # A request is read best-effort, as a robot reads it: one written before our
    # reader matched its writer is lost, and has no reply to check.
    received = [e["request_id"] for e in sim.events("request")]
    assert answered <= set(received)
    for request_id in received:
        reply = sim.wait_for("reply", timeout=10,
                             predicate=lambda e, rid=request_id: e["request_id"] == rid)
        assert reply["written"], reply
        if request_id in answered:
            assert reply["matched"], reply
        else:
            assert reply["matched"] or reply["held_ms"] >= HOLD_MS, reply


# -- malformed input ------------------------------------------------------------------

def cdr_string(text):
    data = text + b"\0"
    pad = (-len(data)) % 4
    return struct.pack("<I", len(data)) + data + b"\0" * pad


def register_req_bytes(app_id=b"demo", action=0, version=b"0.5.0"):
    return (b"\x00\x01\x00\x00" + struct.pack("<i", 5) + cdr_string(app_id)
            + struct.pack("<iI", 42, action) + cdr_string(version))


# Fast DDS pads a payload to a multiple of 4 bytes on the wire: cut deeper.
@pytest.mark.parametrize("payload", [
    b"\x00\x01",
    b"\x00\x01\x00\x00",
    b"\x07\x01\x00\x00" + register_req_bytes()[4:],
    b"\x00\x01\x00\x00" + struct.pack("<iI", 5, 0xFFFFFFF0) + b"abc",
    register_req_bytes()[:-6],
], ids=["half header", "header only", "bad header", "huge string", "cut short"])
def test_malformed_requests_are_dropped(robot_bridge, probe, payload):
    write_malformed(robot_bridge, probe, "RegisterAppService_req", "RegisterAppReq", payload)
    robot_bridge.command("ping")
    assert robot_bridge.requests() == []
    assert reply_of(register(probe))["result"]


def test_unreadable_text_and_a_requester_without_reply_reader(robot_bridge, probe):
    payload = register_req_bytes(app_id=b"\xff\xfe\nx", action=0)
    # The request reader is best-effort, as a robot's: a write that beats its
    # match is lost, so the probe writes again until one is answered.
    def write():
        assert probe("raw", "RegisterAppService_req", "RegisterAppReq", payload.hex())[0] == 0
    reply = repeat_until(write, lambda: robot_bridge.wait_for("reply", timeout=2), attempts=5)
    # Nobody reads replies on the raw writer's participant: written after the hold.
    assert reply["matched"] is False and reply["written"] and reply["reply"]["result"]
    assert reply["held_ms"] >= HOLD_MS
    assert len(robot_bridge.status()["apps"]) == 1


# -- topics ---------------------------------------------------------------------------

def test_velocity_commands_are_printed_and_kept(robot_bridge, probe):
    twist = {"linear": {"x": 0.5, "y": -1e300, "z": 0.0},
             "angular": {"x": 0.0, "y": 0.0, "z": "-inf"}, "time": 2}
    rc, out = probe("publish", "CmdVelTopic", "Twist", json.dumps(twist))
    assert rc == 0 and out == [{"published": True}]
    event = robot_bridge.wait_for("cmd_vel")
    expected = {"linear": {"x": 0.5, "y": -1e300, "z": 0.0},
                "angular": {"x": 0.0, "y": 0.0, "z": "-inf"}, "time": 2.0}
    assert event["sample"] == expected
    assert robot_bridge.received("CmdVelTopic") == [{"topic": "CmdVelTopic", "sample": expected}]
    assert robot_bridge.received() == {"CmdVelTopic": 1}


def test_log_records_are_read_from_the_writers_discovery(robot_bridge, probe):
    # Published on the log topic with no registration at all.
    record = {"message": "hello\rworld", "plain": True, "severity": 3, "channel": "ToviLib",
              "timestamp": "20240131T142501.250000"}
    rc, out = probe("publish", "toviapplog_demo", "LogRecord", json.dumps(record))
    assert rc == 0 and out == [{"published": True}]
    event = robot_bridge.wait_for_log("hello", app_id="demo")
    assert event["record"] == record and event["topic"] == "toviapplog_demo"


def test_publish_command_reaches_a_reader(robot_bridge, build_dir, domain_id):
    reader = subprocess.Popen(
        [os.path.join(build_dir, "robot_bridge_sim", "sim_probe"), "--domain", str(domain_id),
         "read", "StatusTopic", "NavigationStatus", "--count", "2", "--wait-ms", "8000"],
        stdout=subprocess.PIPE, text=True)
    try:
        written = robot_bridge.publish("StatusTopic", "NavigationStatus", {"status": 2})
        assert written == {"status": 2}
        robot_bridge.publish("StatusTopic", "NavigationStatus", {})
        out, _ = reader.communicate(timeout=20)
    finally:
        if reader.poll() is None:
            reader.kill()
    assert reader.returncode == 0
    assert [json.loads(l) for l in out.splitlines()] == [{"sample": {"status": 2}},
                                                        {"sample": {"status": 0}}]


@pytest.mark.parametrize("args,message", [
    ("StatusTopic NavigationStatus {\"status\": 256}", "out of range"),
    ("StatusTopic NavigationStatus {\"state\": 1}", "no field 'state'"),
    ("StatusTopic NavigationStatus [1]", "must be a JSON object"),
    ("StatusTopic Bogus {}", "unknown message type"),
    ("StatusTopic NavigationStatus {", "not JSON"),
    ("StatusTopic", "missing TYPE"),
    ("Scan LaserScan {\"ranges\": [1, \"x\"]}", "expected a number"),
    ("Img CompressedImage {\"data\": \"@@@@\"}", "base64"),
    ("CmdVelTopic Twist {}", "cannot publish"),  # the simulator reads that topic
    ("NavigationStatus NavigationStatus {}", "cannot publish"),  # and writes that one
    ("Nobody NavigationStatus {}", "no reader"),
])
def test_publish_command_errors(robot_bridge, args, message):
    with pytest.raises(SimulatorError, match=message):
        robot_bridge.command("publish " + args)
    robot_bridge.command("ping")


# -- control channel --------------------------------------------------------------------

@pytest.mark.parametrize("line,message", [
    ("bogus", "unknown command"),
    ("refuse", "missing SERVICE"),
    ("refuse nowhere 2 x", "unknown service"),
    ("refuse register 256 x", "CODE must be a whole number from 0 to 255"),
    ("refuse register two x", "CODE must be"),
    ("ignore enable -1", "COUNT must be"),
    ("ignore enable 1 2", "unexpected '2'"),
    ("delay register", "missing MS"),
    ("second_server register go", "expected start or stop"),
    ("second_server enable stop", "no second server"),
    ("reset nothing", "unknown service"),
    ("ping now", "unexpected 'now'"),
])
def test_bad_commands_are_answered_with_an_error(robot_bridge, line, message):
    with pytest.raises(SimulatorError, match=message):
        robot_bridge.command(line)
    assert robot_bridge.command("ping") is None


def test_overlong_and_binary_command_lines(robot_bridge):
    sim = robot_bridge
    sim.proc.stdin.write("x" * (2 << 20) + "\n" + "\x01\x02 \x7f\n")
    sim.proc.stdin.flush()
    sim._commands_sent += 2
    errors = sim.wait_for_count(2, "error", timeout=10)
    assert "longer than 1 MiB" in errors[0]["message"]
    assert "unknown command" in errors[1]["message"]
    assert "ping" in " ".join(sim.command("help"))


# -- start and stop ---------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stops_cleanly_with_work_in_flight(robot_bridge, probe, sig):
    robot_bridge.answer_late(60000, service="register")
    assert reply_of(register(probe)) is None
    assert robot_bridge.stop(sig) == 0
    reason = robot_bridge.events("stopping")[0]["reason"]
    assert reason == signal.Signals(sig).name


def wait_for_line(lines, start, timeout=5.0):
    """True once a line starting with `start` is in `lines` (growing meanwhile)."""
    deadline = time.monotonic() + timeout
    while not any(line.startswith(start) for line in list(lines)):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def test_text_output_for_people(build_dir, domain_id, probe):
    sim = subprocess.Popen([os.path.join(build_dir, "robot_bridge_sim", "robot_bridge_sim"),
                            "--domain", str(domain_id)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = []
    ready = threading.Event()

    def read():
        for line in sim.stdout:
            lines.append(line.rstrip("\n"))
            ready.set()
    t = threading.Thread(target=read, daemon=True)
    t.start()
    try:
        assert ready.wait(10)
        # Not a simulator of the fixture: a request lost on its way (see
        # sim_probe) is made again here.
        for _ in range(5):
            request_id = register(probe)[1][0].get("request_id")
            if wait_for_line(lines, "[request] RegisterAppService #%s " % request_id):
                break
        probe("publish", "CmdVelTopic", "Twist", json.dumps({"linear": {"x": 0.5}, "time": 1}))
        probe("publish", "toviapplog_demo", "LogRecord",
              json.dumps({"message": "a\nb", "severity": 2, "channel": "ToviLib"}))
        sim.stdin.write("quit\n")
        sim.stdin.flush()
        assert sim.wait(10) == 0
    finally:
        if sim.poll() is None:
            sim.kill()
    t.join(5)
    text = "\n".join(lines)
    assert lines[0].startswith("[ready] domain %d, serving RegisterAppService" % domain_id)
    assert "[request] RegisterAppService #" in text and "from 'sim_probe': app_id='demo'" in text
    assert "[cmd_vel] linear (0.5, 0, 0) angular (0, 0, 0) time 1" in text
    assert "[log] demo INFO ToviLib: a\\x0ab" in text
    assert lines[-2:] == ["[stopping] stopping (quit)", "[stopped] stopped"]


@pytest.mark.parametrize("config,message", [
    ({"bogus": {}}, "unknown key 'bogus'"),
    ({"registration": {"permision": "x"}}, "unknown key 'registration.permision'"),
    ({"registration": {"permissions": 3}}, "'registration.permissions' must be a string"),
    ({"registration": {"refuse": {"a": {"error": 300}}}}, "error must be a whole number"),
    ({"registration": {"max_apps": -1}}, "'registration.max_apps' must be a whole number"),
    ({"services": {"reply_hold_ms": "1"}}, "'services.reply_hold_ms'"),
    ({"enabling": {"extra_info_text": {"motion": 1}}}, "must be a string"),
    ({"robot": {"cameras": "head"}}, "'robot.cameras' must be a list"),
    ({"robot": {"camera_frames": {"width": 2}}},
     "'robot.camera_frames.width' must be a whole number from 8 to 4096"),
    ({"robot": {"camera_frames": {"rate_hz": 0}}}, "'robot.camera_frames.rate_hz' must be a number"),
    ({"robot": {"camera_frames": {"fps": 1}}}, "unknown key 'robot.camera_frames.fps'"),
    ({"robot": {"arms": {"a": {"j": {"min": 0}}}}}, "'robot.arms.a.j' must be an object"),
    ({"robot": {"leds": {"eyes": {"num_interactions": -1}}}}, "'robot.leds.eyes'"),
    ({"robot": {"lasers": []}}, "unknown key 'robot.lasers'"),
    ({"clock": {"factor": -1}}, "'clock.factor' must be a number from 0"),
    ({"world": {"bounds": [0, 0, 1]}}, "'world.bounds' must be a list of 4 numbers"),
    ({"world": {"bounds": [1, 0, 0, 1]}}, "with min < max"),
    ({"world": {"walls": [[0, 0, 1, "x"]]}}, "'world.walls[0][3]' must be a number"),
    ({"world": {"obstacles": [[0, 0, 0]]}}, "radius above 0"),
    ({"robot": {"start_pose": [9, 0, 0]}}, "'robot.start_pose' must be inside"),
    ({"world": {"obstacles": [[0, 0, 1]]}}, "clear of obstacles"),
    ([], "must be a JSON object"),
])
def test_bad_configuration_is_refused_at_start(build_dir, tmp_path, config, message):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    r = subprocess.run([os.path.join(build_dir, "robot_bridge_sim", "robot_bridge_sim"),
                        "--config", str(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and message in r.stderr and r.stdout == ""


@pytest.mark.parametrize("args,message", [
    (["--domain", "233"], "--domain takes a number from 0 to 232"),
    (["--domain", "-1"], "--domain takes"),
    (["--config", "/nonexistent.json"], "cannot read the configuration file"),
    (["--output", "xml"], "--output takes text or json"),
    (["--frobnicate"], "unknown argument"),
])
def test_bad_arguments_are_refused(build_dir, args, message):
    r = subprocess.run([os.path.join(build_dir, "robot_bridge_sim", "robot_bridge_sim"), *args],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and message in r.stderr


def test_modules_serve_the_controller_names_in_their_order(robot_bridge):
    assert robot_bridge.wait_for("ready")["controllers"] == ALL_CONTROLLERS.split()


def test_built_in_configuration_is_the_documented_file(build_dir):
    r = subprocess.run([os.path.join(build_dir, "robot_bridge_sim", "robot_bridge_sim"),
                        "--print-config"], capture_output=True, text=True, timeout=30)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "robot_bridge_sim", "default_config.json")) as f:
        assert json.loads(r.stdout) == json.load(f)
