"""Pytest plugin: the robot bridge simulator as a fixture.

Fixtures
--------
``robot_bridge``
    A running simulator on the test's own domain (the ``domain_id`` fixture),
    started with ``robot_bridge_config`` and stopped after the test with
    SIGINT; the stop asserts a clean exit (status 0, "stopped" printed).
``robot_bridge_config``
    ``None`` (the built-in configuration). Override it in a test module, or
    parametrize it, to start ``robot_bridge`` with another configuration: a
    dict whose keys override the defaults (robot_bridge_sim/README.md), e.g.
    ``{"registration": {"permissions": "motion lidar"}}``.
``robot_bridge_factory``
    ``robot_bridge_factory(config=None, start=True, name=None, wrapper=None)``
    returns further simulators on the test's domain (a second bridge, or one
    per config); each is stopped after the test the same way. ``wrapper``: a
    command line the simulator runs under (another network namespace, say).
``sim_probe``
    ``sim_probe(*args)`` runs the probe tool (robot_bridge_sim/tools/sim_probe.cpp)
    on the test's domain: (exit status, JSON lines), making a call again whose
    request no simulator took; ``sim_probe.popen(*args)`` runs it in the
    background.

The ``RobotBridgeSim`` object
-----------------------------
Scripting the next requests of a service (``service`` is "register" for
"RegisterAppService" or "enable" for "EnableServService")::

    sim.refuse_next(2, "No way")            # next registration: ERROR 2: No way
    sim.refuse_next(3, "T", service="enable")
    sim.answer_nothing(service="register")  # next request gets no reply
    sim.answer_late(1500, service="enable") # next reply 1.5 s late
    sim.reset()                             # forget what is scripted
    sim.start_second_server("register")     # clients see two servers
    sim.stop_second_server("register")

Samples and what arrived::

    sim.publish("NavigationStatus", "NavigationStatus", {"status": 2})
    sim.stream("Ticks", "TestMessage", 50, {"int1": 7})  # every 50 ms of simulated time
    sim.received("RegisterAppService")      # requests kept by the simulator
    sim.requests("RegisterAppService")      # the same, from the printed events
    sim.cmd_vels()                          # velocity commands received
    sim.log_records("my_app")               # log records of an application
    sim.status()                            # registered apps, scripts, ...

Ending it without a goodbye (its DDS peers notice when its lease runs out)::

    sim.kill()                              # SIGKILL; a new one may start after

Simulated time::

    sim.clock("pause")                      # stands still
    sim.clock("step", 500)                  # 500 ms at once: fires what falls due
    sim.clock("run", 10)                    # ten times real time

Commands answered later (other commands go on meanwhile)::

    seq = sim.send("publish Nobody NavigationStatus {}")
    sim.command("ping")                     # answered first
    sim.answer(seq)                         # raises after 10 s: no reader matched

Malformed samples (the simulator reports each one its readers drop)::

    write_malformed(sim, sim_probe, "RegisterAppService_req", "RegisterAppReq", b"\0\1\0\0")

Waiting (every wait has a timeout and fails the test with the simulator's
recent output when it passes)::

    mark = sim.mark()
    ... act ...
    ev = sim.wait_for("request", since=mark, service="RegisterAppService",
                      predicate=lambda e: e["request"]["action"] == "DEREGISTER")
    sim.wait_for_log("Tovi App created")

Waiting for a condition of something else, or repeating what a reader that
has not matched yet loses::

    wait_until(lambda: sim.status()["scheduled"] == 0, timeout=5)
    repeat_until(lambda: tovi._log(2, "App", "hi"),
                 lambda: sim.wait_for_log("hi", timeout=0.2), attempts=25)

Events are the JSON lines the simulator prints with ``--output json``: each
has "event" (the kind: ready, request, reply, no_reply, log, cmd_vel,
malformed, participant, warning, ack, error, stopping, stopped) and "t"
(seconds since start), plus the fields of its kind. Requests are printed as
``{"service", "server", "request_id", "from", "request": {...}}``, replies as
``{"service", "request_id", "to", "reply": {...}, "held_ms", "matched",
"written"}``, log records as ``{"app_id", "topic", "record": {...}}`` and
velocity commands as ``{"topic", "sample": {"linear": {...}, ...}}``.
"""
import json
import os
import signal
import subprocess
import tempfile
import threading
import time

