"""Dropping a handle or a motion controller, and sending a navigation goal or
an LED interaction, wait on DDS (the deregistration reply, the acknowledgement
of a command) without the interpreter lock: other Python threads keep running
meanwhile."""
import gc
import os
import signal
import threading
import time

from app_support import collect_garbage, enable_controller, register_app  # noqa: F401
from simulator import wait_until


class Ticker:
    """A thread that notes the time every few milliseconds."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def longest_gap(self, start, end):
        inside = [start] + [t for t in self.ticks if start <= t <= end] + [end]
        return max(b - a for a, b in zip(inside, inside[1:]))


def stopped(pid):
    """Whether every thread of the process has stopped: until then one of them
    may still answer."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
            states.append(stat.read().rsplit(")", 1)[1].split()[0])
    return all(state in ("T", "t") for state in states)


def while_the_bridge_is_stopped(sim, steps):
    """Runs each (name, step) while the bridge answers nothing, so that every
    wait runs to its limit; gives (name, how long it took, the longest stall of
    another Python thread meanwhile)."""
    ticker = Ticker()
    os.kill(sim.proc.pid, signal.SIGSTOP)
    try:
        wait_until(lambda: stopped(sim.proc.pid), what="bridge stopped")
        runs = []
        for name, step in steps:
            start = time.monotonic()
            step()
            runs.append((name, start, time.monotonic()))
    finally:
        os.kill(sim.proc.pid, signal.SIGCONT)
        ticker.stop()
    return [(name, end - start, ticker.longest_gap(start, end)) for name, start, end in runs]


def assert_waited_without_stalling(runs):
    for name, took, gap in runs:
        # Each waited on DDS (about a second), which is most of the step.
        assert took > 0.5, (name, took)
        # A step that kept the interpreter lock through that wait stalls the
        # ticker for nearly all of it; a busy machine only delays it, for a
        # fraction of that. Bounded by the step's own length, not a fixed time.
        assert gap < took / 2, (name, took, gap)


def test_other_threads_run_while_handle_and_motion_are_dropped(robot_bridge, domain_id):
    app = register_app("drop_app", domain_id)
    held = {"app": app, "motion": enable_controller(app, "motion")}
    held["motion"].set_velocities(x=1.0)
    del app
    # Nothing left to collect: each drop below is the last reference going,
    # and the time a full collection holds the lock stays out of the steps.
    gc.collect()

    def drop(name):
        del held[name]

    # The handle first: while Python holds the controller, the handle does not
    # destroy it.
    assert_waited_without_stalling(while_the_bridge_is_stopped(
        robot_bridge, [(name, lambda name=name: drop(name)) for name in ("app", "motion")]))


def test_other_threads_run_while_a_goal_and_an_led_interaction_wait(robot_bridge, domain_id):
    app = register_app("drop_app", domain_id)
    nav = enable_controller(app, "navigation")
    leds = enable_controller(app, "interactions")
    # Matched first: then the bridge's readers hold the sends below until they time out.
    robot_bridge.command("nav_hold on")
    mark = robot_bridge.mark()
    nav.navigate_to_coordinate(0.1, 0.0)
    leds.led_interaction("eyes", 0, 1.0)
    robot_bridge.wait_for("nav_goal", since=mark)
    robot_bridge.wait_for("led", since=mark)
    assert_waited_without_stalling(while_the_bridge_is_stopped(robot_bridge, [
        ("goal", lambda: nav.navigate_to_coordinate(0.2, 0.0, callback=lambda ok: None)),
        ("led", lambda: leds.led_interaction("eyes", 1, 1.0)),
    ]))
