"""The cameras controller against the robot bridge simulator's cameras."""
import base64
import gc
import threading
import time

import cv2
import numpy
import pytest

import tovi
from simulator import SimulatorError, wait_until
from app_support import (app_fixture, collect_garbage, console_lines,  # noqa: F401
                         enable_controller, register_app)

DOC = "returnsame's docstring"
STREAMING = "CamerasStreamingEnable"
METHODS = ["get_available_cameras", "enable_camera", "disable_camera", "take_snapshot",
           "create_frame_listener", "delete_frame_listener", "enable_camera_streaming",
           "disable_camera_streaming"]


app = app_fixture("cameras_app")


@pytest.fixture
def cameras(robot_bridge, domain_id):
    app = register_app("cameras_app", domain_id)
    yield enable_controller(app, "cameras")
    # Dropped while the simulator still answers the handle's shut-down (pytest
    # keeps the fixtures' values until the simulator has stopped).
    del app
    gc.collect()


def camera_warnings(captured_err):
    prefix = "(warning) <ToviLib.CamerasController>: "
    return [line[len(prefix):] for line in console_lines(captured_err) if line.startswith(prefix)]


def inject(sim, camera, data):
    """Writes one frame of exactly these bytes on the camera's topic."""
    text = base64.b64encode(data).decode() if data else "empty"
    return sim.command("cameras frame %s %s" % (camera, text))


def last_frame(sim, camera):
    """The bytes of the last frame the simulator wrote for the camera."""
    return base64.b64decode(sim.command("cameras last %s" % camera)["data"])


def settle(sim, cameras, camera):
    """Stops the camera's frames and takes what already came, so that the next
    frame the test writes is the only new one."""
    sim.command("cameras off %s" % camera)
    time.sleep(0.2)
    cameras.take_snapshot(camera, True)


def frame_number(data):
    """The number the simulator writes into each of its drawn frames: "frame N"
    in the comment segment after the start-of-image marker."""
    data = bytes(data[:64])
    length = int.from_bytes(data[4:6], "big")
    text = data[6:4 + length].decode()
    assert data[2:4] == b"\xff\xfe" and text.startswith("frame "), data
    return int(text[len("frame "):])


def poll_until(cameras, calls, count, timeout=3.0):
    deadline = time.monotonic() + timeout
    while len(calls) < count and time.monotonic() < deadline:
        cameras._check_fast_listeners()
        time.sleep(0.01)
    return calls


def test_surface(cameras):
    for name in METHODS:
        assert DOC in getattr(tovi.CamerasController, name).__doc__
    with pytest.raises(RuntimeError, match="cannot be instantiated"):
        tovi.CamerasController()
    assert cameras.get_available_cameras() == ["head", "base"]
    assert cameras._check_fast_listeners() is None
    assert cameras._check_listeners() is None


def test_snapshot_in_both_forms_is_the_simulators_frame(cameras, robot_bridge):
    started = time.monotonic()
    assert cameras.enable_camera("head") is None
    assert time.monotonic() - started < 1.0
    settle(robot_bridge, cameras, "head")
    robot_bridge.command("cameras on head")
    robot_bridge.clock("pause")
    robot_bridge.command("cameras frame head")  # a drawn frame, written now
    sent = last_frame(robot_bridge, "head")
    assert sent[:2] == b"\xff\xd8"  # JPEG

    deadline = time.monotonic() + 3
    while True:
        array = cameras.take_snapshot("head", compressed=True)
        if array.tobytes() == sent or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert array.tobytes() == sent
    assert (array.ndim, array.dtype, array.flags.writeable, array.flags.owndata) == (
        1, numpy.uint8, True, True)
    array[0] = 0  # writable and its own: the next snapshot is unchanged
    again = cameras.take_snapshot("head", True)
    assert again.tobytes() == sent and again is not array

    image = cameras.take_snapshot("head")
    assert image.shape == (240, 320, 3) and image.dtype == numpy.uint8
    assert numpy.array_equal(image, cv2.imdecode(numpy.frombuffer(sent, numpy.uint8), 1))