import pytest

SERVICES = {"register": "RegisterAppService", "enable": "EnableServService"}

# How long an answer is waited for: most commands are answered at once;
# `publish` within the simulator's own bounds (10 s for a reader from the
# command on, then 10 s for the acknowledgement), with room for a loaded machine.
ANSWER_TIMEOUT = 5.0
PUBLISH_TIMEOUT = 30.0
# How long after a probe's call ended its request may still be on its way to
# a simulator before it counts as lost.
LOST_REQUEST_WAIT = 5.0


class SimulatorError(AssertionError):
    """The simulator refused a command, did not answer, or did not stop cleanly."""


# How long a wait for something that is due gives it: enough for a machine with
# every core busy. A wait ends as soon as what it waits for is there.
DUE = 10.0


def wait_until(condition, timeout=DUE, what="condition", interval=0.005):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "%s not met within %.1f s" % (what, timeout)
        time.sleep(interval)


def repeat_until(act, wait, attempts):
    """Runs `act`, then `wait` (a short wait_for of what it causes), up to
    `attempts` times: for what is lost while the reader it goes to has not
    matched yet. Returns what `wait` returned."""
    for attempt in range(attempts):
        act()
        try:
            return wait()
        except SimulatorError:
            if attempt == attempts - 1:
                raise


def write_malformed(sim, sim_probe, topic, type_name, payload, attempts=5):
    """Writes `payload` (bytes, encapsulation header included) as one sample
    on `topic` with sim_probe, again until `sim` reports it dropped as
    malformed: a best-effort reader (a service's request reader) loses a write
    that beats its match, and nobody but the reader can tell. Returns the
    `malformed` event."""
    mark = sim.mark()

    def write():
        rc, out = sim_probe("raw", topic, type_name, payload.hex())
        assert rc == 0 and out == [{"written": True}], (rc, out)
    return repeat_until(write, lambda: sim.wait_for("malformed", timeout=2, since=mark,
                                                    topic=topic), attempts)


