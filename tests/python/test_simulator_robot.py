"""The simulator's robot side: its own clock, periodic streams, commands that
finish later, replies sent later, module notifications and stopping under load."""
import contextlib
import json
import signal
import threading
import time

import pytest

from simulator import SimulatorError, repeat_until, wait_until, write_malformed


def call(sim_probe, service, type_name, request):
    rc, out = sim_probe("call", service, type_name, json.dumps(request))
    assert out and out[-1]["client"], "no client: %r" % (out,)
    return out[-1]["reply"]


def register(sim_probe, app_id="demo", action="REGISTER"):
    return call(sim_probe, "RegisterAppService", "RegisterApp",
                {"app_id": app_id, "app_token": 42, "action": action})


@contextlib.contextmanager
def probe_reader(sim_probe, topic, type_name, count):
    """A probe reading `count` samples of `topic`, killed if still running after the block."""
    reader = sim_probe.popen("read", topic, type_name, "--count", str(count), "--wait-ms", "10000")
    try:
        yield reader
    finally:
        if reader.poll() is None:
            reader.kill()


# -- simulated time -------------------------------------------------------------

def test_stepped_clock_drives_a_stream_at_its_rate(robot_bridge, sim_probe):
    sim = robot_bridge
    paused = sim.clock("pause")
    assert paused["mode"] == "paused"
    sim.stream("Ticks", "TestMessage", 50, {"int1": 7})
    with probe_reader(sim_probe, "Ticks", "TestMessage", 10) as reader:
        wait_until(lambda: sim.status()["streams"]["Ticks"]["readers"] == 1, timeout=5,
                   what="reader matched")
        assert sim.status()["clock"]["time_ms"] == paused["time_ms"], "a paused clock stands still"
        stepped = sim.clock("step", 500)
        assert stepped["fired"] == 10
        assert stepped["time_ms"] == pytest.approx(paused["time_ms"] + 500)
        out, _ = reader.communicate(timeout=20)
    assert reader.returncode == 0
    samples = [json.loads(line)["sample"] for line in out.splitlines()]
    assert len(samples) == 10 and all(s["int1"] == 7 for s in samples)
    # Not one period more: a step short of the next one fires nothing.
    assert sim.clock("step", 49)["fired"] == 0
    assert sim.stop_stream("Ticks") == {"topic": "Ticks", "written": 10, "skipped": 0}
    # A stopped stream gives its topic back: streamed and published on again.
    sim.stream("Ticks", "TestMessage", 50, {"int1": 8})
    assert sim.stop_stream("Ticks")["topic"] == "Ticks"
    with probe_reader(sim_probe, "Ticks", "TestMessage", 1) as reader:
        assert sim.publish("Ticks", "TestMessage", {"int1": 9})["int1"] == 9
        out, _ = reader.communicate(timeout=20)
    assert [json.loads(line)["sample"]["int1"] for line in out.splitlines()] == [9]


def test_a_stream_writes_only_while_a_reader_is_matched(robot_bridge):
    sim = robot_bridge
    sim.clock("pause")
    sim.stream("Lonely", "NavigationStatus", 100, {"status": 1})
    assert sim.clock("step", 1000)["fired"] == 10
    assert sim.stop_stream("Lonely") == {"topic": "Lonely", "written": 0, "skipped": 10}
    assert sim.status()["scheduled"] == 0


def test_publish_and_stream_share_the_control_channels_topics(robot_bridge, sim_probe):
    sim = robot_bridge
    sim.clock("pause")
    with probe_reader(sim_probe, "Ticks", "TestMessage", 1) as reader:
        assert sim.publish("Ticks", "TestMessage", {"int1": 1})["int1"] == 1
        reader.communicate(timeout=20)
    # The publish keeps its writer; a stream of the topic gets one of its own,
    # of the same type.
    with pytest.raises(SimulatorError, match="'Ticks' is published with type TestMessage"):
        sim.stream("Ticks", "NavigationStatus", 50, {})
    sim.stream("Ticks", "TestMessage", 50, {"int1": 2})
    with probe_reader(sim_probe, "Ticks", "TestMessage", 3) as reader:
        wait_until(lambda: sim.status()["streams"]["Ticks"]["readers"] == 1, timeout=5,
                   what="reader matched")
        assert sim.clock("step", 100)["fired"] == 2
        out, _ = reader.communicate(timeout=20)
    assert reader.returncode == 0
    assert sorted(json.loads(line)["sample"]["int1"] for line in out.splitlines()) == [1, 2, 2]
    assert sim.stop_stream("Ticks")["written"] == 2
    # And the other way round: a streamed topic is published on.
    sim.stream("Tocks", "TestMessage", 50, {"int1": 4})
    with pytest.raises(SimulatorError, match="'Tocks' is streamed with type TestMessage"):
        sim.publish("Tocks", "Twist", {})
    with probe_reader(sim_probe, "Tocks", "TestMessage", 1) as reader:
        assert sim.publish("Tocks", "TestMessage", {"int1": 5})["int1"] == 5
        out, _ = reader.communicate(timeout=20)
    assert [json.loads(line)["sample"]["int1"] for line in out.splitlines()] == [5]