@pytest.mark.parametrize("robot_bridge_config", [
    {"robot": {"camera_frames": {"width": 1280, "height": 720, "rate_hz": 5}}}])
def test_frame_size_from_the_configuration(cameras, robot_bridge):
    cameras.enable_camera("base")
    assert cameras.take_snapshot("base").shape == (720, 1280, 3)


@pytest.mark.parametrize("data, decoded", [
    (b"not a jpeg", None),
    (b"\xff\xd8\xff", None),          # a JPEG's first bytes only
    (bytes(range(256)) * 4, None),
    (b"", None),
])
def test_frames_that_are_not_images(cameras, robot_bridge, data, decoded):
    cameras.enable_camera("head")
    settle(robot_bridge, cameras, "head")
    inject(robot_bridge, "head", data)
    wait_until(lambda: cameras.take_snapshot("head", True).tobytes() == data,
               what="injected frame received")
    assert cameras.take_snapshot("head", True).dtype == numpy.uint8
    assert cameras.take_snapshot("head") is decoded


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.enable_camera("nope"), tovi.ToviInvalidCameraName,
     "Camera name 'nope' not recognized."),
    (lambda c: c.disable_camera("Head"), tovi.ToviInvalidCameraName,
     "Camera name 'Head' not recognized."),
    (lambda c: c.create_frame_listener("", lambda f: None), tovi.ToviInvalidCameraName,
     "Camera name '' not recognized."),
    (lambda c: c.take_snapshot("nope"), tovi.ToviCameraNotEnabled, "Camera 'nope' not enabled."),
    (lambda c: c.take_snapshot("head", True), tovi.ToviCameraNotEnabled,
     "Camera 'head' not enabled."),
    (lambda c: c.delete_frame_listener("head"), tovi.ToviListenerUnknown,
     "Listener with name '__frame_head' does not exists."),
    (lambda c: c.delete_frame_listener("x%1%"), tovi.ToviListenerUnknown,
     "Listener with name '__frame_x%1%' does not exists."),
    (lambda c: c.create_frame_listener("head", 5), tovi.ToviInvalidCallback,
     "Provided callback is not callable."),
    (lambda c: c.create_frame_listener("head", lambda: None), tovi.ToviInvalidCallback,
     "Provided function callback should have 1 parameters"),
])
def test_refusals(cameras, call, error, text):
    with pytest.raises(error) as raised:
        call(cameras)
    assert type(raised.value) is error
    assert str(raised.value) == text


@pytest.mark.parametrize("call", [
    lambda c: c.enable_camera(1),
    lambda c: c.take_snapshot("head", "yes"),
    lambda c: c.take_snapshot(camera_name="head", compresed=True),
    lambda c: c.create_frame_listener("head"),
    lambda c: c.enable_camera_streaming(None),
])
def test_arguments_that_do_not_convert(cameras, call):
    with pytest.raises(TypeError):
        call(cameras)


def test_enable_and_disable_twice_only_warn(cameras, robot_bridge, capfd):
    cameras.enable_camera("head")
    # Without frames a second wait for one could only end at its timeout.
    robot_bridge.command("cameras off head")
    started = time.monotonic()
    cameras.enable_camera(camera_name="head")
    assert time.monotonic() - started < 1.0  # no second wait
    cameras.disable_camera("head")
    cameras.disable_camera("head")
    cameras.disable_camera("base")
    assert camera_warnings(capfd.readouterr().err) == [
        "Camera 'head' already enabled.", "Camera 'head' not enabled.",
        "Camera 'base' not enabled."]
    with pytest.raises(tovi.ToviCameraNotEnabled):
        cameras.take_snapshot("head")
    # Enabled again: a new subscription, frames again.
    robot_bridge.command("cameras on head")
    cameras.enable_camera("head")
    assert cameras.take_snapshot("head", True).size > 0


