"""The controllers of one handle dropped on two threads while a third switches
cameras on and off: each opens or deletes endpoints of the participant they
share, the drops without the interpreter lock."""
import gc
import threading

import pytest

from app_support import (collect_garbage, enable_controller,  # noqa: F401
                         register_app)
from simulator import wait_until

ROUNDS = 40
CAMERAS = ("head", "base")


@pytest.fixture
def robot_bridge_config():
    # Small frames often: an enabled camera has its first frame at once.
    return {"robot": {"camera_frames": {"width": 16, "height": 16, "rate_hz": 200}}}


def _in_thread(body, errors, start):
    def run():
        try:
            start.wait()
            body()
        except BaseException as error:  # noqa: B902 - reported by the test
            errors.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def _one_round(domain_id):
    app = register_app("threads_app", domain_id)
    # Cameras first: its client settles while the others are enabled.
    cameras = enable_controller(app, "cameras")
    held = {name: enable_controller(app, name) for name in ("motion", "navigation")}
    # The handle goes; its controllers stay while Python holds them.
    del app
    gc.collect()

    errors = []
    start = threading.Barrier(3, timeout=10)
    droppers = [_in_thread(lambda name=name: held.pop(name), errors, start)
                for name in ("motion", "navigation")]

    def switch_cameras():
        toggles = 0
        while toggles < len(CAMERAS) or any(t.is_alive() for t in droppers):
            name = CAMERAS[toggles % len(CAMERAS)]
            cameras.enable_camera(name)
            # Registered and receiving.
            assert cameras.take_snapshot(name, compressed=True).size > 0
            cameras.disable_camera(name)
            toggles += 1

    switcher = _in_thread(switch_cameras, errors, start)
    for thread in droppers + [switcher]:
        thread.join(20)
        assert not thread.is_alive()
    assert not errors, errors
    del cameras


def test_controllers_dropped_on_two_threads_while_cameras_switch(robot_bridge, domain_id):
    for _ in range(ROUNDS):
        _one_round(domain_id)
        gc.collect()
    # Every subscriber of every round is gone.
    wait_until(lambda: all(robot_bridge.status()["modules"]["cameras"]["cameras"][name]["readers"]
                           == 0 for name in CAMERAS), timeout=10, what="camera readers gone")
