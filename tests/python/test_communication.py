"""The communication controller in both modes, against the simulator's relay:
this process plays one side, a peer process (comm_peer.py) the other."""
import json
import os
import struct
import subprocess
import sys
import time

import pytest

import tovi
from app_support import (BRIDGE_WAIT, collect_garbage, enable_controller,  # noqa: F401
                         register_comm_server, registered, until_bridge_answers, warnings_in)
from simulator import wait_until

DOC = "returnsame's docstring"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "comm_peer.py")
APP_ID = "comm_app"
PEER_APP_ID = "peer_app"


class PeerProcess:
    def __init__(self, *argv):
        self.proc = subprocess.Popen([sys.executable, PEER, *map(str, argv)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(self.proc.stdout.readline()) == {"ready": True}

    def ask(self, op, **kwargs):
        self.proc.stdin.write(json.dumps(dict(kwargs, op=op)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError("peer: %s: %s" % tuple(answer["error"]))
        return answer["result"]

    def fails(self, op, **kwargs):
        """The [class name, text] of what the peer's call raised."""
        self.proc.stdin.write(json.dumps(dict(kwargs, op=op)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["error"]

    def wait_state(self, received=0, errors=0, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            state = self.ask("state")
            if len(state["received"]) >= received and len(state["errors"]) >= errors:
                return state
            assert time.monotonic() < deadline, state
            time.sleep(0.01)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
            self.proc.stdin.close()
            assert self.proc.wait(timeout=20) == 0
        self.proc.stdout.close()


# The SDK's client waits a second for the relay's answer, and the relay gives
# the application 800 ms of it: on a loaded machine the answer to a call that
# worked can come after the client stopped waiting. A reply that is wrong, or
# another call's, is still a wrong result.
CLIENT_GAVE_UP = "Not response received from DDS Bridge"


def answered(server_comm, app_id, name, data, retry_on=frozenset({CLIENT_GAVE_UP}),
             timeout=BRIDGE_WAIT):
    """server_command_request(app_id, name, data), made again while it fails
    with a text in `retry_on` (by default: the client gave up waiting for the
    relay's answer) and `timeout` seconds have not passed."""
    return until_bridge_answers(lambda: server_comm.server_command_request(app_id, name, data),
                                retry_on, timeout)


def reach(server_comm, app_id, timeout=10.0):
    """Waits until the relay's commands reach the application. The relay
    forwards once its writer has matched the application's request reader,
    but that reader (best-effort) drops what comes before it has matched the
    writer in turn, which on a loaded machine can take longer: the relay then
    answers "no response". The peer's "ping" answers once the path works."""
    assert answered(server_comm, app_id, "ping", {},
                    {"Not response received", CLIENT_GAVE_UP}, timeout) == "pong"


@pytest.fixture
def peers(robot_bridge, domain_id):
    started = []

    def start(mode, server=None):
        """A peer process; an application is reached from `server` first, if given."""
        argv = ("app", PEER_APP_ID, domain_id) if mode == "app" else ("server", domain_id)
        started.append(PeerProcess(*argv))
        if server is not None:
            reach(server, PEER_APP_ID)
        return started[-1]

    yield start
    for peer in started:
        peer.close()


@pytest.fixture
def app(robot_bridge, domain_id):
    with registered(APP_ID, domain_id) as handle:
        yield handle


@pytest.fixture
def app_comm(app):
    return enable_controller(app, "communication")


@pytest.fixture
def server_comm(robot_bridge, domain_id):
    handle = register_comm_server(domain_id)
    yield enable_controller(handle, "communication")
    del handle


def poll_until(comm, done, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline
        comm._check_listeners()
        time.sleep(0.001)


def delivered_to(sim, app_id, count):
    """True once the relay wrote `count` messages to applications and the
    reader of `app_id` has acknowledged every message written to it."""
    relay = sim.status()["modules"]["communication"]
    topic = relay["app_topics"].get(app_id, {})
    return relay["relayed"]["to_apps"] >= count and topic.get("readers", 0) > 0 \
        and topic["acknowledged"]


def raises(cls, text, call, *args):
    with pytest.raises(cls) as raised:
        call(*args)
    assert str(raised.value) == text
    return raised


METHODS = ["send_msg", "create_incoming_msg_listener", "register_command", "server_send_msg",
           "server_create_incoming_msg_listener", "server_command_request"]


def test_surface():
    for name in METHODS:
        assert DOC in getattr(tovi.CommunicationController, name).__doc__
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.CommunicationController()


# Arguments that would fail on their own (a callable with no parameter, data
# json cannot encode): the mode check comes first.
BAD_DATA = {"x": {1, 2}}
APP_CALLS = [("send_msg", (BAD_DATA,)), ("create_incoming_msg_listener", (lambda: 0,)),
             ("register_command", ("c", lambda: 0))]
SERVER_CALLS = [("server_send_msg", ("a", BAD_DATA)),
                ("server_create_incoming_msg_listener", (lambda: 0,)),
                ("server_command_request", ("a", "c", BAD_DATA))]


@pytest.mark.parametrize("name, args", SERVER_CALLS)
def test_server_methods_in_application_mode(app_comm, name, args):
    raises(tovi.ToviNotInCommServerMode,
           "This function can only be called in Communication Server Mode",
           getattr(app_comm, name), *args)
    assert issubclass(tovi.ToviNotInCommServerMode, tovi.ToviCommunicationException)


@pytest.mark.parametrize("name, args", APP_CALLS)
def test_application_methods_in_server_mode(server_comm, name, args):
    raises(tovi.ToviInCommServerMode,
           "This function can only be called in NOT Communication Server Mode",
           getattr(server_comm, name), *args)


def test_arguments(app_comm, robot_bridge):
    for bad in ([1], "text", None, 3):
        with pytest.raises(TypeError):
            app_comm.send_msg(bad)
    with pytest.raises(TypeError):
        app_comm.send_msg(BAD_DATA)  # json's own error; nothing sent
    assert robot_bridge.received().get("CommMsgFromApp_In", 0) == 0


def test_listener_and_command_registration(app_comm):
    app_comm.create_incoming_msg_listener(lambda data: None)
    raises(tovi.ToviListenerAlreadyCreated, "Listener with name '__incoming_msg' already exists.",
           app_comm.create_incoming_msg_listener, lambda data: None)
    with pytest.raises(tovi.ToviInvalidCallback):
        app_comm.register_command("first", lambda: None)
    app_comm.register_command("first", lambda data: 1)
    raises(tovi.ToviCommCommandAlreadyRegistered, "Command first already registered",
           app_comm.register_command, "first", lambda data: 2)
    app_comm.register_command("second", lambda data: 2)
    with pytest.raises(tovi.ToviInvalidCallback):
        app_comm.register_command("third", 5)


def test_server_listener_registration(server_comm):
    with pytest.raises(tovi.ToviInvalidCallback):
        server_comm.server_create_incoming_msg_listener(lambda data: None)
    server_comm.server_create_incoming_msg_listener(lambda app, data: None)
    raises(tovi.ToviListenerAlreadyCreated,
           "Listener with name '__server_incoming_msg' already exists.",
           server_comm.server_create_incoming_msg_listener, lambda app, data: None)


def test_messages_from_the_application(app_comm, peers):
    server = peers("server")
    sent = [{"n": 1}, {"text": "h\u00e9llo", "list": [1, 2.5, None, True]}, {}]
    for data in sent:
        app_comm.send_msg(data)
    state = server.wait_state(received=len(sent))
    assert state["received"] == [[APP_ID, data] for data in sent]


def test_messages_to_the_application_wait_for_a_listener(app_comm, peers, robot_bridge):
    server = peers("server")
    for n in range(3):
        server.ask("send", data={"n": n}, app_id=APP_ID)
    # The relay accepts a message before it is on its way: wait until the
    # application's reader (reliable) has acknowledged all three.
    wait_until(lambda: delivered_to(robot_bridge, APP_ID, 3), timeout=10,
               what="three messages at the application")
    got = []
    app_comm._check_listeners()  # no listener yet: they wait
    app_comm.create_incoming_msg_listener(got.append)
    for n in range(3):
        app_comm._check_listeners()
        assert got == [{"n": k} for k in range(n + 1)]  # one per poll, oldest first
    app_comm._check_listeners()
    assert len(got) == 3


def test_a_raising_listener_loses_only_its_message(app_comm, peers):
    server = peers("server")
    got = []

    def listener(data):
        if data["n"] == 0:
            raise KeyError("listener")
        got.append(data)
    app_comm.create_incoming_msg_listener(listener)
    for n in range(3):
        server.ask("send", data={"n": n}, app_id=APP_ID)
    with pytest.raises(KeyError):
        poll_until(app_comm, lambda: False)
    poll_until(app_comm, lambda: len(got) == 2)
    assert got == [{"n": 1}, {"n": 2}]


@pytest.mark.parametrize("kind, data, expected", [
    ("echo", {"a": [1, {"b": None}]}, {"a": [1, {"b": None}]}),
    ("none", {}, None),
    ("number", {}, 42.5),
    ("text", {}, "done"),
    ("list", {}, [1, "two", None, [3]]),
])
def test_command_results(server_comm, peers, kind, data, expected):
    app = peers("app", server_comm)
    app.ask("command", name=kind, kind=kind)
    assert answered(server_comm, PEER_APP_ID, kind, data) == expected


def test_reply_codes(server_comm, peers):
    app = peers("app", server_comm)
    app.ask("command", name="raise", kind="raise")
    app.ask("command", name="unencodable", kind="unencodable")
    raises(tovi.ToviCommNotRegisteredApp, "App 'nobody' not registered",
           server_comm.server_send_msg, "nobody", {})
    raises(tovi.ToviCommNotRegisteredApp, "App 'nobody' not registered",
           server_comm.server_command_request, "nobody", "raise", {})
    raises(tovi.ToviCommNotRegisteredCommand, "Command 'missing' not registered in app 'peer_app'",
           server_comm.server_command_request, PEER_APP_ID, "missing", {})
    # A callable that fails is answered at once, and its error reaches the poll.
    for command, error in (("raise", "ValueError"), ("unencodable", "TypeError")):
        started = time.monotonic()
        raises(tovi.ToviCommunicationException, "Could not request command to app",
               server_comm.server_command_request, PEER_APP_ID, command, {"k": 1})
        assert time.monotonic() - started < 0.8
    state = app.wait_state(errors=2)
    assert [e[0] for e in state["errors"]] == ["ValueError", "TypeError"]
    assert state["errors"][0][1] == "command failed: {'k': 1}"
    # An application that does not poll: the relay gives up.
    app.ask("pause", on=True)
    raises(tovi.ToviCommunicationException, "Not response received",
           server_comm.server_command_request, PEER_APP_ID, "raise", {})
    app.ask("pause", on=False)
    for cls in (tovi.ToviCommNotRegisteredApp, tovi.ToviCommNotRegisteredCommand):
        assert issubclass(cls, tovi.ToviCommunicationException)


def test_no_bridge(server_comm, robot_bridge):
    robot_bridge.stop()
    for call, args in ((server_comm.server_send_msg, ("a", {})),
                       (server_comm.server_command_request, ("a", "c", {}))):
        raises(tovi.ToviCommunicationException, "Not response received from DDS Bridge", call,
               *args)


def test_burst_each_way_in_order(app_comm, peers):
    count = 1000
    server = peers("server")
    got = []
    app_comm.create_incoming_msg_listener(got.append)
    for i in range(count):
        app_comm.send_msg({"i": i})
    server.ask("send", data={}, app_id=APP_ID, count=count)
    poll_until(app_comm, lambda: len(got) == count, timeout=20)
    assert got == [{"i": i} for i in range(count)]
    state = server.wait_state(received=count, timeout=20)
    assert state["received"] == [[APP_ID, {"i": i}] for i in range(count)]


def test_full_queue_drops_and_reports_once(server_comm, peers, robot_bridge, capfd):
    app = peers("app", server_comm)
    count = 4096 + 300
    app.ask("send", data={}, count=count)
    deadline = time.monotonic() + 20
    while robot_bridge.status()["modules"]["communication"]["relayed"]["to_server"] < count:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.5)  # the last ones on their way from the relay
    got = []
    server_comm.server_create_incoming_msg_listener(lambda app_id, data: got.append(data["i"]))
    capfd.readouterr()
    server_comm._check_listeners()
    server_comm._check_listeners()
    dropped = warnings_in(capfd.readouterr().err)
    assert len(dropped) == 1, dropped
    assert dropped[0] == "Queue of messages from applications full (4096): 300 messages dropped"
    assert got == [0, 1]  # the oldest are kept


# ---- the relay's scripted faults --------------------------------------------

def test_lost_and_late_messages(app_comm, peers, robot_bridge):
    server = peers("server")
    got = []
    app_comm.create_incoming_msg_listener(got.append)
    robot_bridge.command("relay drop to_server")
    robot_bridge.command("relay delay to_server 300")
    for n in range(3):
        app_comm.send_msg({"n": n})
    # The late one comes last.
    assert server.wait_state(received=2)["received"] == [[APP_ID, {"n": 2}], [APP_ID, {"n": 1}]]

    robot_bridge.command("relay drop to_app")
    robot_bridge.command("relay delay to_app 300")
    for n in range(3):
        server.ask("send", data={"n": n}, app_id=APP_ID)  # each accepted by the relay
    poll_until(app_comm, lambda: len(got) == 2)
    assert got == [{"n": 2}, {"n": 1}]


@pytest.mark.parametrize("script, cls, text, delivered", [
    # The relay's reply codes, known and unknown.
    ("relay refuse to_app 0", tovi.ToviCommunicationException, "Could not send message to app",
     False),
    ("relay refuse to_app 2", tovi.ToviCommunicationException, "Could not send message to app",
     False),
    ("relay refuse to_app 200", tovi.ToviCommunicationException, "Could not send message to app",
     False),
    ("relay refuse to_app 1", tovi.ToviCommNotRegisteredApp, "App 'peer_app' not registered",
     False),
    # No reply from the relay at all, or one later than the client's wait.
    ("relay drop reply", tovi.ToviCommunicationException,
     "Not response received from DDS Bridge", True),
    ("relay delay reply 1300", tovi.ToviCommunicationException,
     "Not response received from DDS Bridge", True),
])
def test_message_replies(server_comm, peers, robot_bridge, script, cls, text, delivered):
    app = peers("app", server_comm)
    robot_bridge.command(script)
    raises(cls, text, server_comm.server_send_msg, PEER_APP_ID, {"n": 0})
    server_comm.server_send_msg(PEER_APP_ID, {"n": 1})  # the next one goes through
    expected = [{"n": 0}] * delivered + [{"n": 1}]
    assert app.wait_state(received=len(expected))["received"] == expected


@pytest.mark.parametrize("script, cls, text", [
    ("relay refuse command 1", tovi.ToviCommNotRegisteredApp, "App 'peer_app' not registered"),
    ("relay refuse command 2", tovi.ToviCommNotRegisteredCommand,
     "Command 'echo' not registered in app 'peer_app'"),
    ("relay refuse command 3", tovi.ToviCommunicationException, "Not response received"),
    ("relay refuse command 0", tovi.ToviCommunicationException, "Could not request command to app"),
    ("relay refuse command 77", tovi.ToviCommunicationException,
     "Could not request command to app"),
    # The command never reaches the application, or reaches it after the
    # relay stopped waiting: the relay answers "no response".
    ("relay drop command", tovi.ToviCommunicationException, "Not response received"),
    ("relay delay command 900", tovi.ToviCommunicationException, "Not response received"),
    # The relay's answer is lost, or comes after the client stopped waiting.
    ("relay drop reply", tovi.ToviCommunicationException,
     "Not response received from DDS Bridge"),
    ("relay delay reply 1300", tovi.ToviCommunicationException,
     "Not response received from DDS Bridge"),
])
def test_command_replies(server_comm, peers, robot_bridge, script, cls, text):
    app = peers("app", server_comm)
    app.ask("command", name="echo", kind="echo")
    robot_bridge.command(script)
    raises(cls, text, server_comm.server_command_request, PEER_APP_ID, "echo", {"n": 0})
    assert answered(server_comm, PEER_APP_ID, "echo", {"n": 1}) == {"n": 1}


def test_a_late_command_within_the_relays_wait_is_answered(server_comm, peers, robot_bridge):
    app = peers("app", server_comm)
    app.ask("command", name="echo", kind="echo")
    robot_bridge.command("relay delay command 300")
    robot_bridge.command("relay delay reply 300")
    started = time.monotonic()
    assert server_comm.server_command_request(PEER_APP_ID, "echo", {"n": 0}) == {"n": 0}
    assert time.monotonic() - started >= 0.6


def test_relay_script_commands(robot_bridge):
    from simulator import SimulatorError
    assert robot_bridge.command("relay drop to_server 0")["to_server"] == 1
    for bad in ("relay", "relay drop", "relay drop nowhere", "relay refuse to_server 1",
                "relay delay reply", "relay refuse command 256", "relay jump reply"):
        with pytest.raises(SimulatorError):
            robot_bridge.command(bad)
    assert robot_bridge.command("relay reset") == {"to_server": 0, "to_app": 0, "command": 0,
                                                  "reply": 0}


# ---- bad input ----------------------------------------------------------------

def comm_msg_payload(app_id, message):
    """A CommMsgSimple sample as bytes on the wire (hex), any bytes in its strings."""
    out = b""
    for field in (app_id, message):
        out += b"\0" * (-len(out) % 4)
        out += struct.pack("<I", len(field) + 1) + field + b"\0"
    return (b"\x00\x01\x00\x00" + out).hex()


@pytest.mark.parametrize("app_id, text, error", [
    (b"hostile", b"not json", "JSONDecodeError"),
    (b"hostile", b'{"a": "\xff\xfe"}', "UnicodeDecodeError"),
    (b"\xff\xfe", b"{}", "UnicodeDecodeError"),
], ids=["not-json", "not-utf8", "app-id-not-utf8"])
def test_bad_messages_from_an_application(server_comm, sim_probe, app_id, text, error):
    got = []
    server_comm.server_create_incoming_msg_listener(lambda app, data: got.append([app, data]))
    for payload in (comm_msg_payload(app_id, text), comm_msg_payload(b"hostile", b'{"ok": 1}')):
        assert sim_probe("raw", "CommMsgFromApp_In", "CommMsgSimple", payload)[0] == 0
    with pytest.raises(Exception) as raised:
        poll_until(server_comm, lambda: False)
    assert type(raised.value).__name__ == error
    poll_until(server_comm, lambda: got)  # only the bad one was lost
    assert got == [["hostile", {"ok": 1}]]


@pytest.mark.parametrize("app_id", ["", "x" * 200, "odd / \u00e9\u4e2d\n\"'<>\t\\"],
                         ids=["empty", "long", "odd"])
def test_odd_app_ids(server_comm, app_id):
    text = "App '%s' not registered" % app_id
    raises(tovi.ToviCommNotRegisteredApp, text, server_comm.server_send_msg, app_id, {})
    raises(tovi.ToviCommNotRegisteredApp, text, server_comm.server_command_request, app_id, "c", {})


def test_odd_command_names(server_comm, peers):
    app = peers("app", server_comm)
    for name in ("", "c" * 200, "odd / \u00e9\u4e2d\n\"'<>\t\\"):
        app.ask("command", name=name, kind="echo")
        assert answered(server_comm, PEER_APP_ID, name, {"name": name}) == {"name": name}
    raises(tovi.ToviCommNotRegisteredCommand,
           "Command 'odd \u00e9' not registered in app 'peer_app'",
           server_comm.server_command_request, PEER_APP_ID, "odd \u00e9", {})


# Samples longer than the endpoints' buffers (the type's maximum size) cannot
# be written: they are refused before anything is sent.
HUGE = {"t": "x" * 3000000}
LONG = "x" * 10000


@pytest.mark.parametrize("mode, method, args, what", [
    ("app", "send_msg", (HUGE,), "Message"),
    ("app", "send_msg", ({"t": "x" * 491},), "Message"),  # one byte too many
    ("server", "server_send_msg", (LONG, {}), "Message"),
    ("server", "server_send_msg", ("a", HUGE), "Message"),
    ("server", "server_command_request", (LONG, "c", {}), "Command request"),
    ("server", "server_command_request", ("a", LONG, {}), "Command request"),
    ("server", "server_command_request", ("a", "c", HUGE), "Command request"),
], ids=["huge-message", "message-one-byte-over", "long-app-id", "huge-server-message",
        "long-target-app-id", "long-command", "huge-argument"])
def test_too_long_to_send(request, robot_bridge, mode, method, args, what):
    comm = request.getfixturevalue("app_comm" if mode == "app" else "server_comm")
    with pytest.raises(tovi.ToviCommunicationException, match="^%s too long to send: " % what):
        getattr(comm, method)(*args)
    received = robot_bridge.received()
    assert all(received.get(key, 0) == 0
               for key in ("CommMsgFromApp_In", "CommMsgFromServer_In", "CommCommand_In")), received


def test_the_longest_message_goes(app_comm, peers):
    server = peers("server")
    longest = {"t": "x" * 490}  # fills the sample exactly
    app_comm.send_msg(longest)
    assert server.wait_state(received=1)["received"] == [[APP_ID, longest]]


def test_a_too_long_result_is_answered(server_comm, peers):
    app = peers("app", server_comm)
    app.ask("command", name="long", kind="long")
    started = time.monotonic()
    raises(tovi.ToviCommunicationException, "Could not request command to app",
           server_comm.server_command_request, PEER_APP_ID, "long", {})
    assert time.monotonic() - started < 0.8  # answered, not left to time out
    error = app.wait_state(errors=1)["errors"][0]
    assert error[0] == "ToviCommunicationException"
    assert error[1].startswith("Command result too long to send: ")
