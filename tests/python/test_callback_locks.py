"""Handing over a goal callback runs Python code (attribute lookups, a
signature read) that may ask the controller for its state, on the same
thread or, after a thread switch, on another: neither may hang. The risky
part runs in a child process with a time limit, so a hang fails the test."""
import subprocess
import sys
import textwrap

import pytest

from app_support import child_import, collect_garbage  # noqa: F401

CHILD = child_import("enable_arms", "enable_controller", "register_app") + textwrap.dedent("""
    import functools, sys, threading
    import tovi

    DOMAIN, KIND, CASE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # Switch threads as often as the interpreter can: a lock held across
    # Python code shows at once.
    sys.setswitchinterval(1e-6)
    app = register_app("lock_app", DOMAIN)
    if KIND == "navigation":
        ctrl = enable_controller(app, "navigation")
        ask = ctrl.is_navigating
        goal = lambda cb: ctrl.navigate_to_coordinate(0.1, 0.0, callback=cb)
    else:
        ctrl = enable_arms(app)
        ask = ctrl.is_moving
        goal = lambda cb: ctrl.set_joints_position("left_arm", {}, callback=cb)

    class Nosy:
        # Every attribute lookup asks the controller for its state.
        def __getattribute__(self, name):
            ask()
            return object.__getattribute__(self, name)

        def __call__(self, ok):
            pass

    def reached(leg, ok):
        pass

    errors = []

    def run(work, rounds):
        try:
            for i in range(rounds):
                work(i)
        except BaseException as e:
            errors.append(e)

    def state(i):
        ask()
        ctrl.was_successful()
        ctrl._check_listeners()

    if CASE == "nosy":
        goal(Nosy())
    else:
        threads = [threading.Thread(target=run, args=(lambda i: goal(functools.partial(reached, i)), 100))
                   for _ in range(4)]
        threads += [threading.Thread(target=run, args=(state, 1000)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
    print("done", flush=True)
""")


@pytest.mark.parametrize("case", ["nosy", "partial_threads"])
@pytest.mark.parametrize("kind", ["navigation", "arms"])
def test_callback_validation_that_asks_the_controller_does_not_hang(
        robot_bridge, domain_id, kind, case):
    # Statuses stay as they are: every goal is accepted.
    robot_bridge.command("nav_hold on")
    robot_bridge.command("arms hold joints")
    try:
        result = subprocess.run([sys.executable, "-c", CHILD, str(domain_id), kind, case],
                                capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        result = None
    assert result is not None, "hung: %s goal with a %s callback" % (kind, case)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
