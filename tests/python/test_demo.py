"""The main job: the demo script runs the simulator and the example applications."""
import os
import subprocess
import sys

import cv2
import pytest

import app_support

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_demo_drives_a_square(build_dir, domain_id, tmp_path):
    result = subprocess.run(
        [os.path.join(ROOT, "scripts", "run-demo.sh"), "--build-dir", os.path.abspath(build_dir),
         "--domain", str(domain_id), "--side-seconds", "0.3"],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "square done" in out and "demo: done" in out
    commands = [line for line in out.splitlines() if "[robot] [cmd_vel]" in line]
    assert len(commands) >= 9  # at least one per side and turn, and the stops
    assert commands[-1].endswith("linear (0, 0, 0) angular (0, 0, 0) time 0")
    assert "action='DEREGISTER'" in out
    check_sense_world(out)
    check_move_robot(out)
    check_communication(out)


def check_sense_world(out):
    """The sensing example stopped for the wall ahead, reacted to the sonar with
    a snapshot, and the demo had the simulator draw the world from above."""
    lines = out.splitlines()
    assert "sense world done" in lines
    stop = next(line for line in lines if line.startswith("obstacle ahead at "))
    # Seen nearer than 1 m, printed to two decimals: 0.996 reads "1.00".
    assert 0 < float(stop.split()[3]) <= 1.0  # "obstacle ahead at D m: stopping"
    assert "- cancel the navigation goal" in lines
    assert any(line.startswith("front sonar reads ") for line in lines)
    assert "snapshot saved: 320x240 pixels" in lines
    pictures = next(line for line in lines if line.startswith("demo: pictures in "))
    folder = pictures[len("demo: pictures in "):]
    snapshot = cv2.imread(os.path.join(folder, "head_camera.jpg"))
    assert snapshot is not None and snapshot.shape == (240, 320, 3)
    world = cv2.imread(os.path.join(folder, "world.png"))
    assert world is not None and world.shape == (480, 480, 3)


def check_move_robot(out):
    """The robot drove to a goal, moved an arm and played LEDs."""
    moves = out[out.index("demo: drive to a goal"):]
    for line in ("  goal reached", "  arm moved: left_arm (degrees): ", "move done"):
        assert "\n" + line in moves, line
    for line in ("[nav_status] success (0, own)", "[arm_status] joints 0",
                 "[led] group eyes id 1 duration 1"):
        assert "  [robot] %s\n" % line in moves, line


def check_communication(out):
    """The communication server and an application exchanged a message each
    way and a command."""
    for line in ("server: comm_demo_app says {'hello': 'from comm_demo_app'}",
                 "app: the server says {'welcome': 'comm_demo_app'}",
                 "app: asked to add {'a': 2, 'b': 3}",
                 "server: comm_demo_app computed add(2, 3) = 5",
                 "server: exchange done", "app: exchange done"):
        assert line in out


def run_example(build_dir, script, *args, retrying=False):
    """Runs an example; `retrying`: its registration and enabling are tried
    again until the bridge answers (app_support.retry_sdk_calls)."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build_dir), "python"))
    runner = [app_support.__file__] if retrying else []
    return subprocess.run([sys.executable] + runner + [os.path.join(ROOT, "examples", script)]
                          + list(args), capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize("example, app_id", [("drive_square.py", "square_demo"),
                                             ("sense_world.py", "sense_demo"),
                                             ("move_robot.py", "move_demo"),
                                             ("comm_app.py", "comm_demo_app")])
def test_example_fails_without_a_bridge(build_dir, domain_id, example, app_id):
    result = run_example(build_dir, example, "--domain", str(domain_id))
    assert result.returncode == 1
    assert ("FAILED: register '%s' in domain %d: ToviApplicationException: "
            "Could not connect with DDS-Robot Bridge" % (app_id, domain_id)) in result.stderr


@pytest.mark.parametrize("args, failure", [
    (["--goal", "9", "0", "0"], "drive to (9.00, 0.00) facing 0 degrees: the robot reports "
                                "that the goal failed"),
    (["--angle", "30"], "move left_arm's elbow to 30.0 degrees: ToviArmsOutOfRange: "
                        "Joint 'elbow' position out of range."),
    (["--arm", "third_arm"], "read third_arm's joints: KeyError: 'third_arm'"),
], ids=["unreachable goal", "out of range", "unknown arm"])
def test_move_robot_reports_the_step_that_failed(robot_bridge, build_dir, domain_id, args,
                                                 failure):
    result = run_example(build_dir, "move_robot.py", "--domain", str(domain_id), *args,
                         retrying=True)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.splitlines()[-1] == "FAILED: " + failure
    robot_bridge.wait_for("request", predicate=lambda e: e["request"].get("action") == "DEREGISTER")
