"""Repeated register, enable and drop cycles leave no descriptor or thread behind
(bench/app/soak_app_cycles.py runs the long version and watches memory too)."""
import json
import subprocess
import sys
import textwrap

from app_support import child_import

SCRIPT = child_import("ENABLING_SERVICE_NOT_FOUND", "enable_controller", "register_app") + """
import gc, json, os, sys

def resources():
    with open("/proc/self/status") as status:
        threads = [line for line in status if line.startswith("Threads:")][0]
    return len(os.listdir("/proc/self/fd")), int(threads.split()[1])

seen = []
retried = []
for n in range(int(sys.argv[2])):
    app = register_app("cycling_app", int(sys.argv[1]), on_retry=retried.append)
    motion = enable_controller(app, "motion")
    motion.set_velocities(0.1)
    if n == 0:
        # While registered: a participant with its threads and sockets exists.
        seen.append(resources())
    del motion, app
    gc.collect()
    seen.append(resources())
# Each of these sent a DEREGISTER of its own.
taken_back = sum(str(error) == ENABLING_SERVICE_NOT_FOUND for error in retried)
print(json.dumps({"seen": seen, "taken_back": taken_back}))
"""


def test_cycles_release_every_descriptor_and_thread(robot_bridge, domain_id):
    cycles = 12
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), str(domain_id),
                             str(cycles)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    registered, *after = [tuple(r) for r in out["seen"]]
    assert len(after) == cycles
    assert registered[0] > after[0][0] and registered[1] > after[0][1]
    assert set(after) == {after[0]}, after
    deregistrations = cycles + out["taken_back"]
    assert len(robot_bridge.wait_for_count(deregistrations, "request",
                                           service="RegisterAppService",
                                           predicate=lambda e: e["request"]["action"]
                                           == "DEREGISTER")) == deregistrations
