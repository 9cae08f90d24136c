#!/usr/bin/python3
"""A framework-style host: the layer outside the SDK that runs an application.

The host registers the application and keeps the handle, enables the
controllers the application names, answers `_get_app_token` for the SDK, and
polls every enabled controller on one thread: `_check_listeners` at a steady
rate, `_check_fast_listeners` (camera frames) at a higher one. The
application's callbacks run inside those polls, on the host's thread. SIGINT
or SIGTERM ends the loop; the host then lets the application stop, drops its
controllers, then the handle (which finishes the controllers and deregisters).

An application is an object with an attribute `controllers` (names to
enable) and, all optional, methods `start(host)` (listeners go here),
`step(host)` (once per slow poll) and `stop(host)`. An exception from any of
them, or from a callback, stops the host cleanly and then propagates.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \\
        examples/host.py --domain 0 --seconds 3

Needs a robot bridge in the domain (scripts/demo.sh starts the simulator).
"""
import argparse
import os
import signal
import time

import tovi


class Host:
    def __init__(self, app_id, domain_id=0, rate_hz=20.0, fast_rate_hz=100.0,
                 comm_server=False, app_token=None):
        """`app_token`: the token the SDK drew for this handle, or a callable that
        returns it. The module never tells it; the framework learns it on its
        own side (for instance from the robot's bridge) and hands it back through
        `_get_app_token` when it leaves communication-server mode."""
        self.app_id, self.domain_id, self.comm_server = app_id, domain_id, comm_server
        self.period, self.fast_period = 1.0 / rate_hz, 1.0 / fast_rate_hz
        self.app_token = app_token
        self.app = None
        self.controllers = {}
        self.polls = {"slow": 0, "fast": 0}
        self._stopping = False

    def _get_app_token(self):
        token = self.app_token() if callable(self.app_token) else self.app_token
        if token is None:
            raise LookupError("this host was not given its application token")
        return token

    def stop(self, *_signal):
        """Ends run() after the current poll; also the SIGINT/SIGTERM handler."""
        self._stopping = True

    def run(self, application, seconds=None):
        """Hosts `application` until stop(), a signal, or `seconds` have passed."""
        previous = {s: signal.signal(s, self.stop) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            if self.comm_server:
                self.app = tovi._register_comm_server_mode(domain_id=self.domain_id)
            else:
                self.app = tovi._register_app(self.app_id, domain_id=self.domain_id)
            for name in application.controllers:
                self.controllers[name] = self.app._enable_controller(name)
            self._call(application, "start")
            try:
                self._loop(application, seconds)
            finally:
                self._call(application, "stop")
        finally:
            self._shut_down()
            for sig, handler in previous.items():
                signal.signal(sig, handler)

    def _loop(self, application, seconds):
        now = time.monotonic()
        end = None if seconds is None else now + seconds
        next_slow = next_fast = now
        while not self._stopping and (end is None or now < end):
            if now >= next_fast:
                for controller in self.controllers.values():
                    controller._check_fast_listeners()
                self.polls["fast"] += 1
                next_fast += self.fast_period
            if now >= next_slow:
                for controller in self.controllers.values():
                    controller._check_listeners()
                self.polls["slow"] += 1
                self._call(application, "step")
                next_slow += self.period
            # A late poll is not made up for: the rate stays steady afterwards.
            now = time.monotonic()
            next_fast, next_slow = max(next_fast, now), max(next_slow, now)
            time.sleep(max(0.0, min(next_fast, next_slow) - now))
            now = time.monotonic()

    def _call(self, application, hook):
        method = getattr(application, hook, None)
        if method is not None:
            method(self)

    def _shut_down(self):
        # The handle goes last: it finishes its controllers, deregisters, then lets
        # them go (motion then sends its stop command).
        self.controllers.clear()
        try:
            if self.app is not None and self.comm_server and self.app_token is not None:
                # Leaves the mode even if a callback somewhere still holds the handle.
                tovi._deregister_comm_server_mode(self)
        finally:
            self.app = None


class Wanderer:
    """A small application: turns slowly, stops for an obstacle ahead, reports
    the line sensor and counts the head camera's frames."""
    controllers = ("motion", "lidar", "sensors", "cameras")

    def __init__(self):
        self.frames = 0
        self.blocked = False

    def start(self, host):
        ctrl = host.controllers
        ctrl["lidar"].create_obstacle_listener("ahead", self.on_obstacle, -0.3, 0.3,
                                               higher_distance=0.4)
        ctrl["sensors"].create_boolean_listener("line", self.on_line, ["line_sensor/left"])
        ctrl["cameras"].enable_camera("head")
        ctrl["cameras"].create_frame_listener("head", self.on_frame, True)
        print("wanderer: started", flush=True)

    def step(self, host):
        if not self.blocked:
            host.controllers["motion"].set_velocities(x=0.05, w=0.3, time=host.period * 2)

    def stop(self, host):
        # Stopped before the application leaves, not only when the handle goes.
        host.controllers["motion"].stop_motion()
        print("wanderer: %d camera frames, %d slow and %d fast polls"
              % (self.frames, host.polls["slow"], host.polls["fast"]), flush=True)

    def on_obstacle(self):
        self.blocked = True
        print("wanderer: obstacle ahead, stopping", flush=True)

    def on_line(self):
        print("wanderer: line under the left sensor", flush=True)

    def on_frame(self, frame):
        self.frames += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app-id", default="host_demo")
    parser.add_argument("--domain", type=int, default=int(os.environ.get("TOVI_DOMAIN", "0")),
                        help="DDS domain of the robot bridge (default: $TOVI_DOMAIN or 0)")
    parser.add_argument("--seconds", type=float, help="run this long (default: until a signal)")
    args = parser.parse_args()
    host = Host(args.app_id, domain_id=args.domain)
    print("host: running '%s' in domain %d%s" % (
        args.app_id, args.domain, "" if args.seconds else "; Ctrl-C stops it"), flush=True)
    host.run(Wanderer(), args.seconds)
    print("host: stopped", flush=True)


if __name__ == "__main__":
    main()
