#!/usr/bin/python3
"""Camera frames per second and latency to a Python frame listener, beside a raw reader.

The simulator's "head" camera streams JPEG frames drawn from its world at a
size and rate; an application's frame listener (compressed frames, polled by
`_check_fast_listeners` every --poll-ms) and a plain Fast DDS reader of the
same topic with the same participant and reader QoS (raw_camera_reader)
receive the same stream in the same run. Frames are told apart by their CRC;
latency is the time from the writer's source timestamp to the listener's call
(SDK) or to the reader's listener (raw). For each stream it prints the median
frames per second over one-second windows, the median and 90th percentile
latency, the largest gap between two frames, the frames each side got of
those the simulator wrote, and the ratio of frames per second (goal: 0.95 or
more; every frame delivered when the stream is slower than the transport).
A stream may add keys of the simulator's frames, such as noise, which makes
JPEG frames of hundreds of KB (1280x720@10/noise=48: about 350 KB).

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_camera_stream.py --build-dir build
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from bench_support import print_result

CAMERA = "head"
TOPIC = "CompImage_cam_%s_Topic" % CAMERA


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--domain", type=int, default=227)
    parser.add_argument("--seconds", type=float, default=6.0, help="measured time per stream")
    parser.add_argument("--poll-ms", type=float, default=1.0,
                        help="the application's polling period")
    parser.add_argument("--streams",
                        default="640x480@30,640x480@1000,1280x720@30,1280x720@1000,"
                                "1280x720@10/noise=48",
                        help="WIDTHxHEIGHT@RATE_HZ[/KEY=VALUE]..., comma-separated (1000 Hz: as "
                             "fast as the simulator draws; keys of the simulator's frames, such "
                             "as noise and quality)")
    parser.add_argument("--camera-heartbeat-ms", type=int,
                        help="the simulator's robot.camera_heartbeat_ms (0: repairs only on Fast "
                             "DDS's 3 s heartbeat; default: the simulator's 10 ms)")
    return parser.parse_args()


class Simulator:
    """The simulator with its control channel: commands answered by seq."""

    def __init__(self, path, domain, config=None):
        args = [path, "--domain", str(domain), "--output", "json"]
        if config:
            self.config = tempfile.NamedTemporaryFile("w", suffix=".json")
            json.dump(config, self.config)
            self.config.flush()
            args += ["--config", self.config.name]
        self.proc = subprocess.Popen(args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.seq = 0
        self.answers = {}
        self.cond = threading.Condition()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(10):
            sys.exit("benchmark: the simulator did not start")

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            kind = event.get("event")
            if kind == "ready":
                self.ready.set()
            elif kind in ("ack", "error"):
                with self.cond:
                    self.answers[event["seq"]] = event
                    self.cond.notify_all()

    def command(self, line):
        self.seq += 1
        seq = self.seq
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: seq in self.answers, 10):
                sys.exit("benchmark: no answer to %r" % line)
            event = self.answers.pop(seq)
        if event["event"] == "error":
            sys.exit("benchmark: %r: %s" % (line, event["message"]))
        return event.get("result")

    def written(self):
        return self.command("status")["modules"]["cameras"]["cameras"][CAMERA]["written"]

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(10)


def per_window(times_ns, start_ns, seconds):
    """Frames in each whole second from start_ns on."""
    counts = [0] * int(seconds)
    for t in times_ns:
        i = (t - start_ns) // 1_000_000_000
        if 0 <= i < len(counts):
            counts[i] += 1
    return counts


def ms(values):
    return "median %6.2f ms, p90 %6.2f ms" % (
        statistics.median(values) / 1e6, statistics.quantiles(values, n=10)[-1] / 1e6)


def largest_gap_ms(times_ns):
    times = sorted(times_ns)
    return max((b - a for a, b in zip(times, times[1:])), default=0) / 1e6


def measure(args, sim, cameras, build, width, height, rate, extra):
    frames = {"width": width, "height": height, "rate_hz": rate, "noise": 0, "quality": 80}
    frames.update(extra)
    sim.command("cameras set %s %s" % (CAMERA, json.dumps(frames)))
    got = []
    cameras.create_frame_listener(
        CAMERA, lambda frame: got.append((time.time_ns(), frame.tobytes())), True)
    raw = subprocess.Popen([os.path.join(build, "bench", "app", "raw_camera_reader"),
                            str(args.domain), TOPIC], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if raw.stdout.readline().strip() != "ready":
        sys.exit("benchmark: raw_camera_reader did not match the camera")
    # Half a second to settle, the measured seconds, and half a second for the
    # last frames to arrive.
    poll = args.poll_ms / 1e3
    settle = time.monotonic() + 0.5
    while time.monotonic() < settle:
        cameras._check_fast_listeners()
        time.sleep(poll)
    got.clear()
    written_before = sim.written()
    start_ns = time.time_ns()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        cameras._check_fast_listeners()
        time.sleep(poll)
    end_ns = time.time_ns()
    tail = time.monotonic() + 0.5
    while time.monotonic() < tail:
        cameras._check_fast_listeners()
        time.sleep(poll)
    # Asked only now: no poll waits for the simulator's answer.
    written = sim.written() - written_before
    cameras.delete_frame_listener(CAMERA)
    out, _ = raw.communicate("", timeout=30)

    raw_frames = {}  # crc -> (size, source, arrival)
    for line in out.splitlines():
        _, crc, size, source, arrival = line.split()
        raw_frames[int(crc)] = (int(size), int(source), int(arrival))
    # Frames written within the measured time, as the raw reader saw them.
    sent = {crc: f for crc, f in raw_frames.items() if start_ns <= f[1] < end_ns}
    sdk = {}
    for t, data in got:
        sdk.setdefault(zlib.crc32(data), t)
    sdk_lat = [sdk[crc] - f[1] for crc, f in sent.items() if crc in sdk]
    raw_lat = [f[2] - f[1] for f in sent.values()]
    sdk_fps = per_window([sdk[crc] for crc in sent if crc in sdk], start_ns, args.seconds)
    raw_fps = per_window([f[2] for f in sent.values()], start_ns, args.seconds)
    sizes = [f[0] for f in sent.values()]
    if not sizes or not sdk_lat:
        sys.exit("benchmark: no frames of %dx%d" % (width, height))
    s_fps, r_fps = statistics.median(sdk_fps), statistics.median(raw_fps)
    stream = "%dx%d at %g Hz" % (width, height, rate) + "".join(
        ", %s %s" % item for item in sorted(extra.items()))
    print("%s: frames of %.0f KiB (median), %d written in %.1f s and half a second after"
          % (stream, statistics.median(sizes) / 1024, written, args.seconds))
    print("  SDK frame listener: %6.1f frames/s, %d of the raw reader's %d frames, latency %s, "
          "largest gap %.0f ms" % (s_fps, len(sdk_lat), len(sent), ms(sdk_lat),
                                   largest_gap_ms(sdk[crc] for crc in sent if crc in sdk)))
    print("  raw Fast DDS reader: %5.1f frames/s, %d frames, latency %s, largest gap %.0f ms"
          % (r_fps, len(raw_lat), ms(raw_lat), largest_gap_ms(f[2] for f in sent.values())))
    print("  ratio of frames/s SDK/raw: %.3f (goal >= 0.95)" % (s_fps / r_fps), flush=True)
    return [{"name": "frames per second, " + stream, "unit": "fps", "better": "higher",
             "sdk": s_fps, "raw": r_fps,
             "note": "%d of the raw reader's %d frames, %d written" % (
                 len(sdk_lat), len(sent), written)},
            {"name": "frame latency, " + stream, "unit": "ms", "better": "lower",
             "sdk": statistics.median(sdk_lat) / 1e6, "raw": statistics.median(raw_lat) / 1e6}]


def main():
    args = parse_args()
    if os.environ.get("TOVI_ISOLATED_NET") != "1":
        sys.exit("benchmark: run it through scripts/isolated-net.sh")
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    import tovi

    config = None
    if args.camera_heartbeat_ms is not None:
        config = {"robot": {"camera_heartbeat_ms": args.camera_heartbeat_ms}}
    sim = Simulator(os.path.join(build, "robot_bridge_sim", "robot_bridge_sim"), args.domain,
                    config)
    try:
        app = tovi._register_app("bench_camera", domain_id=args.domain)
        cameras = app._enable_controller("cameras")
        cameras.enable_camera(CAMERA)
        print("polling every %g ms; %g s per stream" % (args.poll_ms, args.seconds))
        rows = []
        for stream in args.streams.split(","):
            size, rest = stream.split("@")
            rate, *keys = rest.split("/")
            width, height = (int(v) for v in size.split("x"))
            extra = {k: int(v) for k, v in (key.split("=") for key in keys)}
            rows += measure(args, sim, cameras, build, width, height, float(rate), extra)
        note = "polling every %g ms" % args.poll_ms
        if args.camera_heartbeat_ms is not None:
            note += ", camera heartbeat %d ms" % args.camera_heartbeat_ms
        print_result(rows, note)
        del cameras, app
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
