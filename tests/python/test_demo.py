"""The main job: the demo script runs the simulator and the example application."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_demo_drives_a_square(build_dir, domain_id):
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
    for line in ("server: comm_demo_app says {'hello': 'from comm_demo_app'}",
                 "app: the server says {'welcome': 'comm_demo_app'}",
                 "app: asked to add {'a': 2, 'b': 3}",
                 "server: comm_demo_app computed add(2, 3) = 5",
                 "server: exchange done", "app: exchange done"):
        assert line in out


@pytest.mark.parametrize("script, failed", [
    ("drive_square.py", "register 'square_demo' in domain %d: ToviApplicationException: "
     "Could not connect with DDS-Robot Bridge"),
    ("comm_app.py", "register 'comm_demo_app' in domain %d: ToviApplicationException: "
     "Could not connect with DDS-Robot Bridge"),
])
def test_example_fails_without_a_bridge(build_dir, domain_id, script, failed):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build_dir), "python"))
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", script),
         "--domain", str(domain_id)], capture_output=True, text=True, timeout=30, env=env)
    assert result.returncode == 1
    assert ("FAILED: " + failed % domain_id) in result.stderr
