"""The robot and the application on two hosts (two network namespaces joined by
a veth pair, scripts/two-hosts.sh), as on a robot's network: registration, a
navigation goal, a camera stream, velocity commands and a command from the
robot's communication server: everything works
across the link, also when it loses 1 % of the packets and delays them by
20 ms (the kernel's netem, or two-hosts.sh's wire process where the kernel has
none)."""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from app_support import child_import

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TWO_HOSTS = os.path.join(ROOT, "scripts", "two-hosts.sh")
LOSSY = "loss 1% delay 20ms"
NETEM_MISSING = 3  # two-hosts.sh's status when neither netem nor its wire can make the link
COMMANDS = 50
FRAMES = 10

# A registration or an enabling whose reply was lost on the lossy link is
# asked again, as a framework would.
LAPTOP = child_import("enable_controller", "register_app") + """
import json, sys, time
import tovi

DOMAIN, COMMANDS, FRAMES = (int(a) for a in sys.argv[1:4])


def poll(controller, done, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        controller._check_fast_listeners()
        controller._check_listeners()
        time.sleep(0.005)


app = register_app("laptop_app", DOMAIN)
nav = enable_controller(app, "navigation")
cameras = enable_controller(app, "cameras")
motion = enable_controller(app, "motion")
out = {"permissions_ok": True}

results = []
nav.navigate_to_coordinate(0.5, 0.0, callback=results.append)
poll(nav, lambda: results)
out["goal"] = results

sizes = []
cameras.create_frame_listener("head", lambda frame: sizes.append(len(frame)), True)
cameras.enable_camera("head")
poll(cameras, lambda: len(sizes) >= FRAMES)
image = cameras.take_snapshot("head")
out["frames"] = sizes
out["image_shape"] = list(image.shape)

for i in range(COMMANDS):
    motion.set_velocities(x=(i + 1) / 1000.0)

# The robot's communication server asks for a command: answered at a poll.
comm = enable_controller(app, "communication")
asked = []
comm.register_command("add", lambda data: asked.append(data) or data["a"] + data["b"])
poll(comm, lambda: asked, timeout=30.0)
out["command"] = asked
# The server asks again when a reply was lost: linger until it has been
# quiet for a while, so that a later request still finds the application.
seen, quiet_since, deadline = len(asked), time.monotonic(), time.monotonic() + 60.0
while time.monotonic() - quiet_since < 3.0 and time.monotonic() < deadline:
    comm._check_listeners()
    if len(asked) != seen:
        seen, quiet_since = len(asked), time.monotonic()
    time.sleep(0.005)

print(json.dumps(out), flush=True)
"""

# The communication server on the robot: asks the laptop's application for a
# command, again while the application is not there yet or a reply was lost.
SERVER = child_import("enable_controller", "register_comm_server") + """
import json, sys, time
import tovi

handle = register_comm_server(int(sys.argv[1]))
comm = enable_controller(handle, "communication")
deadline = time.monotonic() + 90
while True:
    try:
        result = comm.server_command_request("laptop_app", "add", {"a": 2, "b": 3})
        break
    except tovi.ToviCommunicationException:  # not registered yet, or a reply lost
        if time.monotonic() > deadline:
            raise
        time.sleep(0.2)
print(json.dumps({"result": result}), flush=True)
"""


def link_bytes(state, host):
    out = subprocess.run([TWO_HOSTS, "run", state, host, "ip", "-s", "-j", "link", "show",
                          "tovi-" + host], capture_output=True, text=True, check=True).stdout
    stats = json.loads(out)[0]["stats64"]
    return stats["tx"]["bytes"], stats["rx"]["bytes"]


Hosts = collections.namedtuple("Hosts", "state lossy")


@pytest.fixture
def hosts(request):
    """Up: the state directory of scripts/two-hosts.sh, with the link as the
    test's parameter asks; down after the test."""
    state = tempfile.mkdtemp(prefix="tovi-two-hosts-")
    args = [TWO_HOSTS, "up", state]
    if request.param:
        args += ["--netem", request.param]
    result = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if result.returncode == NETEM_MISSING:
        shutil.rmtree(state)
        pytest.skip("the lossy link cannot be made: %s" % result.stderr.strip())
    assert result.returncode == 0, result.stderr
    yield Hosts(state, bool(request.param))
    subprocess.run([TWO_HOSTS, "down", state], check=True, timeout=30)
    shutil.rmtree(state)


@pytest.mark.parametrize("hosts", [None, LOSSY], ids=["clean", "lossy"], indirect=True)
def test_robot_and_application_on_two_hosts(hosts, robot_bridge_factory, build_dir, domain_id):
    sim = robot_bridge_factory(wrapper=[TWO_HOSTS, "run", hosts.state, "robot"])
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build_dir), "python"))
    server = subprocess.Popen(
        [TWO_HOSTS, "run", hosts.state, "robot", sys.executable, "-c", textwrap.dedent(SERVER),
         str(domain_id)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    laptop = subprocess.run(
        [TWO_HOSTS, "run", hosts.state, "laptop", sys.executable, "-c", textwrap.dedent(LAPTOP),
         str(domain_id), str(COMMANDS), str(FRAMES)],
        capture_output=True, text=True, timeout=120, env=env)
    if laptop.returncode != 0:
        server.kill()
    server_out, server_err = server.communicate(timeout=120)
    assert laptop.returncode == 0, laptop.stdout + laptop.stderr
    out = json.loads(laptop.stdout.splitlines()[-1])
    # The command crossed the link both ways: asked on the laptop, its result
    # back on the robot.
    assert server.returncode == 0, server_out + server_err
    assert json.loads(server_out.splitlines()[-1]) == {"result": 5}
    assert out["command"] and all(data == {"a": 2, "b": 3} for data in out["command"])

    # Registration came from the laptop, and log records (those written once
    # the bridge reads the log topic).
    sim.wait_for("request", service="RegisterAppService",
                 predicate=lambda e: e["request"]["app_id"] == "laptop_app")
    sim.wait_for("log", app_id="laptop_app")
    # The goal was reached and reported back across the link.
    assert out["goal"] == [True]
    assert [e["status"] for e in sim.events("nav_status")][-2:] == [2, 0]
    # Frames, each one whole: decoded, it is the camera's picture.
    assert len(out["frames"]) >= FRAMES and min(out["frames"]) > 0
    assert out["image_shape"] == [240, 320, 3]
    # The velocity commands, in order and each once. A writer keeps only its
    # latest sample: on the lossy link a command whose datagram was lost, and
    # not repaired within its second of acknowledgement wait (repair waits for
    # the writer's heartbeat), is superseded by the next one.
    sim.wait_for("request", service="RegisterAppService",
                 predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    sent = [round(e["sample"]["linear"]["x"] * 1000) for e in sim.events("cmd_vel")]
    moving = [x for x in sent if x > 0]
    assert moving == sorted(set(moving)) and set(moving) <= set(range(1, COMMANDS + 1))
    if not hosts.lossy:
        assert moving == list(range(1, COMMANDS + 1)) and sent[-1] == 0
    else:
        assert len(moving) >= COMMANDS * 0.8, sent
    # And all of it crossed the link.
    robot_tx, robot_rx = link_bytes(hosts.state, "robot")
    laptop_tx, laptop_rx = link_bytes(hosts.state, "laptop")
    assert robot_tx >= sum(out["frames"]) and laptop_rx >= sum(out["frames"])
    assert laptop_tx > 0 and robot_rx > 0
