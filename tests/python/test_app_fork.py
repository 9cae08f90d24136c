"""A process forked while registered: the child inherits the handle and the
controllers but none of the DDS threads behind them. The child must leave the
robot bridge alone (its objects refuse to work, its exit sends nothing) and end
cleanly; the parent keeps its registration and its controllers."""
import subprocess
import sys
import textwrap

import pytest

from app_support import child_import, collect_garbage, final_deregistrations  # noqa: F401

PRELUDE = child_import("enable_controller", "register_app") + """
import gc, os, sys, time
import tovi
DOMAIN = int(sys.argv[1])
app = register_app("fork_parent", DOMAIN)
motion = enable_controller(app, "motion")

def parent_process_error(call):
    try:
        call()
    except tovi.ToviApplicationException as e:
        return str(e)
    return "no error"
"""

# What the parent does once the child has ended, and what it prints for the test.
PARENT_AFTER = """
status = os.waitpid(pid, 0)[1]
print("child", os.waitstatus_to_exitcode(status), flush=True)
print("connected", app._check_bridge_connection(), flush=True)
motion.set_velocities(x=0.25)
print("parent done", flush=True)
sys.stdin.readline()
"""

# name -> (what the child does, the exit code the parent must see from it)
CHILDREN = {
    "sys_exit": ("""
        sys.exit(0)
        """, 0),
    "os_exit": ("""
        os._exit(3)
        """, 3),
    "drops_inherited_objects": ("""
        del motion, app
        gc.collect()
        sys.exit(0)
        """, 0),
    "methods_refuse": ("""
        errors = [parent_process_error(call) for call in (
            lambda: motion.set_velocities(x=1.0),
            motion.stop_motion,
            motion._check_listeners,
            lambda: app._enable_controller("motion"),
            app._check_bridge_connection)]
        print("\\n".join(errors), flush=True)
        sys.exit(0)
        """, 0),
}


def run_parent(sim, domain_id, child_body):
    script = PRELUDE + "pid = os.fork()\nif pid == 0:\n" + textwrap.indent(
        textwrap.dedent(child_body), "    ") + PARENT_AFTER
    proc = subprocess.Popen([sys.executable, "-c", script, str(domain_id)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    while not lines or lines[-1] != "parent done":
        line = proc.stdout.readline()
        assert line, "parent ended early: %s" % proc.communicate(timeout=10)[1]
        lines.append(line.rstrip("\n"))
    # Still running: the parent's registration must be intact at the bridge.
    status = sim.status()
    _, err = proc.communicate("\n", timeout=20)
    assert proc.returncode == 0, err
    return lines, status, err


def deregistrations(sim):
    """The processes have ended: everything is printed by now."""
    sim.mark()
    return final_deregistrations(sim)


@pytest.mark.parametrize("name", sorted(CHILDREN))
def test_forked_child_leaves_the_parent_registered(robot_bridge, domain_id, name):
    body, child_code = CHILDREN[name]
    lines, status, err = run_parent(robot_bridge, domain_id, body)
    assert "child %d" % child_code in lines, err
    assert "connected True" in lines
    assert "fork_parent" in status["apps"]
    # The parent's command after the fork reached the robot; the parent's exit
    # then deregistered it exactly once (the child sent nothing).
    robot_bridge.wait_for("cmd_vel", predicate=lambda e: e["sample"]["linear"]["x"] == 0.25)
    robot_bridge.wait_for("request", service="RegisterAppService",
                          predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    assert [r["app_id"] for r in deregistrations(robot_bridge)] == ["fork_parent"]
    if name == "methods_refuse":
        errors = lines[:5]
        assert all("parent process" in e for e in errors), lines


def test_child_registers_anew(robot_bridge, domain_id):
    """The child forgets the inherited handle without touching DDS and may then
    register under its own id; both registrations live side by side."""
    body = """
        child = register_app("fork_child", DOMAIN)
        enable_controller(child, "motion").set_velocities(x=0.5)
        print("child registered", flush=True)
        del child
        gc.collect()
        sys.exit(0)
        """
    lines, status, err = run_parent(robot_bridge, domain_id, body)
    assert "child 0" in lines, err
    assert "child registered" in lines
    assert sorted(status["apps"]) == ["fork_parent"]
    robot_bridge.wait_for("cmd_vel", predicate=lambda e: e["sample"]["linear"]["x"] == 0.5)
    robot_bridge.wait_for_count(2, "request", service="RegisterAppService",
                                predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    assert sorted(r["app_id"] for r in deregistrations(robot_bridge)) == [
        "fork_child", "fork_parent"]
