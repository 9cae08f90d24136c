"""A Python process that ends while it still holds handles or controllers, or
that is interrupted, ends cleanly: no crash, no hang, and the robot is told."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from app_support import (child_import, collect_garbage,  # noqa: F401
                         final_deregistrations, last_token)
from simulator import wait_until

ZERO = {"linear": {"x": 0.0, "y": 0.0, "z": 0.0}, "angular": {"x": 0.0, "y": 0.0, "z": 0.0},
        "time": 0.0}

# The registrations and enablings here are only the way to what a test checks.
HELPERS = child_import("REGISTRATION_UNANSWERED", "enable_controller", "register_app",
                       "register_comm_server")

PRELUDE = HELPERS + """
import gc, os, sys, threading, time
import tovi
DOMAIN = int(sys.argv[1])
"""

# name -> (script, expected exit status, app ids that must deregister)
SCRIPTS = {
    "handle_and_controller_held": ("""
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        motion.set_velocities(x=1.0)
        """, 0, ["exit_app"]),
    "controller_outlives_handle": ("""
        motion = enable_controller(register_app("exit_app", DOMAIN), "motion")
        motion.set_velocities(x=1.0)
        """, 0, ["exit_app"]),
    "handle_in_reference_cycle": ("""
        class Holder: pass
        holder = Holder()
        holder.me = holder
        holder.app = register_app("exit_app", DOMAIN)
        holder.motion = enable_controller(holder.app, "motion")
        holder.motion.set_velocities(x=1.0)
        del holder
        """, 0, ["exit_app"]),
    "references_never_released": ("""
        import ctypes
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        motion.set_velocities(x=1.0)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(app))
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(motion))
        """, 0, ["exit_app"]),
    "uncaught_exception": ("""
        app = register_app("exit_app", DOMAIN)
        enable_controller(app, "motion").set_velocities(x=1.0)
        raise RuntimeError("application failed")
        """, 1, ["exit_app"]),
    "released_and_new_handle": ("""
        class Handler:
            def __init__(self, token): self.token = token
            def _get_app_token(self): return self.token
        old = register_comm_server(DOMAIN)
        print("registered", flush=True)
        tovi._deregister_comm_server_mode(Handler(int(sys.stdin.readline())))
        new = register_app("exit_app", DOMAIN)
        enable_controller(new, "motion").set_velocities(x=1.0)
        """, 0, ["comm_server_mode", "exit_app"]),
    # The exit hook lets go of the sensors controller, which only the handle
    # holds; its listener's callable then drops the handle and the motion
    # controller from its __del__.
    "listener_callable_drops_objects": ("""
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        class Dropper:
            def on_edge(self): pass
            def __del__(self):
                global app, motion
                app = motion = None
        enable_controller(app, "sensors").create_boolean_listener(
            "drop", Dropper().on_edge, ["line_sensor/left"])
        motion.set_velocities(x=1.0)
        """, 0, ["exit_app"]),
    "thread_sending_at_exit": ("""
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        def drive():
            while True:
                motion.set_velocities(x=1.0)
        threading.Thread(target=drive, daemon=True).start()
        time.sleep(0.2)
        """, 0, ["exit_app"]),
}


def run_script(body, domain_id, stdin_text=None):
    script = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(domain_id)], input=stdin_text,
                          capture_output=True, text=True, timeout=30)


def assert_stopped_and_deregistered(sim, app_ids, since=0):
    wait_until(lambda: len(final_deregistrations(sim, since)) >= len(app_ids),
               timeout=5.0, what="deregistration of %s" % app_ids)
    assert sorted(r["app_id"] for r in final_deregistrations(sim, since)) == sorted(app_ids)
    sim.wait_for("cmd_vel", since=since, predicate=lambda e: e["sample"] == ZERO)


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_exit_with_live_objects(robot_bridge, domain_id, name):
    body, status, app_ids = SCRIPTS[name]
    stdin_text = None
    if name == "released_and_new_handle":
        # The framework knows the token; here the simulator tells it: the
        # token of the last attempt, the one that registered.
        proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body),
                                 str(domain_id)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "registered\n", proc.communicate(timeout=30)[1]
        robot_bridge.mark()
        token = last_token(robot_bridge, "ENABLE_COMM_SERVER")
        out, err = proc.communicate("%d\n" % token, timeout=30)
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    else:
        result = run_script(body, domain_id, stdin_text)
    assert result.returncode == status, result.stderr
    assert "terminate" not in result.stderr
    assert_stopped_and_deregistered(robot_bridge, app_ids)


def test_interrupted_polling_loop(robot_bridge, domain_id):
    body = """
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        print("driving", flush=True)
        while True:
            motion.set_velocities(x=1.0)
            motion._check_listeners()
            time.sleep(0.001)
        """
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body),
                             str(domain_id)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline() == "driving\n"
    robot_bridge.wait_for("cmd_vel")
    mark = robot_bridge.mark()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=10)
    # An unhandled KeyboardInterrupt ends Python by SIGINT, after its clean-up.
    assert proc.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err
    assert_stopped_and_deregistered(robot_bridge, ["exit_app"], since=mark)


def test_exit_cuts_a_retry_sequence_short(domain_id):
    """A thread still trying to reach the bridge in communication-server mode
    (up to half a minute) does not hold the process's exit up."""
    body = """
        threading.Thread(target=lambda: tovi._register_comm_server_mode(domain_id=DOMAIN),
                         daemon=True).start()
        sys.stdin.readline()  # exits once the first pause between attempts has begun
        """
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body),
                             str(domain_id)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if "Trying again... (1/5)" in line:
                break
        assert seen and "Trying again... (1/5)" in seen[-1], "".join(seen)
        # Cut short: the rest of the sequence would take another 20 s and more.
        _, err = proc.communicate(input="\n", timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, "".join(seen) + err


# An atexit handler registered before tovi is imported runs after tovi's own
# exit hook: what it does sees a shut-down SDK.
LATE_PRELUDE = """
import atexit, gc, sys, threading, time
DOMAIN = int(sys.argv[1])

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

def late():
    for line in late_calls():
        print("late", line, flush=True)

atexit.register(late)
""" + HELPERS + """
import tovi
"""


def test_calls_after_the_exit_hook(robot_bridge, domain_id):
    """Registering or enabling is refused; a controller does nothing, safely."""
    body = """
        app = register_app("exit_app", DOMAIN)
        motion = enable_controller(app, "motion")
        motion.set_velocities(x=1.0)

        def late_calls():
            return [outcome(lambda: tovi._register_app("late_app", domain_id=DOMAIN)),
                    outcome(lambda: tovi._register_comm_server_mode(domain_id=DOMAIN)),
                    outcome(lambda: app._enable_controller("motion")),
                    outcome(lambda: motion.set_velocities(x=2.0)),
                    outcome(motion.stop_motion),
                    outcome(motion._check_listeners)]
        """
    result = subprocess.run([sys.executable, "-c", LATE_PRELUDE + textwrap.dedent(body),
                             str(domain_id)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    late = [line[len("late "):] for line in result.stdout.splitlines()]
    refused = "ToviApplicationException: Tovi is shutting down with the Python interpreter"
    assert [line.startswith(refused) for line in late] == [True] * 3 + [False] * 3, late
    assert late[3:] == ["ok"] * 3
    assert_stopped_and_deregistered(robot_bridge, ["exit_app"])
    assert {r["app_id"] for r in robot_bridge.requests()} == {"exit_app"}
    assert all(s["linear"]["x"] != 2.0 for s in robot_bridge.cmd_vels())


def test_thread_parked_at_exit_holds_no_lock(robot_bridge, domain_id):
    """A thread that keeps registering while the process exits is parked on its
    way back; a call made after the exit hook must not wait for it forever."""
    body = """
        app = register_app("exit_app", DOMAIN)

        def hammer():
            while True:
                try:
                    tovi._register_app("exit_app", domain_id=DOMAIN)
                except tovi.ToviException:
                    pass

        def late_calls():
            return [outcome(lambda: app._enable_controller("motion"))]

        threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.3)
        """
    result = subprocess.run([sys.executable, "-c", LATE_PRELUDE + textwrap.dedent(body),
                             str(domain_id)], capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, result.stderr
    assert "late ToviApplicationException: Tovi is shutting down" in result.stdout
    # Nor did the hammering thread get a registration in while the process exited.
    assert result.stderr.count("Tovi App created") == 1, result.stderr
    robot_bridge.wait_for("request", service="RegisterAppService",
                          predicate=lambda e: e["request"]["action"] == "DEREGISTER")


def test_exit_while_a_thread_drops_handles(robot_bridge, domain_id):
    """The exit hook meets handles and controllers in the middle of their
    destruction on another thread (which waits on DDS without the interpreter
    lock): the process still ends cleanly and every registration is undone."""
    body = """
        def unanswered(error):
            if str(error) == REGISTRATION_UNANSWERED:
                print("unanswered", flush=True)

        def cycle():
            while True:
                app = register_app("exit_app", DOMAIN, on_retry=unanswered)
                enable_controller(app, "motion").set_velocities(x=1.0)
                del app

        threading.Thread(target=cycle, daemon=True).start()
        time.sleep(1.5)  # into the second or third cycle
        """
    result = run_script(body, domain_id)
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr
    robot_bridge.mark()  # everything the simulator received is printed by now
    actions = [r["action"] for r in robot_bridge.requests()]
    registers, deregisters = actions.count("REGISTER"), actions.count("DEREGISTER")
    # A registration whose reply was lost (the bridge may hold it) was made
    # again under the same id, which replaces it there: only such a REGISTER
    # may go without a DEREGISTER of its own.
    unanswered = result.stdout.count("unanswered\n")
    assert 0 < deregisters <= registers <= deregisters + unanswered, (actions, unanswered)
    assert robot_bridge.status()["apps"] == {}


# Every controller the simulator grants, with listeners, a camera streaming and
# a goal in progress; then the script ends or is interrupted while it polls.
EVERY_CONTROLLER = """
    app = register_app("exit_app", DOMAIN)
    ctl = {name: enable_controller(app, name) for name in
           ["arms", "cameras", "communication", "interactions", "lidar", "motion", "navigation",
            "sensors"]}
    # Long before the goal: the robot's latest command wins, and a velocity
    # command that it handled after the goal would end it.
    ctl["motion"].set_velocities(x=0.1)
    ctl["communication"].create_incoming_msg_listener(lambda message: None)
    ctl["communication"].register_command("ping", lambda data: data)
    ctl["communication"].send_msg({"to": "nobody"})
    ctl["cameras"].enable_camera("head")
    ctl["cameras"].create_frame_listener("head", lambda frame: None, True)
    ctl["cameras"].enable_camera_streaming("head")
    ctl["lidar"].create_obstacle_listener("near", lambda: None, -0.5, 0.5, 0.0, 0.5)
    ctl["sensors"].create_boolean_listener("line", lambda: None, ["line_sensor/left"])
    ctl["arms"].set_joints_position("left_arm", {"elbow": 1.0})
    ctl["navigation"].navigate_to_coordinate(15.0, 0.0)

    def poll():
        for c in ctl.values():
            c._check_fast_listeners()
            c._check_listeners()

    while not ctl["navigation"].is_navigating():
        poll()
    print("polling", flush=True)
    deadline = time.monotonic() + (1e9 if sys.argv[2] == "sigint" else 0.3)
    while time.monotonic() < deadline:
        poll()
        time.sleep(0.001)
    """


@pytest.mark.parametrize("ending", ["exit", "sigint"])
def test_every_controller_at_exit(robot_bridge_factory, domain_id, ending):
    """The shut-down tells the robot what the controllers' finishing sends:
    cameras' streaming off, the goal in progress cancelled, then DEREGISTER;
    motion stops."""
    sim = robot_bridge_factory({"world": {"bounds": [-20, -20, 20, 20]}})
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(EVERY_CONTROLLER),
                             str(domain_id), ending], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "polling\n", proc.communicate(timeout=30)[1]
    mark = sim.mark()
    if ending == "sigint":
        proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    if ending == "sigint":
        assert proc.returncode == -signal.SIGINT, err
        assert "KeyboardInterrupt" in err
    else:
        assert proc.returncode == 0, err
    for crash in ("terminate called", "Segmentation fault", "core dumped", "Fatal Python"):
        assert crash not in err
    assert_stopped_and_deregistered(sim, ["exit_app"], since=mark)

    def index(predicate):
        found = [i for i, e in enumerate(sim.events()) if i >= mark and predicate(e)]
        assert found, sim.recent_output()
        return found[0]

    streaming_off = [index(lambda e, name=name: e["event"] == "request"
                           and e["service"] == "CamerasStreamingEnable"
                           and e["request"]["camera_name"] == name
                           and not e["request"]["enable"]) for name in ("head", "base")]
    cancel = index(lambda e: e["event"] == "nav_goal" and e["sample"]["cancel"])
    deregister = index(lambda e: e["event"] == "request" and e["service"] == "RegisterAppService"
                       and e["request"]["action"] == "DEREGISTER")
    # Finished in name order (cameras before navigation), then deregistered.
    assert streaming_off[0] < streaming_off[1] < cancel < deregister
