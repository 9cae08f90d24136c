"""Communication-server mode: registration with retries, and deregistration
through the framework's handler object."""
import gc
import os
import signal
import subprocess
import sys
import time

import pytest

import tovi
from app_support import (collect_garbage, enable_controller, last_token,  # noqa: F401
                         register_app, register_comm_server, request, warnings_in)


class Handler:
    """Stands in for the framework's handler object."""

    def __init__(self, token):
        self.token = token

    def _get_app_token(self):
        return self.token


def token_of(sim, app_id="comm_server_mode"):
    """The token of the last registration of `app_id` (a registration whose
    reply was lost was made again, with a token of its own)."""
    action = "ENABLE_COMM_SERVER" if app_id == "comm_server_mode" else "REGISTER"
    request(sim, action=action, app_id=app_id)
    sim.mark()
    return last_token(sim, action, app_id)


def test_registration_request(robot_bridge, domain_id):
    server = register_comm_server(domain_id)
    fields = request(robot_bridge)
    assert fields["app_id"] == "comm_server_mode"
    assert fields["action"] == "ENABLE_COMM_SERVER"
    assert fields["tovi_dds_version"] == "0.5.0"
    assert server._check_bridge_connection() is True
    del server


def test_deregistration_checks(robot_bridge, domain_id):
    def refused(handler, text):
        with pytest.raises(tovi.ToviCommServerModeException) as raised:
            tovi._deregister_comm_server_mode(handler)
        assert str(raised.value) == text

    refused(Handler(0), "Tovi Communication Server mode not enabled")
    app = register_app("plain_app", domain_id)
    refused(Handler(token_of(robot_bridge, "plain_app")),
            "Tovi Communication Server mode not enabled")
    del app
    gc.collect()

    server = register_comm_server(domain_id)
    token = token_of(robot_bridge)
    refused(object(), "Argument must be the Tovi handler previously created")
    refused(Handler(token + 1), "Argument must be the previously created Tovi handler")
    # A token that only matches once cut to 32 bits is another token.
    with pytest.raises(OverflowError):
        tovi._deregister_comm_server_mode(Handler(token + 2**32))
    with pytest.raises(TypeError):
        tovi._deregister_comm_server_mode(Handler(str(token)))

    class Failing:
        def _get_app_token(self):
            raise LookupError("framework broken")
    with pytest.raises(LookupError, match="framework broken"):
        tovi._deregister_comm_server_mode(Failing())

    # Still registered after every refusal.
    with pytest.raises(tovi.ToviCommServerModeException, match="already enabled"):
        tovi._register_comm_server_mode(domain_id=domain_id)
    assert tovi._deregister_comm_server_mode(Handler(token)) is None
    refused(Handler(token), "Tovi Communication Server mode not enabled")
    del server


def test_handler_that_drops_the_handle(robot_bridge, domain_id):
    holder = [register_comm_server(domain_id)]
    token = token_of(robot_bridge)

    class Dropping:
        def _get_app_token(self):
            holder.clear()
            gc.collect()
            return token
    with pytest.raises(tovi.ToviCommServerModeException,
                       match="^Tovi Communication Server mode not enabled$"):
        tovi._deregister_comm_server_mode(Dropping())


def test_released_handle_leaves_the_new_one_alone(robot_bridge, domain_id):
    old = register_comm_server(domain_id)
    old_token = token_of(robot_bridge)
    tovi._deregister_comm_server_mode(Handler(old_token))
    assert old._check_bridge_connection() is True  # released, still alive and usable

    new = register_app("successor_app", domain_id)
    mark = robot_bridge.mark()
    del old
    gc.collect()
    deregister = request(robot_bridge, since=mark)
    assert (deregister["app_id"], deregister["action"], deregister["app_token"]) == (
        "comm_server_mode", "DEREGISTER", old_token)

    # The new handle keeps the process-wide pointer and its log sink.
    with pytest.raises(tovi.ToviApplicationException, match="^Tovi App already created$"):
        tovi._register_app("third_app", domain_id=domain_id)
    tovi._log(2, "App", "still published")
    robot_bridge.wait_for_log("still published", app_id="successor_app")
    assert enable_controller(new, "motion") is not None
    del new


def test_retries_without_bridge(domain_id, capfd):
    start = time.monotonic()
    with pytest.raises(tovi.ToviApplicationException) as raised:
        tovi._register_comm_server_mode(domain_id=domain_id)
    elapsed = time.monotonic() - start
    assert str(raised.value) == "Could not connect with DDS-Robot Bridge"
    assert warnings_in(capfd.readouterr().err) == [
        line for i in range(1, 6) for line in (
            "Could not create 'RegisterAppService' client", "Trying again... (%d/5)" % i)
    ] + ["Could not create 'RegisterAppService' client"]
    # Six readiness waits of about a second and five sleeps of five seconds.
    assert elapsed >= 25.0


def test_interrupt_during_retries(domain_id, build_dir):
    """Ctrl-C while the communication server waits for the bridge ends the process at once."""
    code = ("import tovi, sys\n"
            "try:\n"
            "    tovi._register_comm_server_mode(domain_id=%d)\n"
            "except KeyboardInterrupt:\n"
            "    sys.exit(42)\n" % domain_id)
    proc = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    err = ""
    # The first retry warning is printed before the first sleep.
    while "Trying again... (1/5)" not in err and time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        err += line
    assert "Trying again... (1/5)" in err
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=3) == 42
