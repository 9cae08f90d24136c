"""Helpers of the application-handle and controller suites."""
import contextlib
import ctypes
import gc
import os
import re
import runpy
import sys
import time

import pytest

import tovi

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def console_lines(captured_err):
    """The console log lines in a captured standard error, colours removed."""
    return [_ANSI.sub("", line) for line in captured_err.splitlines()]


def warnings_in(captured_err):
    prefix = "(warning) <ToviLib>: "
    return [line[len(prefix):] for line in console_lines(captured_err) if line.startswith(prefix)]


@pytest.fixture(autouse=True)
def collect_garbage():
    """A handle caught in a reference cycle (a traceback kept by pytest.raises
    refers to the frame that holds it) is dropped before the next test."""
    gc.collect()
    yield
    gc.collect()


# What the SDK raises when the bridge was not found, or did not answer, within
# its waits of about a second. Each registration starts discovery afresh with
# a participant of its own, and on a loaded machine discovery can take longer.
BRIDGE_NOT_FOUND = "Could not connect with DDS-Robot Bridge"  # nothing was sent
# Registered, then taken back (a REGISTER and a DEREGISTER were sent).
ENABLING_SERVICE_NOT_FOUND = "Could not create 'EnableServService' client."
# A REGISTER was sent: the bridge may hold it (a registration under the same
# id replaces it).
REGISTRATION_UNANSWERED = "Could not connect with DDS Robot Bridge"
# An enabling request was sent: enabling again changes nothing at the bridge.
ENABLING_UNANSWERED = "Could not connect with the 'Enabling Service' Service"
NOT_FOUND_OR_UNANSWERED = frozenset({BRIDGE_NOT_FOUND, ENABLING_SERVICE_NOT_FOUND,
                                     REGISTRATION_UNANSWERED, ENABLING_UNANSWERED})
# Discovery with every core of the machine busy.
BRIDGE_WAIT = 30.0

HERE = os.path.dirname(os.path.abspath(__file__))


