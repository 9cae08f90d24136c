"""A peer that stops answering for a while (a debugger, Ctrl-Z, an overloaded
host) neither kills nor hangs the simulator or an application: readers that
fell behind are dropped or caught up, writers are deleted, and every process
still stops cleanly."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from app_support import child_import
from simulator import wait_until

STREAMS = 16
PAUSE = 1.2  # seconds a stopped process stays stopped: longer than a lock wait
RESUMED = 0.3  # seconds the readers read between two pauses


def start_readers(sim_probe, topics, type_name):
    """One sim_probe reader per topic, reading until it is killed (its output
    goes nowhere: a full pipe would stop it)."""
    return [sim_probe.popen("read", topic, type_name, "--count", "1000000000",
                            "--wait-ms", "600000", stdout=subprocess.DEVNULL) for topic in topics]


def signal_all(procs, sig):
    for p in procs:
        p.send_signal(sig)


def end_all(procs):
    for p in procs:
        p.send_signal(signal.SIGCONT)
        p.kill()
        p.wait(10)


def stream_all(sim, topics, type_name, sample):
    """Streams `sample` on every topic each millisecond, until each is read."""
    for topic in topics:
        sim.stream(topic, type_name, 1, sample)

    def all_read():
        streams = sim.status()["streams"]
        return all(streams[t]["readers"] > 0 and streams[t]["written"] > 0 for t in topics)
    wait_until(all_read, timeout=20, what="every stream read")


@pytest.mark.parametrize("type_name, sample, pauses", [
    # Unbounded: what a writer deleted after its readers fell behind meets.
    ("TestMessage", {"int1": 7, "str1": "unbounded"}, 1),
    # Bounded: Fast DDS would hand these over in shared memory on one host,
    # where a reader stopped at the wrong moment holds a lock the writer needs.
    ("Twist", {"linear": {"x": 0.5}}, 10),
])
def test_streams_whose_readers_are_stopped_go_on_stop_and_exit(
        robot_bridge, sim_probe, type_name, sample, pauses):
    resumed = ["Resumed%d" % i for i in range(STREAMS)]
    stopped = ["Stopped%d" % i for i in range(STREAMS)]
    readers = start_readers(sim_probe, resumed, type_name)
    try:
        # Readers stopped and resumed: the simulator goes on, and then every
        # stream stops (its writer is deleted) at once.
        stream_all(robot_bridge, resumed, type_name, sample)
        for pause in range(pauses):
            if pause > 0:
                time.sleep(RESUMED)
            signal_all(readers, signal.SIGSTOP)
            time.sleep(PAUSE)
            signal_all(readers, signal.SIGCONT)
            robot_bridge.command("ping", timeout=10)
        # At once, while the resumed readers still catch up.
        for topic in resumed:
            robot_bridge.command("stream %s stop" % topic, timeout=10)
        # Readers stopped while the simulator is interrupted: it still exits.
        readers += start_readers(sim_probe, stopped, type_name)
        stream_all(robot_bridge, stopped, type_name, sample)
        signal_all(readers, signal.SIGSTOP)
        time.sleep(PAUSE)
        assert robot_bridge.stop(signal.SIGINT, timeout=10) == 0
    finally:
        end_all(readers)


# Sends velocity commands as fast as they are acknowledged until a line comes in.
DRIVER = child_import("enable_controller", "register_app") + textwrap.dedent("""
    import sys, threading
    app = register_app("paused_peer_app", int(sys.argv[1]))
    motion = enable_controller(app, "motion")
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), done.set()), daemon=True).start()
    print("driving", flush=True)
    sent = 0
    while not done.is_set():
        motion.set_velocities(x=0.1)
        sent += 1
    print("sent", sent, flush=True)
    """)


def test_an_application_outlives_a_stopped_simulator_that_then_exits(robot_bridge, domain_id):
    app = subprocess.Popen([sys.executable, "-c", DRIVER, str(domain_id)], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert app.stdout.readline() == "driving\n", app.communicate(timeout=30)[1]
        robot_bridge.wait_for("cmd_vel")
        for _ in range(3):
            robot_bridge.proc.send_signal(signal.SIGSTOP)
            time.sleep(2.0)
            robot_bridge.proc.send_signal(signal.SIGCONT)
            time.sleep(RESUMED)
        mark = robot_bridge.mark()
        robot_bridge.wait_for("cmd_vel", since=mark, timeout=5)  # the application drives on
        out, err = app.communicate("stop\n", timeout=30)
        assert app.returncode == 0, err
        assert out.startswith("sent ")
        assert robot_bridge.stop(signal.SIGINT, timeout=10) == 0
    finally:
        if app.returncode is None:  # not stopped by the test: tell why
            if app.poll() is None:
                app.kill()
            print("application's standard error:\n" + app.communicate(timeout=10)[1])