class RobotBridgeSim:
    """One robot_bridge_sim process, driven through its control channel."""

    def __init__(self, executable, domain_id, config=None, name=None, wrapper=None):
        self.executable = executable
        self.wrapper = list(wrapper or [])
        self.domain_id = domain_id
        self.config = config
        self.name = name
        self.proc = None
        self.returncode = None
        self._events = []
        self._stderr = []
        self._cond = threading.Condition()
        self._commands_sent = 0
        self._publishes = set()  # numbers of the publish commands not answered yet
        self._config_file = None
        self._threads = []
        self._stdout_done = False

    # -- life cycle ---------------------------------------------------------

    def start(self, timeout=10.0):
        """Starts the process and waits for its "ready" event."""
        if not os.path.exists(self.executable):
            pytest.fail("robot bridge simulator not built: %s" % self.executable)
        args = self.wrapper + [self.executable, "--domain", str(self.domain_id),
                               "--output", "json"]
        if self.name:
            args += ["--name", self.name]
        if self.config is not None:
            fd, self._config_file = tempfile.mkstemp(prefix="robot_bridge_sim_", suffix=".json")
            with os.fdopen(fd, "w") as f:
                json.dump(self.config, f)
            args += ["--config", self._config_file]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        for target, stream in ((self._read_stdout, self.proc.stdout),
                               (self._read_stderr, self.proc.stderr)):
            t = threading.Thread(target=target, args=(stream,), daemon=True)
            t.start()
            self._threads.append(t)
        self.wait_for("ready", timeout=timeout)
        return self

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        """Stops the process with `sig` and asserts a clean exit; returns the status."""
        if self.proc is None:
            return self.returncode
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            try:
                self.returncode = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.returncode = self.proc.wait()
                raise SimulatorError("simulator did not stop within %.0f s after %s\n%s"
                                     % (timeout, signal.Signals(sig).name, self.recent_output()))
            for t in self._threads:
                t.join(5.0)
            if self.returncode != 0 or not self.events("stopped"):
                raise SimulatorError("simulator did not stop cleanly (status %s)\n%s"
                                     % (self.returncode, self.recent_output()))
            return self.returncode
        finally:
            self._close()

    def kill(self):
        """Kills the process (SIGKILL): it says goodbye to nobody, so its DDS
        peers see it vanish only when its lease runs out. Returns the status."""
        if self.proc is None:
            return self.returncode
        try:
            self.proc.kill()
            self.returncode = self.proc.wait(10.0)
            for t in self._threads:
                t.join(5.0)
            return self.returncode
        finally:
            self._close()

    def _close(self):
        if self.proc is not None:
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
            self.proc = None
        if self._config_file:
            os.unlink(self._config_file)
            self._config_file = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # -- output -------------------------------------------------------------

    def _read_stdout(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            try:
                event = json.loads(line)
                if not isinstance(event, dict) or "event" not in event:
                    raise ValueError
            except ValueError:
                event = {"event": "output", "line": line}
            with self._cond:
                self._events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._stdout_done = True
            self._cond.notify_all()

    def _read_stderr(self, stream):
        for line in stream:
            with self._cond:
                self._stderr.append(line.rstrip("\n"))

    def recent_output(self, lines=40):
        """The last events and standard error lines, for failure messages."""
        with self._cond:
            events = [json.dumps(e) for e in self._events[-lines:]]
            err = self._stderr[-lines:]
        return "simulator events:\n  %s\nsimulator stderr:\n  %s" % (
            "\n  ".join(events) or "(none)", "\n  ".join(err) or "(none)")

    def event_count(self):
        """The number of events printed so far (as `mark`, without the ping)."""
        with self._cond:
            return len(self._events)

    def forget_events(self):
        """Drops the events kept so far, so that a long run's memory stays flat;
        marks taken before mean nothing afterwards."""
        with self._cond:
            del self._events[:]

    def mark(self):
        """The number of events so far: pass it as `since` to look only at later ones.

        Round-trips a ping first, so that what the simulator printed before this
        call (a request it has already answered, say) is counted, not still in
        the pipe."""
        if self.proc.poll() is None:
            self.command("ping")
        with self._cond:
            return len(self._events)

    @staticmethod
    def _matches(event, kind, predicate, fields):
        if kind is not None and event.get("event") != kind:
            return False
        if any(event.get(k) != v for k, v in fields.items()):
            return False
        return predicate is None or predicate(event)

    def events(self, kind=None, since=0, predicate=None, **fields):
        """Events printed so far (from index `since`) of `kind` whose top-level
        members equal `fields` and for which `predicate` holds."""
        with self._cond:
            return [e for e in self._events[since:] if self._matches(e, kind, predicate, fields)]

    def wait_for(self, kind=None, timeout=DUE, since=0, predicate=None, **fields):
        """The first event (from index `since`) that matches as in `events`,
        waiting up to `timeout` seconds for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            index = since
            while True:
                while index < len(self._events):
                    event = self._events[index]
                    index += 1
                    if self._matches(event, kind, predicate, fields):
                        return event
                remaining = deadline - time.monotonic()
                exited = self._stdout_done
                if remaining <= 0 or exited:
                    break
                self._cond.wait(min(remaining, 0.1))
        raise SimulatorError("no %s event%s within %.1f s%s\n%s" % (
            kind or "matching", " with %r" % fields if fields else "", timeout,
            " (the simulator exited)" if exited else "", self.recent_output()))

    def wait_for_count(self, count, kind=None, timeout=DUE, since=0, predicate=None, **fields):
        """Waits until `count` matching events were printed; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(kind, since, predicate, **fields)
            if len(found) >= count or time.monotonic() >= deadline or not self.running:
                break
            with self._cond:
                self._cond.wait(0.05)
        if len(found) < count:
            raise SimulatorError("%d of %d %s events within %.1f s\n%s" % (
                len(found), count, kind or "matching", timeout, self.recent_output()))
        return found

    def wait_for_log(self, text, app_id=None, timeout=DUE, since=0):
        """The first log record (of `app_id`, if given) whose message contains `text`."""
        def has_text(e):
            return text in e["record"]["message"]
        fields = {"app_id": app_id} if app_id is not None else {}
        return self.wait_for("log", timeout=timeout, since=since, predicate=has_text, **fields)

    def requests(self, service="RegisterAppService", since=0):
        """The requests of `service` printed so far, as dicts of their fields."""
        return [e["request"] for e in self.events("request", since, service=service)]

    def replies(self, service="RegisterAppService", since=0):
        """The replies of `service` written so far, as dicts of their fields."""
        return [e["reply"] for e in self.events("reply", since, service=service)]

    def cmd_vels(self, since=0):
        """The velocity commands received so far, as dicts ("linear", "angular", "time")."""
        return [e["sample"] for e in self.events("cmd_vel", since)]

    def log_records(self, app_id=None, since=0):
        """The log records received so far (of `app_id`, if given)."""
        fields = {"app_id": app_id} if app_id is not None else {}
        return [e["record"] for e in self.events("log", since, **fields)]

    # -- control channel ----------------------------------------------------

    def send(self, line):
        """Sends one control line without waiting for its answer; returns the
        command's number, for `answer`."""
        if "\n" in line or "\r" in line:
            raise ValueError("a command is one line")
        if not line.strip() or line.lstrip().startswith("#"):
            raise ValueError("not a command: %r" % line)
        with self._cond:
            self._commands_sent += 1
            seq = self._commands_sent
            if line.split()[0] == "publish":
                self._publishes.add(seq)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return seq

    def answer(self, seq, timeout=None):
        """The "result" of the acknowledgement of command `seq`; raises
        SimulatorError when the simulator answered it with an error. Waits
        `timeout` seconds, by default as long as the command may take."""
        if timeout is None:
            with self._cond:
                timeout = PUBLISH_TIMEOUT if seq in self._publishes else ANSWER_TIMEOUT
        event = self.wait_for(timeout=timeout,
                              predicate=lambda e: e.get("event") in ("ack", "error")
                              and e.get("seq") == seq)
        with self._cond:
            self._publishes.discard(seq)
        if event["event"] == "error":
            raise SimulatorError("simulator refused #%d %s: %s"
                                 % (seq, event.get("command"), event["message"]))
        return event.get("result")

    def command(self, line, timeout=None):
        """Sends one control line and returns the "result" of its acknowledgement;
        raises SimulatorError when the simulator answers with an error. Most
        commands are answered at once; `publish` and `call` when they are done."""
        return self.answer(self.send(line), timeout)

    @staticmethod
    def _service(service):
        if service not in SERVICES and service not in SERVICES.values():
            raise ValueError("service must be one of %s" % ", ".join(SERVICES))
        return service

    def refuse_next(self, code, text, service="register"):
        """The next request of `service` is refused with error `code` and `text`."""
        self.command("refuse %s %d %s" % (self._service(service), code, text))

    def answer_nothing(self, service="register", count=1):
        """The next `count` requests (0: all, until reset) get no reply."""
        self.command("ignore %s %d" % (self._service(service), count))

    def answer_late(self, delay_ms, service="register", count=1):
        """The next `count` requests (0: all, until reset) are answered `delay_ms` late."""
        self.command("delay %s %d %d" % (self._service(service), delay_ms, count))

    def reset(self, service="all"):
        """Forgets what was scripted for `service` (or for both)."""
        self.command("reset %s" % (service if service == "all" else self._service(service)))

    def start_second_server(self, service="register"):
        """A second server of `service` joins (clients then see two servers)."""
        self.command("second_server %s start" % self._service(service))

    def stop_second_server(self, service="register"):
        self.command("second_server %s stop" % self._service(service))

    def publish(self, topic, type_name, sample, timeout=None):
        """Publishes one sample (a dict of its fields; missing fields are 0 or
        empty) once a reader of `topic` has matched (waiting up to 10 s).
        Returns the sample as written."""
        return self.command("publish %s %s %s" % (topic, type_name, json.dumps(sample)),
                            timeout=timeout)["sample"]

    def clock(self, action, value=None):
        """ "run" (at `value` times real time, default 1), "pause" or "step"
        (`value` milliseconds of simulated time at once, firing what falls due).
        Returns {"time_ms", "mode", "factor"} (and "fired" for a step)."""
        return self.command("clock %s%s" % (action, "" if value is None else " %s" % value))

    def stream(self, topic, type_name, period_ms, sample):
        """Publishes `sample` on `topic` every `period_ms` of simulated time
        while a reader is matched."""
        return self.command("stream %s %s %d %s" % (topic, type_name, period_ms,
                                                    json.dumps(sample)))

    def stop_stream(self, topic):
        """Stops the stream; returns {"topic", "written", "skipped"}."""
        return self.command("stream %s stop" % topic)

    def received(self, key=None):
        """What the simulator kept under `key` (a service or topic name), or how
        many items it kept under each key."""
        return self.command("received %s" % key if key else "received")

    def clear_received(self):
        self.command("clear_received")

    def status(self):
        """{"apps": {app_id: {"token", "permissions", "comm_server"}},
        "scripted_steps": {...}, "second_servers": {...}, "clock": {...},
        "robot": {"pose", "velocity", "joints"}, "streams": {topic: {"type",
        "period_ms", "readers", "written", "skipped"}}, "scheduled": n,
        "modules": {controller: {"enabled_by": [app ids], ...}}}"""
        return self.command("status")


def _executable(build_dir):
    return os.path.join(build_dir, "robot_bridge_sim", "robot_bridge_sim")


def _single_call(args):
    """The probe's call arguments for one round."""
    args = list(args)
    if "--repeat" in args:
        i = args.index("--repeat")
        del args[i:i + 2]
    return args


@pytest.fixture
def sim_probe(build_dir, domain_id, robot_bridge_factory):
    """sim_probe(*args) runs the probe tool on the test's domain and returns
    (exit status, its JSON lines); sim_probe.popen(*args) starts it in the
    background (a subprocess.Popen with text output; `stdout` may send it
    elsewhere).

    A round of `call` whose request none of the test's simulators took is
    made again (up to `attempts` times): a simulator reads requests
    best-effort, as a robot's bridge does, and loses one written before its
    reader has matched the client's writer, which the client cannot see (it
    waits a fixed settling time, and a loaded machine outruns it). The
    simulator prints every request it takes; a round that reached it keeps
    its outcome, reply or not."""
    exe = os.path.join(build_dir, "robot_bridge_sim", "sim_probe")

    def run_once(args, timeout):
        r = subprocess.run([exe, "--domain", str(domain_id), *args], capture_output=True,
                           text=True, timeout=timeout)
        return r.returncode, [json.loads(line) for line in r.stdout.splitlines() if line.strip()]

    def lost(line, since):
        """True when no running simulator printed the round's request within
        LOST_REQUEST_WAIT seconds."""
        if not line.get("client") or line.get("reply") is not None:
            return False
        sims = [sim for sim in robot_bridge_factory.sims if sim.running]
        deadline = time.monotonic() + LOST_REQUEST_WAIT
        while sims:
            if any(sim.events("request", since.get(sim, 0), request_id=line["request_id"])
                   for sim in sims):
                return False
            if time.monotonic() >= deadline:
                return True
            time.sleep(0.02)
        return False  # nobody to ask

    def run(*args, timeout=30, attempts=5):
        since = {sim: sim.event_count() for sim in robot_bridge_factory.sims}
        rc, lines = run_once(args, timeout)
        if not args or args[0] != "call":
            return rc, lines
        made_again = False
        for i in range(len(lines)):
            for _ in range(attempts - 1):
                if not lost(lines[i], since):
                    break
                made_again = True
                _, again = run_once(_single_call(args), timeout)
                lines[i] = again[-1]
        if made_again:
            rc = 4 if any(not l["client"] for l in lines) else \
                3 if any(l["reply"] is None for l in lines) else 0
        return rc, lines

    def popen(*args, stdout=subprocess.PIPE):
        return subprocess.Popen([exe, "--domain", str(domain_id), *args],
                                stdout=stdout, text=True)
    run.popen = popen
    return run


@pytest.fixture
def robot_bridge_config():
    """The configuration of ``robot_bridge``: None for the built-in one."""
    return None


@pytest.fixture
def robot_bridge_factory(build_dir, domain_id):
    """Makes simulators on the test's domain; stops them all after the test."""
    sims = []

    def make(config=None, start=True, name=None, wrapper=None):
        sim = RobotBridgeSim(_executable(build_dir), domain_id, config, name, wrapper)
        sims.append(sim)
        return sim.start() if start else sim
    make.sims = sims

    yield make
    errors = []
    for sim in reversed(sims):
        try:
            sim.stop()
        except SimulatorError as e:
            errors.append(str(e))
    if errors:
        pytest.fail("\n\n".join(errors))


@pytest.fixture
def robot_bridge(robot_bridge_factory, robot_bridge_config):
    """A running simulator on the test's domain, with ``robot_bridge_config``."""
    return robot_bridge_factory(robot_bridge_config)
