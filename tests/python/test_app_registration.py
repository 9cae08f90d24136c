"""Registration of an application at the robot bridge, and its deregistration."""
import gc
import subprocess
import sys
import threading
import time

import pytest

import tovi
from simulator import repeat_until
from app_support import (BRIDGE_NOT_FOUND, NOT_FOUND_OR_UNANSWERED,  # noqa: F401
                         REGISTRATION_UNANSWERED, child_import, collect_garbage, console_lines,
                         enable_controller, register_app, registered, request,
                         until_bridge_answers, warnings_in)

DOC = "returnsame's docstring"


def test_surface():
    for function in (tovi._register_app, tovi._register_comm_server_mode,
                     tovi._deregister_comm_server_mode):
        assert DOC in function.__doc__
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.ToviApp()
    with pytest.raises(OverflowError):
        tovi._register_app("negative_domain", domain_id=-1)
    with pytest.raises(TypeError):
        tovi._register_app("text_domain", domain_id="1")


def test_without_bridge_fails_after_one_attempt(domain_id, capfd):
    start = time.monotonic()
    with pytest.raises(tovi.ToviApplicationException) as raised:
        tovi._register_app("lonely_app", domain_id=domain_id)
    elapsed = time.monotonic() - start
    assert str(raised.value) == "Could not connect with DDS-Robot Bridge"
    assert warnings_in(capfd.readouterr().err) == ["Could not create 'RegisterAppService' client"]
    # One readiness wait of about a second; a retry would first sleep five
    # seconds on top of it, which is more than a loaded machine adds.
    assert elapsed < 1.0 + 5.0


@pytest.mark.parametrize("domain", [233, 2**32 - 1])
def test_domain_that_cannot_be_joined(domain, capfd):
    with pytest.raises(tovi.ToviApplicationException, match="^Could not connect with DDS-Robot Bridge$"):
        tovi._register_app("far_app", domain_id=domain)
    assert warnings_in(capfd.readouterr().err) == ["Could not create DDS participant."]


def test_registration_and_deregistration_requests(robot_bridge, domain_id):
    # What an attempt that got no reply sent stays before the last mark.
    marks = [robot_bridge.mark()]
    app = register_app("square_app", domain_id,
                       on_retry=lambda error: marks.append(robot_bridge.mark()))
    assert app._check_bridge_connection() is True
    registration = request(robot_bridge, since=marks[-1])
    assert registration["app_id"] == "square_app"
    assert registration["action"] == "REGISTER"
    assert registration["tovi_dds_version"] == "0.5.0"
    assert 0 <= registration["app_token"] <= 2**31 - 1
    robot_bridge.wait_for_log("Tovi App created", app_id="square_app")

    mark = robot_bridge.mark()
    del app
    gc.collect()
    robot_bridge.wait_for("reply", since=mark, service="RegisterAppService")
    (deregister,) = robot_bridge.requests(since=mark)
    assert deregister["action"] == "DEREGISTER"
    assert deregister["app_id"] == "square_app"
    assert deregister["app_token"] == registration["app_token"]
    assert robot_bridge.status()["apps"] == {}

    # The handle is gone: a new registration is accepted.
    with registered("square_app", domain_id):
        pass


def test_dropping_without_bridge_sends_nothing(robot_bridge, domain_id):
    app = register_app("orphan_app", domain_id)
    robot_bridge.stop()
    deadline = time.monotonic() + 5
    while app._check_bridge_connection() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert app._check_bridge_connection() is False
    # Only the handle's own teardown is timed: nothing is left to collect, and
    # the del drops the last reference.
    gc.collect()
    start = time.monotonic()
    del app
    assert time.monotonic() - start < 0.9  # no one-second reply wait: nothing was sent


@pytest.mark.parametrize("code, text", [(2, "Robot is busy"), (255, ""), (0, "ERROR 7: x")])
def test_refusal(robot_bridge, domain_id, code, text):
    robot_bridge.refuse_next(code, text)
    with pytest.raises(tovi.ToviApplicationException) as raised:
        # Again only when the bridge was not found: nothing reached it.
        register_app("refused_app", domain_id, retry_on={BRIDGE_NOT_FOUND})
    assert str(raised.value) == "ERROR %d: %s" % (code, text)
    # Nothing stays registered in the process.
    with registered("refused_app", domain_id):
        pass