def test_enable_timeout_leaves_the_camera_enabled(cameras, robot_bridge, capfd):
    robot_bridge.command("cameras off base")
    started = time.monotonic()
    with pytest.raises(tovi.ToviCamerasException) as raised:
        cameras.enable_camera("base")
    # Three times the first frame's wait: more than a loaded machine adds.
    assert 0.9 < time.monotonic() - started < 3 * 1.0
    assert type(raised.value) is tovi.ToviCamerasException
    assert str(raised.value) == "Timeout. Didn't receive data from camera 'base'."

    with pytest.raises(tovi.ToviCamerasException) as raised:
        cameras.take_snapshot("base")
    assert type(raised.value) is tovi.ToviCamerasException
    assert str(raised.value) == "No frame received from camera 'base' yet."
    cameras.enable_camera("base")
    assert camera_warnings(capfd.readouterr().err) == ["Camera 'base' already enabled."]

    # A frame that comes later is kept without a new enable_camera.
    sent = inject(robot_bridge, "base", b"late")
    assert sent["size"] == 4
    deadline = time.monotonic() + 3
    while True:
        try:
            assert cameras.take_snapshot("base", True).tobytes() == b"late"
            break
        except tovi.ToviCamerasException:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    cameras.disable_camera("base")
    with pytest.raises(tovi.ToviCameraNotEnabled):
        cameras.take_snapshot("base")


def test_frame_listener_once_per_frame(cameras, robot_bridge):
    calls = []
    cameras.create_frame_listener("head", lambda frame: calls.append(frame.tobytes()), True)
    cameras.enable_camera("head")
    settle(robot_bridge, cameras, "head")
    for _ in range(3):
        cameras._check_fast_listeners()
    assert calls == []  # the snapshot took the last frame

    inject(robot_bridge, "head", b"one")
    assert poll_until(cameras, calls, 1) == [b"one"]
    for _ in range(5):
        cameras._check_fast_listeners()
    assert calls == [b"one"]

    # Two frames between polls: one call, with the second.
    inject(robot_bridge, "head", b"two")
    inject(robot_bridge, "head", b"three")
    time.sleep(0.3)
    assert poll_until(cameras, calls, 2) == [b"one", b"three"]
    time.sleep(0.1)
    cameras._check_fast_listeners()
    assert calls == [b"one", b"three"]

    # A frame taken by a snapshot is not delivered again.
    inject(robot_bridge, "head", b"four")
    wait_until(lambda: cameras.take_snapshot("head", True).tobytes() == b"four")
    cameras._check_fast_listeners()
    assert calls == [b"one", b"three"]

    with pytest.raises(tovi.ToviListenerAlreadyCreated) as raised:
        cameras.create_frame_listener("head", lambda frame: None)
    assert str(raised.value) == "Listener with name '__frame_head' already exists."
    cameras.delete_frame_listener("head")
    inject(robot_bridge, "head", b"five")
    time.sleep(0.2)
    cameras._check_fast_listeners()
    assert calls == [b"one", b"three"]


def test_frame_listener_decoded_and_across_disable(cameras, robot_bridge):
    calls = []

    class Viewer:
        def show(self, frame):
            calls.append(frame)

    cameras.create_frame_listener(camera_name="base", callback=Viewer().show)
    for _ in range(3):
        cameras._check_fast_listeners()
    assert calls == []  # not enabled: silent
    cameras.enable_camera("base")
    poll_until(cameras, calls, 1)
    assert calls[0].shape == (240, 320, 3)

    cameras.disable_camera("base")
    calls.clear()
    time.sleep(0.3)
    cameras._check_fast_listeners()
    assert calls == []
    # It survived the disabling.
    cameras.enable_camera("base")
    assert poll_until(cameras, calls, 1)[0].shape == (240, 320, 3)