def until_bridge_answers(call, retry_on=NOT_FOUND_OR_UNANSWERED, timeout=BRIDGE_WAIT,
                         on_retry=None):
    """`call()`, made again while it fails with one of the texts in `retry_on`
    and `timeout` seconds have not passed; any other outcome (a refusal, say)
    is returned or raised at once. `on_retry(error)` sees each failure that is
    tried again. For calls that register or enable only as the way to what a
    test checks; a test of those calls themselves narrows `retry_on`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return call()
        except tovi.ToviException as error:
            if str(error) not in retry_on or time.monotonic() >= deadline:
                raise
            if on_retry is not None:
                on_retry(error)
        time.sleep(0.05)  # an attempt that fails at once does not spin


def register_app(app_id, domain_id, retry_on=NOT_FOUND_OR_UNANSWERED, on_retry=None, **kwargs):
    """`tovi._register_app`, tried again as `until_bridge_answers` says."""
    return until_bridge_answers(lambda: tovi._register_app(app_id, domain_id=domain_id, **kwargs),
                                retry_on, on_retry=on_retry)


def register_comm_server(domain_id, retry_on=NOT_FOUND_OR_UNANSWERED, on_retry=None):
    """`tovi._register_comm_server_mode`, tried again as `until_bridge_answers` says."""
    return until_bridge_answers(lambda: tovi._register_comm_server_mode(domain_id=domain_id),
                                retry_on, on_retry=on_retry)


def enable_controller(app, name, retry_on=NOT_FOUND_OR_UNANSWERED, on_retry=None):
    """`app._enable_controller(name)`, tried again as `until_bridge_answers` says."""
    return until_bridge_answers(lambda: app._enable_controller(name), retry_on,
                                on_retry=on_retry)


class AttemptTimer:
    """Seconds since the latest attempt of an `until_bridge_answers` call
    began: pass it as `on_retry`, and an attempt that the bridge left
    unanswered, which a loaded machine may cause, is not counted."""

    def __init__(self):
        self.started = time.monotonic()

    def __call__(self, error):
        self.started = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.started


def enable_arms(app, arm="left_arm"):
    """The arms controller once the bridge's joint positions have named `arm`:
    until then a goal for it is refused as an arm not recognized."""
    from simulator import wait_until
    ctrl = enable_controller(app, "arms")
    # Discovery of the positions' writer: as long as the bridge itself may take.
    wait_until(lambda: arm in ctrl.get_arms_list(), timeout=BRIDGE_WAIT,
               what="arm %r known" % arm)
    return ctrl


def child_import(*names):
    """A line for a child process's script (``python -c``) that imports
    `names` from this module."""
    return "import sys; sys.path.insert(0, %r); from app_support import %s\n" % (
        HERE, ", ".join(names))


def retry_sdk_calls(set_attribute=setattr):
    """Makes tovi's own registration and enabling calls retry as
    `until_bridge_answers` does, for code that makes them itself and that a
    test runs as it is (the examples). `set_attribute`: a pytest monkeypatch's
    setattr, or setattr in a process of its own."""
    plain_app, plain_server = tovi._register_app, tovi._register_comm_server_mode
    plain_enable = tovi.ToviApp._enable_controller
    set_attribute(tovi, "_register_app", lambda *args, **kwargs: until_bridge_answers(
        lambda: plain_app(*args, **kwargs)))
    set_attribute(tovi, "_register_comm_server_mode", lambda *args, **kwargs:
                  until_bridge_answers(lambda: plain_server(*args, **kwargs)))
    set_attribute(tovi.ToviApp, "_enable_controller", lambda self, name: until_bridge_answers(
        lambda: plain_enable(self, name)))


@contextlib.contextmanager
def registered(app_id, domain_id, retry_on=NOT_FOUND_OR_UNANSWERED, **kwargs):
    """An application handle (registered as `register_app` does), dropped when
    the block ends unless the caller still holds it (delete the name bound
    with `as` to drop it at once)."""
    app = register_app(app_id, domain_id, retry_on, **kwargs)
    try:
        yield app
    finally:
        del app
        gc.collect()


def app_fixture(app_id):
    """A suite's `app` fixture: a handle registered as `app_id` with the test's
    simulator (``app = app_fixture("motion_app")``)."""
    @pytest.fixture
    def app(robot_bridge, domain_id):
        with registered(app_id, domain_id) as handle:
            yield handle
    return app


class FrozenClock:
    """The system clock as the listeners' hold-offs read it, frozen at `ms`
    milliseconds (fractions allowed) from an arbitrary start: clock(ms) sets
    it, clock.ms is where it stands."""

    def __init__(self):
        self._lib = ctypes.CDLL(tovi.__file__)
        self._lib.tovi_test_freeze_system_clock.argtypes = [ctypes.c_int64]
        self._start_ns = time.time_ns()
        self(0)

    def __call__(self, ms):
        self.ms = ms
        self._lib.tovi_test_freeze_system_clock(self._start_ns + round(ms * 1_000_000))

    def release(self):
        self._lib.tovi_test_release_system_clock()


@pytest.fixture
def wall_clock():
    """A FrozenClock; the system clock runs again after the test."""
    clock = FrozenClock()
    yield clock
    clock.release()


def request(sim, service="RegisterAppService", since=0, action=None, app_id=None):
    """The first request of `service` (with that action and app id, if given)
    that the simulator printed from event `since` on, waiting for it."""
    def wanted(event):
        fields = event["request"]
        return ((action is None or fields.get("action") == action)
                and (app_id is None or fields.get("app_id") == app_id))
    return sim.wait_for("request", since=since, service=service, predicate=wanted)["request"]


def last_token(sim, action="REGISTER", app_id=None):
    """The token of the last `action` request (of `app_id`, if given) printed
    so far: a registration whose reply was lost was made again, with a token
    of its own."""
    return [r for r in sim.requests()
            if r["action"] == action and app_id in (None, r["app_id"])][-1]["app_token"]


def final_deregistrations(sim, since=0):
    """The DEREGISTER requests printed from event `since` on, each sent after
    the last REGISTER of its app id: a registration that found no enabling
    service took itself back before it was made again."""
    found, first_kept = [], {}
    for event in sim.events("request", since, service="RegisterAppService"):
        fields = event["request"]
        if fields["action"] == "REGISTER":
            first_kept[fields["app_id"]] = len(found)
        elif fields["action"] == "DEREGISTER":
            found.append(fields)
    return [r for i, r in enumerate(found) if i >= first_kept.get(r["app_id"], 0)]


if __name__ == "__main__":
    # python3 app_support.py SCRIPT ARGS...: runs SCRIPT as its own program,
    # with tovi's registration and enabling retried (retry_sdk_calls).
    retry_sdk_calls()
    sys.argv = sys.argv[1:]
    sys.path[0] = os.path.dirname(os.path.abspath(sys.argv[0]))
    runpy.run_path(sys.argv[0], run_name="__main__")