def test_no_reply(robot_bridge, domain_id):
    robot_bridge.answer_nothing()
    with pytest.raises(tovi.ToviApplicationException) as raised:
        register_app("ignored_app", domain_id, retry_on={BRIDGE_NOT_FOUND})
    assert str(raised.value) == "Could not connect with DDS Robot Bridge"
    with registered("ignored_app", domain_id):
        pass


def test_reserved_id_is_refused_before_anything_else(domain_id):
    with pytest.raises(tovi.ToviInvalidAppNameException) as raised:
        tovi._register_app("comm_server_mode", domain_id=domain_id)
    assert str(raised.value) == "'comm_server_mode' is a reserved app id"


def test_reserved_id_is_refused_while_a_handle_exists(robot_bridge, domain_id):
    with registered("holder_app", domain_id):
        with pytest.raises(tovi.ToviInvalidAppNameException):
            tovi._register_app("comm_server_mode", domain_id=domain_id)


# The longest id whose log topic ("toviapplog_" + id) Fast DDS peers still
# accept in discovery (251 bytes); an id of 252 bytes is never even matched.
LONGEST_APP_ID = 240


@pytest.mark.parametrize("app_id, text", [
    ("comm_server_mode\0x", "App id holds a NUL character at byte 16: "
                            "the robot bridge would receive only 'comm_server_mode'"),
    ("\0", "App id holds a NUL character at byte 0: the robot bridge would receive only ''"),
    ("a" * (LONGEST_APP_ID + 1), "App id is 241 bytes long; at most 240 fit in the name of "
                                 "its DDS log topic ('toviapplog_' and the id)"),
    ("\u00e9" * 121, "App id is 242 bytes long; at most 240 fit in the name of "
                     "its DDS log topic ('toviapplog_' and the id)"),
    ("a" * 300, "App id is 300 bytes long; at most 240 fit in the name of "
                "its DDS log topic ('toviapplog_' and the id)"),
], ids=["nul-after-reserved-id", "nul-alone", "241-bytes", "242-bytes-in-121-characters",
        "300-bytes"])
def test_id_the_wire_cannot_carry_is_refused_before_anything_is_sent(robot_bridge, domain_id,
                                                                     app_id, text, capfd):
    mark = robot_bridge.mark()
    with pytest.raises(tovi.ToviInvalidAppNameException) as raised:
        tovi._register_app(app_id, domain_id=domain_id)
    assert str(raised.value) == text
    assert warnings_in(capfd.readouterr().err) == []
    assert robot_bridge.requests(since=mark) == []


