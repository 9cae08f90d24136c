"""Dropping a handle or a motion controller waits on DDS (the deregistration
reply, the acknowledgement of the stop command) without the interpreter lock:
other Python threads keep running meanwhile."""
import gc
import os
import signal
import threading
import time

import tovi

from app_support import collect_garbage  # noqa: F401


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


def test_other_threads_run_while_handle_and_motion_are_dropped(robot_bridge, domain_id):
    app = tovi._register_app("drop_app", domain_id=domain_id)
    held = {"app": app, "motion": app._enable_controller("motion")}
    held["motion"].set_velocities(x=1.0)
    del app
    ticker = Ticker()
    # A bridge that no longer answers: every wait runs to its limit.
    os.kill(robot_bridge.proc.pid, signal.SIGSTOP)
    try:
        drops = []
        # The handle first: while Python holds the controller, the handle does not
        # destroy it.
        for name in ("app", "motion"):
            start = time.monotonic()
            del held[name]
            gc.collect()
            drops.append((name, start, time.monotonic()))
    finally:
        os.kill(robot_bridge.proc.pid, signal.SIGCONT)
        ticker.stop()
    for name, start, end in drops:
        # The drop did wait on DDS (about a second), and the ticker never stalled for long.
        gap = ticker.longest_gap(start, end)
        assert end - start > 0.5, (name, end - start)
        assert gap < 0.25, (name, end - start, gap)