def test_running_clock_follows_its_factor(robot_bridge):
    sim = robot_bridge
    start = sim.clock("run", 1000)
    assert (start["mode"], start["factor"]) == ("running", 1000)
    time.sleep(0.05)
    # At least 50 s of simulated time passed in 50 ms.
    assert sim.status()["clock"]["time_ms"] - start["time_ms"] >= 50000


@pytest.mark.parametrize("line,message", [
    ("clock", "missing run|pause|step"),
    ("clock walk", "expected run, pause or step"),
    ("clock run 0", "FACTOR must be a number above 0"),
    ("clock run fast", "FACTOR must be"),
    ("clock step -1", "MS must be a whole number"),
    ("clock pause now", "unexpected 'now'"),
    ("stream Ticks TestMessage 0 {}", "PERIOD_MS must be"),
    ("stream Ticks Bogus 10 {}", "unknown message type"),
    ("stream Ticks TestMessage 10 {\"int9\": 1}", "no field 'int9'"),
    ("stream Ticks stop", "no stream on 'Ticks'"),
    ("stream CmdVelTopic Twist 10 {}", "the simulator uses it"),
    ("call Svc RegisterApp {} 60001", "TIMEOUT_MS must be a whole number from 0 to 60000"),
    ("call Svc Bogus {}", "unknown service type"),
    ("call Svc RegisterApp {\"app\": 1}", "no field 'app'"),
    ("call Svc RegisterApp", "missing JSON"),
])
def test_bad_clock_stream_and_call_commands(robot_bridge, line, message):
    with pytest.raises(SimulatorError, match=message):
        robot_bridge.command(line)
    assert robot_bridge.status()["scheduled"] == 0


# -- commands that finish later ---------------------------------------------------------

def test_publish_never_blocks_the_control_channel(robot_bridge):
    sim = robot_bridge
    mark = sim.mark()
    sent = time.monotonic()
    publish = sim.send('publish Nobody NavigationStatus {"status": 1}')
    ping = sim.send("ping")
    sim.answer(ping)
    with pytest.raises(SimulatorError, match="no reader of 'Nobody' matched within 10 s"):
        sim.answer(publish)
    assert time.monotonic() - sent >= 10, "gave up before its wait"
    answers = [e["seq"] for e in sim.events(since=mark)
               if e["event"] in ("ack", "error") and e["seq"] in (publish, ping)]
    assert answers == [ping, publish]


SELF = {"app_id": "self", "app_token": 5, "action": "REGISTER"}


@pytest.mark.parametrize("service,type_name,request_,called,reply", [
    ("RegisterAppService", "RegisterApp", SELF, "RegisterAppService", {"result": True}),
    # The short names that the other commands take.
    ("register", "RegisterApp", SELF, "RegisterAppService", {"result": True}),
    ("enable", "EnableService", {"app_id": "stranger", "app_token": 1, "serv_name": "motion"},
     "EnableServService", {"result": False, "error": 1}),
    # The relay's replies come back to the reply reader of the call from a
    # reply writer of the same process, over the wire: a CommMsgResp (a
    # bounded type) arrives padded to a multiple of 4 bytes.
    ("CommMsgFromServer_In", "CommMsg", {"app_id": "nobody", "message": "{}"},
     "CommMsgFromServer_In", {"result": False, "error": 1}),
    ("CommCommand_In", "CommRequest", {"app_id": "nobody", "command": "x", "message": "{}"},
     "CommCommand_In", {"result": False, "error": 1}),
])
def test_call_reaches_the_simulators_own_services(robot_bridge, service, type_name, request_,
                                                   called, reply):
    sim = robot_bridge
    result = sim.command("call %s %s %s 3000" % (service, type_name, json.dumps(request_)),
                         timeout=10)
    assert result["service"] == called
    assert {k: result["reply"][k] for k in reply} == reply
    if request_ is SELF:
        assert sim.status()["apps"]["self"]["token"] == 5


def test_call_reports_a_missing_server(robot_bridge):
    sim = robot_bridge
    with pytest.raises(SimulatorError, match="no reply from 'CommCommand_In_<app>' within 200 ms"):
        sim.command('call CommCommand_In_<app> CommRequest {"command": "x"} 200')
    with pytest.raises(SimulatorError, match="is called with type CommRequest"):
        sim.command('call CommCommand_In_<app> RegisterApp {}')