@pytest.mark.parametrize("app_id", ["", "a" * LONGEST_APP_ID, "\u00e9" * (LONGEST_APP_ID // 2)],
                         ids=["empty", "240-bytes", "240-bytes-in-120-characters"])
def test_empty_and_longest_ids_reach_the_bridge_whole(robot_bridge, domain_id, app_id):
    mark = robot_bridge.mark()
    with registered(app_id, domain_id):
        assert request(robot_bridge, since=mark)["app_id"] == app_id
        # A record is dropped until the simulator's log reader has matched.
        repeat_until(lambda: tovi._log(2, "App", "through the log topic"),
                     lambda: robot_bridge.wait_for_log("through the log topic", app_id=app_id,
                                                       timeout=0.2),
                     attempts=25)


def _register(kind, domain_id, retry_on=()):
    if kind == "app":
        return until_bridge_answers(lambda: tovi._register_app("first_app", domain_id=domain_id),
                                    retry_on)
    return until_bridge_answers(lambda: tovi._register_comm_server_mode(domain_id=domain_id),
                                retry_on)


@pytest.mark.parametrize("first, second, error, text", [
    ("app", "app", tovi.ToviApplicationException, "Tovi App already created"),
    ("app", "comm", tovi.ToviCommServerModeException, "Tovi Running in Application Mode"),
    ("comm", "app", tovi.ToviApplicationException, "Tovi in comm server mode"),
    ("comm", "comm", tovi.ToviCommServerModeException,
     "Tovi Communication Server mode already enabled"),
])
def test_second_registration_is_refused(robot_bridge, domain_id, first, second, error, text):
    handle = _register(first, domain_id, NOT_FOUND_OR_UNANSWERED)
    mark = robot_bridge.mark()
    with pytest.raises(error) as raised:
        _register(second, domain_id)
    assert type(raised.value) is error
    assert str(raised.value) == text
    assert robot_bridge.requests(since=mark) == []
    del handle
    gc.collect()


# app id -> permissions text sent by the bridge, and whether "motion" is granted.
PERMISSIONS = {
    "single_blanks": ("motion lidar", True),
    "other_order": ("lidar motion", True),
    "blanks_around_and_doubled": (" motion  lidar ", True),
    "empty": ("", False),
    "blank_only": ("   ", False),
    "tab_is_no_separator": ("motion\tlidar", False),
    "case_matters": ("Motion", False),
    "another_controller": ("lidar", False),
}


@pytest.mark.parametrize("robot_bridge_config", [
    {"registration": {"app_permissions": {app: text for app, (text, _) in PERMISSIONS.items()}}}])
@pytest.mark.parametrize("app_id", sorted(PERMISSIONS))
def test_permissions(robot_bridge, domain_id, app_id):
    granted = PERMISSIONS[app_id][1]
    with registered(app_id, domain_id) as app:
        if granted:
            assert isinstance(enable_controller(app, "motion"), tovi.MotionController)
        else:
            with pytest.raises(tovi.ToviControllerException) as raised:
                app._enable_controller("motion")
            assert str(raised.value) == (
                "Application does not have permissions to access the 'motion' controller.")


def test_log_records_reach_the_bridge_while_registered(robot_bridge, domain_id, capfd):
    with registered("logging_app", domain_id):
        tovi._log(2, "App", "first line\nsecond line")
        record = robot_bridge.wait_for_log("first line", app_id="logging_app")["record"]
        assert record["message"] == "first linesecond line"
        assert record["channel"] == "App"
    assert "(info) <ToviLib>: Tovi App created" in console_lines(capfd.readouterr().err)


def test_missing_enabling_service_fails_and_takes_the_registration_back(robot_bridge, domain_id):
    robot_bridge.start_second_server("enable")  # two servers: no client can be made
    marks = [robot_bridge.mark()]
    with pytest.raises(tovi.ToviApplicationException) as raised:
        register_app("half_app", domain_id, retry_on={BRIDGE_NOT_FOUND, REGISTRATION_UNANSWERED},
                     on_retry=lambda error: marks.append(robot_bridge.mark()))
    assert str(raised.value) == "Could not create 'EnableServService' client."
    mark = marks[-1]
    deregister = request(robot_bridge, since=mark, action="DEREGISTER")
    assert deregister["app_token"] == request(robot_bridge, since=mark)["app_token"]
    assert "half_app" not in robot_bridge.status()["apps"]
    robot_bridge.stop_second_server("enable")
    with registered("half_app", domain_id):
        pass


def test_other_threads_run_while_registration_waits(domain_id):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.monotonic()
        with pytest.raises(tovi.ToviApplicationException):
            tovi._register_app("waiting_app", domain_id=domain_id)  # no bridge: waits ~1 s
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert len([t for t in ticks if start < t < end]) >= 10


def test_concurrent_registrations_make_one_handle(robot_bridge, domain_id):
    results = []

    def register(n):
        try:
            results.append(register_app("racing_app_%d" % n, domain_id))
        except tovi.ToviApplicationException as error:
            results.append(str(error))
    threads = [threading.Thread(target=register, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    handles = [r for r in results if isinstance(r, tovi.ToviApp)]
    assert len(handles) == 1
    assert sorted(r for r in results if isinstance(r, str)) == ["Tovi App already created"] * 3
    del handles, results


def test_log_files(robot_bridge, domain_id, tmp_path):
    """The file sink is process-wide: tried in a process of its own."""
    script = child_import("register_app") + (
        "import sys, tovi\n"
        "try:\n"
        "    tovi._register_app('file_app', domain_id=%d, log_to_file=True,\n"
        "                       log_folder=sys.argv[1] + '/missing')\n"
        "except RuntimeError as error:\n"
        "    print('refused:', error)\n"
        "app = register_app('file_app', %d, log_to_file=True, log_folder=sys.argv[1])\n"
        % (domain_id, domain_id))
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused: ")
    (log_file,) = tmp_path.glob("tovi.*.log")
    assert "(info) <ToviLib>: Tovi App created" in log_file.read_text().splitlines()
