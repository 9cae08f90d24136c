"""A handle dropped on one thread while another registers the same app id:
the bridge, which keys registrations on the id, must see the old handle's
DEREGISTER before the new REGISTER, or it drops the new registration."""
import threading
import time

import tovi
from app_support import collect_garbage, register_app  # noqa: F401

ROUNDS = 3


def _register_when_free(app_id, domain_id, timeout=20.0):
    """Registers `app_id` as soon as no other handle is registered."""
    result = {}

    def run():
        while "app" not in result:
            try:
                result["app"] = register_app(app_id, domain_id, attempts=3)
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
        held = {"app": register_app("same_id", domain_id, attempts=3)}
        mark = robot_bridge.mark()
        registering, result = _register_when_free("same_id", domain_id)
        dropping = threading.Thread(target=held.pop, args=("app",))
        dropping.start()
        dropping.join(10)
        registering.join(20)
        assert not dropping.is_alive() and not registering.is_alive()
        assert "error" not in result, result["error"]
        robot_bridge.mark()  # the events printed before the reply are read in
        actions = [e["request"]["action"] for e in robot_bridge.events(
            "request", since=mark, service="RegisterAppService")]
        assert actions == ["DEREGISTER", "REGISTER"]
        # The bridge still knows the new registration.
        app = result.pop("app")
        assert app._enable_controller("motion") is not None
        assert list(robot_bridge.status()["apps"]) == ["same_id"]
        del app