def test_a_reply_sent_later_does_not_hold_up_the_next_request(robot_bridge, sim_probe):
    sim = robot_bridge
    assert register(sim_probe)["result"]
    sim.answer_late(1500, service="enable")
    enable = {"app_id": "demo", "app_token": 42, "serv_name": "motion"}
    lates = []

    def start_late_call():
        lates.append(sim_probe.popen("call", "EnableServService", "EnableService",
                                     json.dumps(enable)))
        wait_until(lambda: sim.events("request", service="EnableServService")
                   or lates[-1].poll() is not None, timeout=30, what="request or end of the call")
    try:
        # The request reader is best-effort: a request that beats its match is
        # lost (the call then ends without it), and the call is made again.
        first = repeat_until(
            start_late_call,
            lambda: sim.wait_for("request", service="EnableServService", timeout=5), attempts=3)
        assert call(sim_probe, "EnableServService", "EnableService", enable)["result"]
        lates[-1].communicate(timeout=20)
    finally:
        for late in lates:
            if late.poll() is None:
                late.kill()
            late.stdout.close()
    replies = sim.wait_for_count(2, "reply", service="EnableServService", timeout=5)
    assert replies[0]["request_id"] != first["request_id"], "the prompt reply goes out first"
    assert replies[1]["request_id"] == first["request_id"]
    assert replies[1]["t"] - first["t"] >= 1.4 and replies[1]["reply"]["result"]


# -- modules --------------------------------------------------------------------------

def test_modules_hear_which_applications_enable_them(robot_bridge, sim_probe):
    sim = robot_bridge
    assert register(sim_probe)["result"]
    assert register(sim_probe, "other")["result"]
    for app in ("demo", "other"):
        assert call(sim_probe, "EnableServService", "EnableService",
                    {"app_id": app, "app_token": 42, "serv_name": "lidar"})["result"]
    modules = sim.status()["modules"]
    assert modules["lidar"]["enabled_by"] == ["demo", "other"]
    assert modules["motion"]["enabled_by"] == []
    assert register(sim_probe, "demo", "DEREGISTER")["result"]
    assert sim.status()["modules"]["lidar"]["enabled_by"] == ["other"]


def test_robot_state_starts_from_the_configuration(robot_bridge_factory, sim_probe):
    sim = robot_bridge_factory({"robot": {"start_pose": [1.0, -2.0, 0.5]},
                                "world": {"obstacles": [[3, 3, 0.5]]}, "clock": {"factor": 0}})
    robot = sim.status()["robot"]
    assert robot["pose"] == {"x": 1.0, "y": -2.0, "theta": 0.5}
    assert robot["joints"]["left_arm"] == {"elbow": 0.0, "gripper": 0.0, "shoulder": 0.0}
    rc, _ = sim_probe("publish", "CmdVelTopic", "Twist",
                      json.dumps({"linear": {"x": 0.25, "y": 0.5}, "angular": {"z": -1},
                                  "time": 1}))
    assert rc == 0
    sim.wait_for("cmd_vel")
    assert sim.status()["robot"]["velocity"] == {"linear_x": 0.25, "linear_y": 0.5,
                                                 "angular_z": -1.0}


# -- stopping ---------------------------------------------------------------------------

def test_sigterm_under_a_flood_of_commands_stops_promptly(robot_bridge):
    sim = robot_bridge
    sim.clock("pause")
    stop = threading.Event()
    lines = ("ping\nstatus\nclock step 1\npublish Nobody NavigationStatus {}\n"
             "help\nreceived\n") * 200

    def flood():
        try:
            while not stop.is_set():
                sim.proc.stdin.write(lines)
                sim.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass
    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        sim.wait_for_count(2000, "ack", timeout=10)
        # The flood goes on until the simulator has stopped: one that served
        # the commands before the signal would never stop within the bound.
        assert sim.stop(signal.SIGTERM, timeout=10) == 0
    finally:
        stop.set()
        t.join(5)
    assert sim.events("stopping")[0]["reason"] == "SIGTERM"


# -- malformed samples --------------------------------------------------------------

@pytest.mark.parametrize("payload", [
    b"\x00\x01\x00\x00" + b"\x01" * 7,         # cut short
    b"\x07\x01\x00\x00" + b"\x00" * 56,        # unknown encapsulation
], ids=["cut short", "bad header"])
def test_malformed_topic_samples_lose_nothing_after_them(robot_bridge, sim_probe, payload):
    write_malformed(robot_bridge, sim_probe, "CmdVelTopic", "Twist", payload)
    rc, _ = sim_probe("publish", "CmdVelTopic", "Twist", json.dumps({"linear": {"x": 1}}))
    assert rc == 0
    event = robot_bridge.wait_for("cmd_vel")
    assert event["sample"]["linear"]["x"] == 1.0
    assert len(robot_bridge.cmd_vels()) == 1
