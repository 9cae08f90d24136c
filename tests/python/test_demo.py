"""The main job: the demo script runs the simulator and the example application."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_demo_drives_a_square_then_moves_the_robot(build_dir, domain_id):
    result = subprocess.run(
        [os.path.join(ROOT, "scripts", "run-demo.sh"), "--build-dir", os.path.abspath(build_dir),
         "--domain", str(domain_id), "--side-seconds", "0.3"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "square done" in out and "demo: done" in out
    commands = [line for line in out.splitlines() if "[robot] [cmd_vel]" in line]
    assert len(commands) >= 9  # at least one per side and turn, and the stops
    assert commands[-1].endswith("linear (0, 0, 0) angular (0, 0, 0) time 0")
    assert "action='DEREGISTER'" in out
    # Then the robot drives to a goal, moves an arm and plays LEDs.
    moves = out[out.index("square done"):]
    for line in ("  goal reached", "  arm moved: left_arm (degrees): ", "move done"):
        assert "\n" + line in moves, line
    for line in ("[nav_status] success (0, own)", "[arm_status] joints 0",
                 "[led] group eyes id 1 duration 1"):
        assert "  [robot] %s\n" % line in moves, line


def run_example(build_dir, script, *args):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build_dir), "python"))
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", script)] + list(args),
                          capture_output=True, text=True, timeout=30, env=env)


@pytest.mark.parametrize("script, app_id", [("drive_square.py", "square_demo"),
                                            ("move_robot.py", "move_demo")])
def test_example_fails_without_a_bridge(build_dir, domain_id, script, app_id):
    result = run_example(build_dir, script, "--domain", str(domain_id))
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
    result = run_example(build_dir, "move_robot.py", "--domain", str(domain_id), *args)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.splitlines()[-1] == "FAILED: " + failure
    robot_bridge.wait_for("request", predicate=lambda e: e["request"].get("action") == "DEREGISTER")
