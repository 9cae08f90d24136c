"""The framework-style host of examples/host.py: its polling, its callbacks and
its shut-down (signals, failing applications, communication-server mode)."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import app_support
import tovi
from app_support import (collect_garbage, last_token, register_app,  # noqa: F401
                         register_comm_server, retry_sdk_calls)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "examples"))
from host import Host  # noqa: E402

ZERO = {"linear": {"x": 0.0, "y": 0.0, "z": 0.0}, "angular": {"x": 0.0, "y": 0.0, "z": 0.0},
        "time": 0.0}


class Probe:
    """Stands in for a controller: records when each poll reaches it."""

    def __init__(self):
        self.slow, self.fast = [], []

    def _check_listeners(self):
        self.slow.append(time.monotonic())

    def _check_fast_listeners(self):
        self.fast.append(time.monotonic())


class Recorder:
    controllers = ("motion", "sensors")

    def __init__(self, fail_at_step=None):
        self.probe = Probe()
        self.steps = 0
        self.fail_at_step = fail_at_step
        self.callbacks = []

    def start(self, host):
        host.controllers["probe"] = self.probe
        # Inside the band from the first reading on: one call, in a poll.
        host.controllers["sensors"].create_threshold_listener(
            "warm", self.on_warm, ["temperature"], 0.0, 100.0)

    def step(self, host):
        self.steps += 1
        if self.steps == self.fail_at_step:
            raise RuntimeError("application failed")

    def on_warm(self):
        self.callbacks.append(threading.get_ident())


@pytest.fixture(autouse=True)
def host_retries(monkeypatch):
    """The host registers and enables as it is written to; here, where that is
    only the way to what a test checks, it does so until the bridge answers."""
    retry_sdk_calls(monkeypatch.setattr)


def deregistrations(sim, since=0, app_id="host_app"):
    return sim.wait_for("request", since=since, service="RegisterAppService",
                        predicate=lambda e: e["request"]["action"] == "DEREGISTER"
                        and e["request"]["app_id"] == app_id)


def test_polls_at_steady_rates_and_runs_callbacks_in_them(robot_bridge, domain_id):
    host = Host("host_app", domain_id=domain_id, rate_hz=20.0, fast_rate_hz=100.0)
    app = Recorder()
    host.run(app, seconds=1.0)

    slow, fast = app.probe.slow, app.probe.fast
    assert host.polls == {"slow": len(slow), "fast": len(fast)}
    assert app.steps == len(slow)
    # Steady: never faster than the rate (no bursts that make up for lost time),
    # and the fast registry more often than the slow one.
    assert 5 <= len(slow) <= 21 and len(fast) <= 101
    assert len(fast) > 2 * len(slow)
    # The callback ran once (the band was entered once), on the host's thread.
    assert app.callbacks == [threading.get_ident()]
    assert host.controllers == {} and host.app is None
    deregistrations(robot_bridge)


def test_failing_application_is_shut_down_then_raises(robot_bridge, domain_id):
    host = Host("host_app", domain_id=domain_id)
    with pytest.raises(RuntimeError, match="application failed"):
        host.run(Recorder(fail_at_step=3))
    assert host.app is None and host.controllers == {}
    deregistrations(robot_bridge)
    # The process may register again.
    again = register_app("host_app", domain_id)
    del again


@pytest.mark.parametrize("right_token", [True, False])
def test_comm_server_mode_hands_back_its_token(robot_bridge, domain_id, right_token):
    # The framework learns the token on its side; here the simulator tells it.
    sent = []

    def token():
        # The last attempt's: the one that registered.
        robot_bridge.mark()
        sent.append(last_token(robot_bridge, "ENABLE_COMM_SERVER"))
        return sent[-1] if right_token else sent[-1] + 1

    class Idle:
        controllers = ()

    host = Host("unused", domain_id=domain_id, comm_server=True, app_token=token)
    if right_token:
        host.run(Idle(), seconds=0.1)
    else:
        with pytest.raises(tovi.ToviCommServerModeException,
                           match="^Argument must be the previously created Tovi handler$"):
            host.run(Idle(), seconds=0.1)
    # Either way the handle is gone: deregistered, and the mode free again.
    assert host.app is None
    dereg = deregistrations(robot_bridge, app_id="comm_server_mode")
    assert dereg["request"]["app_token"] == sent[0]
    server = register_comm_server(domain_id)
    del server


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_example_stops_cleanly_on_a_signal(build_dir, robot_bridge, domain_id, sig):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build_dir), "python"))
    proc = subprocess.Popen([sys.executable, app_support.__file__,
                             os.path.join(ROOT, "examples", "host.py"),
                             "--domain", str(domain_id), "--app-id", "host_app"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        for line in proc.stdout:
            if line.startswith("wanderer: started"):
                break
        robot_bridge.wait_for("cmd_vel", predicate=lambda e: e["sample"] != ZERO)
        mark = robot_bridge.mark()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "host: stopped" in out and "Traceback" not in err
    # The application's stop ran while the handle was registered; the handle went last.
    dereg = deregistrations(robot_bridge, since=mark)
    events = robot_bridge.events(since=mark)
    stops = [i for i, e in enumerate(events) if e.get("event") == "cmd_vel" and e["sample"] == ZERO]
    assert stops and stops[0] < events.index(dereg)
    assert robot_bridge.cmd_vels(since=mark)[-1] == ZERO
