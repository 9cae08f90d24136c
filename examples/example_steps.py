"""What the example applications share: their common options, steps that
print what they do, and the "FAILED: ..." line that ends an application with
status 1 as soon as a step fails."""
import argparse
import os
import sys

import tovi


class StepFailed(Exception):
    """A failed step; its text says which one and why."""


def argument_parser(doc, app_id=None):
    """An argument parser with the options of every example: --domain, and
    --app-id unless the example registers without one."""
    result = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    if app_id is not None:
        result.add_argument("--app-id", default=app_id)
    result.add_argument("--domain", type=int, default=int(os.environ.get("TOVI_DOMAIN", "0")),
                        help="DDS domain of the robot bridge (default: $TOVI_DOMAIN or 0)")
    return result


def fail(name, error):
    """Ends the application: the step `name` failed with `error`."""
    raise StepFailed("%s: %s: %s" % (name, type(error).__name__, error)) from error


def attempt(name, action):
    """Runs `action` and returns its result; an error of the SDK or of the
    arguments becomes StepFailed, named `name`."""
    try:
        return action()
    except (tovi.ToviException, RuntimeError, TypeError, ValueError, KeyError) as error:
        fail(name, error)


def step(name, action):
    """Prints the step, then runs it as `attempt` does."""
    print("- %s" % name, flush=True)
    return attempt(name, action)


def enable(app, name):
    """The controller `name`, enabled as a step."""
    controller = step("enable %s" % name, lambda: app._enable_controller(name))
    if controller is None:
        raise StepFailed("enable %s: the controller was already enabled" % name)
    return controller


def run(main):
    """Runs `main`; a failed step ends the process with status 1."""
    try:
        main()
    except StepFailed as failure:
        print("FAILED: %s" % failure, file=sys.stderr, flush=True)
        sys.exit(1)
