"""Helpers of the application-handle and controller suites."""
import contextlib
import ctypes
import gc
import re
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


def _attempts(register, attempts):
    for attempt in range(attempts):
        try:
            return register()
        except tovi.ToviApplicationException as error:
            if "Could not connect with DDS" not in str(error) or attempt == attempts - 1:
                raise


def register_app(app_id, domain_id, attempts=1, **kwargs):
    """`tovi._register_app`, tried again up to `attempts` times in all when the
    bridge was not found or did not answer within the registration's budget."""
    return _attempts(lambda: tovi._register_app(app_id, domain_id=domain_id, **kwargs), attempts)


def register_comm_server(domain_id, attempts=1):
    """`tovi._register_comm_server_mode`, tried again as by `register_app`."""
    return _attempts(lambda: tovi._register_comm_server_mode(domain_id=domain_id), attempts)


@contextlib.contextmanager
def registered(app_id, domain_id, attempts=1, **kwargs):
    """An application handle, dropped when the block ends unless the caller
    still holds it (delete the name bound with `as` to drop it at once).
    With `attempts` above 1, a registration that did not find the bridge or
    got no answer within its budget (discovery on a loaded machine can take
    longer) is tried again: for suites whose subject is not the registration."""
    app = register_app(app_id, domain_id, attempts, **kwargs)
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
        with registered(app_id, domain_id, attempts=3) as handle:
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