def test_a_raising_frame_callback_takes_the_frame(cameras, robot_bridge):
    seen = []

    def fail(frame):
        seen.append(frame.tobytes())
        raise KeyError("in the callback")

    cameras.create_frame_listener("head", fail, compressed=True)
    cameras.enable_camera("head")
    settle(robot_bridge, cameras, "head")
    inject(robot_bridge, "head", b"boom")
    deadline = time.monotonic() + 3
    with pytest.raises(KeyError, match="in the callback"):
        while time.monotonic() < deadline:
            cameras._check_fast_listeners()
            time.sleep(0.01)
    assert seen == [b"boom"]
    cameras._check_fast_listeners()
    assert seen == [b"boom"]


def streaming_requests(sim, since=0):
    return [{k: r[k] for k in ("enable", "camera_name", "encoder")}
            for r in sim.requests(STREAMING, since=since)]


def test_streaming_requests(cameras, robot_bridge):
    assert cameras.enable_camera_streaming("head") is None
    assert robot_bridge.status()["modules"]["cameras"]["cameras"]["head"]["streaming"] is True
    assert cameras.disable_camera_streaming(camera_name="head") is None
    assert robot_bridge.status()["modules"]["cameras"]["cameras"]["head"]["streaming"] is False
    assert streaming_requests(robot_bridge) == [
        {"enable": True, "camera_name": "head", "encoder": "raw"},
        {"enable": False, "camera_name": "head", "encoder": ""}]
    # Streaming does not subscribe.
    with pytest.raises(tovi.ToviCameraNotEnabled):
        cameras.take_snapshot("head")


@pytest.mark.parametrize("script, text", [
    (None, "Could not enable streaming of camera '%s': Unknown camera '%s'"),
    ("cameras refuse 7 Encoder busy", "Could not enable streaming of camera '%s': Encoder busy"),
    ("cameras ignore", "No reply from the robot to the streaming request of camera '%s'."),
])
@pytest.mark.parametrize("enable", [True, False])
def test_streaming_refusals(cameras, robot_bridge, script, text, enable):
    name = "head" if script else "no camera"
    if script:
        robot_bridge.command(script)
    call = cameras.enable_camera_streaming if enable else cameras.disable_camera_streaming
    with pytest.raises(tovi.ToviCamerasException) as raised:
        call(name)
    assert type(raised.value) is tovi.ToviCamerasException
    assert str(raised.value) == text.replace("%s", name)
    # The next request goes through.
    cameras.enable_camera_streaming("head")


def test_finish_switches_every_stream_off_even_when_one_fails(robot_bridge, domain_id):
    app = register_app("cameras_app", domain_id)
    cameras = enable_controller(app, "cameras")
    cameras.enable_camera("head")
    robot_bridge.command("cameras ignore")  # the first disabling gets no reply
    mark = robot_bridge.mark()
    del app
    gc.collect()
    robot_bridge.wait_for("request", since=mark,
                          predicate=lambda e: e["request"].get("action") == "DEREGISTER")
    assert streaming_requests(robot_bridge, since=mark) == [
        {"enable": False, "camera_name": "head", "encoder": ""},
        {"enable": False, "camera_name": "base", "encoder": ""}]
    # The subscription stays with the controller that Python holds.
    assert cameras.take_snapshot("head", True).size > 0
    del cameras
    gc.collect()


@pytest.mark.parametrize("robot_bridge_config", [
    {"robot": {"cameras": ["front", "back", "front"]}}])
def test_a_camera_listed_twice(robot_bridge, domain_id):
    app = register_app("cameras_app", domain_id)
    cameras = enable_controller(app, "cameras")
    assert cameras.get_available_cameras() == ["front", "back", "front"]
    cameras.enable_camera("front")
    assert cameras.take_snapshot("front", True).size > 0
    mark = robot_bridge.mark()
    del app, cameras
    gc.collect()
    robot_bridge.wait_for_count(3, "request", since=mark, service=STREAMING)
    assert [r["camera_name"] for r in streaming_requests(robot_bridge, since=mark)] == [
        "front", "back", "front"]


