"""Helpers of the application-handle and controller suites."""
import contextlib
import gc
import re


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


@contextlib.contextmanager
def registered(app_id, domain_id, **kwargs):
    """An application handle, dropped when the block ends unless the caller
    still holds it (delete the name bound with `as` to drop it at once)."""
    app = tovi._register_app(app_id, domain_id=domain_id, **kwargs)
    try:
        yield app
    finally:
        del app
        gc.collect()


def request(sim, service="RegisterAppService", since=0, action=None, app_id=None):
    """The first request of `service` (with that action and app id, if given)
    that the simulator printed from event `since` on, waiting for it."""
    def wanted(event):
        fields = event["request"]
        return ((action is None or fields.get("action") == action)
                and (app_id is None or fields.get("app_id") == app_id))
    return sim.wait_for("request", since=since, service=service, predicate=wanted)["request"]
