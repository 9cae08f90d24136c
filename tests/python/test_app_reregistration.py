"""A handle dropped on one thread while another registers the same app id:
the bridge, which keys registrations on the id, must see the old handle's
DEREGISTER before the new REGISTER, or it drops the new registration."""
import threading
import time

import tovi
from app_support import (BRIDGE_NOT_FOUND, BRIDGE_WAIT, collect_garbage,  # noqa: F401
                         enable_controller, register_app)

ROUNDS = 3


def _register_when_free(app_id, domain_id, timeout=20.0):
    """Registers `app_id` as soon as no other handle is registered. In
    result["sent_again"]: the failed attempts that sent a request."""
    result = {"sent_again": []}

    def sent_again(error):
        if str(error) != BRIDGE_NOT_FOUND:
            result["sent_again"].append(error)

    def run():
        while "app" not in result:
            try:
                result["app"] = register_app(app_id, domain_id, on_retry=sent_again)
            except tovi.ToviApplicationException as error:
                if "already created" not in str(error):
                    result["error"] = error
                    return
                time.sleep(0.001)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def test_new_registration_of_the_same_id_waits_for_the_old_deregistration(robot_bridge,
                                                                          domain_id):
    for _ in range(ROUNDS):
        held = {"app": register_app("same_id", domain_id)}
        mark = robot_bridge.mark()
        registering, result = _register_when_free("same_id", domain_id)
        dropping = threading.Thread(target=held.pop, args=("app",))
        dropping.start()
        dropping.join(10)
        registering.join(BRIDGE_WAIT + 10)
        assert not dropping.is_alive() and not registering.is_alive()
        assert "error" not in result, result["error"]
        robot_bridge.mark()  # the events printed before the reply are read in
        actions = [e["request"]["action"] for e in robot_bridge.events(
            "request", since=mark, service="RegisterAppService")]
        if result["sent_again"]:
            # Attempts that got no reply or took themselves back lie between.
            assert (actions[0], actions[-1]) == ("DEREGISTER", "REGISTER"), actions
        else:
            assert actions == ["DEREGISTER", "REGISTER"]
        # The bridge still knows the new registration.
        app = result.pop("app")
        assert enable_controller(app, "motion") is not None
        assert list(robot_bridge.status()["apps"]) == ["same_id"]
        del app