@pytest.mark.parametrize("robot_bridge_config", [{"robot": {"cameras": []}}])
def test_no_cameras(robot_bridge, domain_id):
    app = register_app("cameras_app", domain_id)
    cameras = enable_controller(app, "cameras")
    assert cameras.get_available_cameras() == []
    with pytest.raises(tovi.ToviInvalidCameraName):
        cameras.enable_camera("head")
    mark = robot_bridge.mark()
    del app, cameras
    gc.collect()
    robot_bridge.wait_for("request", since=mark,
                          predicate=lambda e: e["request"].get("action") == "DEREGISTER")
    assert streaming_requests(robot_bridge, since=mark) == []


@pytest.mark.parametrize("robot_bridge_config, error, text", [
    ({"enabling": {"extra_info": {"cameras": {}}}}, tovi.ToviCamerasException,
     "The cameras configuration has no 'available_cameras'"),
    ({"enabling": {"extra_info": {"cameras": {"cameras": ["head"]}}}}, tovi.ToviCamerasException,
     "The cameras configuration has no 'available_cameras'"),
    ({"enabling": {"extra_info": {"cameras": {"available_cameras": "head"}}}}, RuntimeError, None),
    ({"enabling": {"extra_info": {"cameras": {"available_cameras": ["head", 1]}}}},
     RuntimeError, None),
    ({"enabling": {"extra_info_text": {"cameras": "[\"head\"]"}}}, RuntimeError, None),
], ids=["empty", "other_key", "string", "not_strings", "array"])
def test_configuration_documents_refused(app, robot_bridge, error, text):
    for _ in range(2):
        with pytest.raises(error) as raised:
            enable_controller(app, "cameras")
        assert type(raised.value) is error
        if text:
            assert str(raised.value) == text


@pytest.mark.parametrize("robot_bridge_config, seen", [
    ({"world": {"obstacles": [[2.0, 0.0, 0.5]]}}, "obstacle"),
    (None, "boundary"),
])
def test_frames_show_the_world_ahead(cameras, robot_bridge, seen):
    cameras.enable_camera("head")
    b, g, r = (int(v) for v in cameras.take_snapshot("head")[120, 160])
    if seen == "obstacle":
        assert r > 150 and b < 100 and g < 100
    else:
        assert max(b, g, r) - min(b, g, r) < 30


@pytest.mark.parametrize("line, message", [
    ("cameras frame nope", "unknown camera 'nope'"),
    ("cameras blink head", "unknown verb 'blink'"),
    ("cameras set head {\"width\": 1}", "'frame.width' must be a whole number from 8"),
    ("cameras set head {\"fps\": 1}", "unknown key 'frame.fps'"),
    ("cameras set head [", "JSON"),
    ("cameras frame head !!!!", "base64"),
    ("cameras last base", "camera 'base' wrote no frame yet"),
    ("cameras refuse 0 x", "CODE"),
    ("cameras noise head -1", "SIZE"),
])
def test_bad_camera_commands(robot_bridge, line, message):
    with pytest.raises(SimulatorError, match=message):
        robot_bridge.command(line)
    status = robot_bridge.status()["modules"]["cameras"]["cameras"]
    assert status["head"]["readers"] == 0 and status["head"]["written"] == 0


# Noise keeps JPEG from compressing: frames of about 350 KB, 39 datagrams of
# 9216 bytes. The camera writer repairs only on Fast DDS's 3 s heartbeat, so a
# frame that does not fit the receiver's socket buffer is replaced first.
LARGE_FRAMES = {"width": 1280, "height": 720, "rate_hz": 5, "noise": 48, "quality": 80}


def receive_buffer_cap():
    with open("/proc/sys/net/core/rmem_max") as f:
        return int(f.read())


@pytest.mark.skipif(receive_buffer_cap() < 1 << 20,
                    reason="net.core.rmem_max caps the participant's receive buffer below what "
                           "holds a frame of 350 KB in datagrams of 9216 bytes")
@pytest.mark.parametrize("robot_bridge_config", [
    {"robot": {"camera_frames": LARGE_FRAMES, "camera_heartbeat_ms": 0}}])
def test_large_frames_reach_a_frame_listener_without_a_gap(cameras, robot_bridge):
    frames = []
    cameras.create_frame_listener(
        "head", lambda frame: frames.append((frame_number(frame), frame.size)), True)
    cameras.enable_camera("head")
    deadline = time.monotonic() + 30  # a bound only; 15 frames take 3 s at 5 Hz
    while len(frames) < 15 and time.monotonic() < deadline:
        cameras._check_fast_listeners()
        time.sleep(0.002)
    numbers = [number for number, _ in frames]
    assert len(numbers) >= 15
    assert min(size for _, size in frames) >= 300_000
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))


@pytest.mark.parametrize("robot_bridge_config", [
    {"robot": {"camera_frames": {"width": 640, "height": 480, "rate_hz": 200}}}])
def test_threads_toggling_and_snapshotting_a_camera_beside_a_frame_listener(cameras,
                                                                           robot_bridge):
    # Each entry is a frame number the listener got, or None once the camera
    # was disabled: a new subscription receives the writer's last frame again.
    delivered = []
    cameras.create_frame_listener("head", lambda frame: delivered.append(frame_number(frame)),
                                  True)
    cameras.enable_camera("head")
    stop = threading.Event()
    failures = []

    def toggle():
        while not stop.is_set():
            cameras.disable_camera("head")
            delivered.append(None)
            time.sleep(0.02)
            try:
                cameras.enable_camera("head")
            except tovi.ToviCamerasException as error:  # no frame within a second
                assert "Timeout" in str(error)
            time.sleep(0.05)

    def snapshots():
        while not stop.is_set():
            try:
                cameras.take_snapshot("head")  # decoded: cv2 lets other threads run
            except (tovi.ToviCameraNotEnabled, tovi.ToviCamerasException):
                pass

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as error:
                failures.append(error)
        return run

    threads = [threading.Thread(target=guarded(work)) for work in (toggle, snapshots, snapshots)]
    for thread in threads:
        thread.start()
    escaped = []
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                cameras._check_fast_listeners()
            except tovi.ToviException as error:
                escaped.append(error)
            time.sleep(0.001)
    finally:
        stop.set()
        for thread in threads:
            thread.join(10)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert escaped == []
    twice = []
    since_enabling = set()
    for number in delivered:
        if number is None:
            since_enabling.clear()
        elif number in since_enabling:
            twice.append(number)
        else:
            since_enabling.add(number)
    assert len(delivered) - delivered.count(None) > 50
    assert twice == []


def test_enable_camera_reports_no_success_for_a_camera_disabled_meanwhile(cameras, robot_bridge):
    robot_bridge.command("cameras off base")
    outcome = []

    def enable():
        try:
            cameras.enable_camera("base")
            outcome.append("enabled")
        except tovi.ToviCamerasException as error:
            outcome.append(str(error))

    thread = threading.Thread(target=enable)
    thread.start()
    # Subscribed: the thread waits for a first frame, which does not come.
    wait_until(lambda: robot_bridge.status()["modules"]["cameras"]["cameras"]["base"]["readers"],
               what="camera subscribed")
    cameras.disable_camera("base")
    thread.join(5)
    assert not thread.is_alive()
    assert outcome == ["Camera 'base' was disabled while waiting for its first frame."]
    with pytest.raises(tovi.ToviCameraNotEnabled):
        cameras.take_snapshot("base")
    robot_bridge.command("cameras on base")
    cameras.enable_camera("base")
    assert cameras.take_snapshot("base", True).size > 0
