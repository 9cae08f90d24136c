#!/usr/bin/python3
"""Runs every benchmark, each beside its raw baseline, and prints one report.

Each entry of BENCHMARKS is one benchmark: a title, its command ("{build}" and
"{python}" are filled in, paths are relative to the repository) and how its
result is read:

``line``   the last line of standard output that starts with "BENCH_RESULT ",
           followed by JSON: {"rows": [{"name", "unit", "sdk", "raw",
           "better": "lower"|"higher", "note"?}], "note"?}; "sdk" and "raw"
           are the medians of the SDK's path and of its raw baseline.
``gbench`` a Google Benchmark driver: its JSON output, where a counter pair
           lib_X/raw_X is one row, and a manual time beside a counter
           memcpy_us is another (medians of the repetitions when there are
           several).

The report holds the medians, their ratio SDK/raw and the row's own note; it
goes to standard output and, as a markdown table, to --out. A benchmark that
fails is reported as failed and the others still run; the exit status is then 1.

    scripts/bench.sh [--only SUBSTRING]...
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

BENCHMARKS = [
    ("wire encoding beside memcpy", ["{build}/bench/wire/bench_wire"], "gbench"),
    ("DDS endpoints beside plain Fast DDS", ["{build}/bench/dds/dds_bench"], "gbench"),
    ("set_velocities", ["{python}", "bench/app/bench_set_velocities.py",
                        "--build-dir", "{build}"], "line"),
    ("_register_app", ["{python}", "bench/app/bench_register_app.py", "--build-dir", "{build}",
                       "--rounds", "40"], "line"),
    ("_enable_controller", ["{python}", "bench/app/bench_register_app.py",
                            "--build-dir", "{build}", "--enable", "motion", "--rounds", "30"],
     "line"),
    ("take_snapshot", ["{python}", "bench/app/bench_snapshot.py", "--build-dir", "{build}"],
     "line"),
    ("_check_listeners per poll", ["{build}/bench/app/bench_check_listeners"], "line"),
    ("camera frames to a frame listener", ["{python}", "bench/app/bench_camera_stream.py",
                                           "--build-dir", "{build}"], "line"),
    ("server_command_request through the relay", ["{python}", "bench/app/bench_comm_command.py",
                                                  "--build-dir", "{build}"], "line"),
    ("memory and threads, all controllers", ["{python}", "bench/app/bench_footprint.py",
                                             "--build-dir", "{build}"], "line"),
]

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--out", help="markdown report (default: BUILD/bench-report.md)")
    parser.add_argument("--only", action="append", default=[],
                        help="run the benchmarks whose title contains this text")
    return parser.parse_args()


def result_line(stdout):
    lines = [l for l in stdout.splitlines() if l.startswith("BENCH_RESULT ")]
    if not lines:
        raise ValueError("no BENCH_RESULT line")
    result = json.loads(lines[-1][len("BENCH_RESULT "):])
    return result["rows"], result.get("note")


_SCALE_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def gbench_rows(report):
    entries = report["benchmarks"]
    if any(e.get("run_type") == "aggregate" for e in entries):
        entries = [e for e in entries if e.get("aggregate_name") == "median"]
    rows = []
    for e in entries:
        # "BM_ImageStream/1048576/iterations:1" -> "ImageStream/1048576"
        name = "/".join(part for part in e.get("run_name", e["name"]).split("/")
                        if ":" not in part and part != "manual_time")
        name = name[3:] if name.startswith("BM_") else name
        if e.get("error_occurred"):
            rows.append({"name": name, "error": e.get("error_message", "failed")})
            continue
        if "memcpy_us" in e:
            rows.append({"name": name, "unit": "us", "better": "lower", "note": "raw: memcpy",
                         "sdk": e["real_time"] * _SCALE_TO_US[e.get("time_unit", "ns")],
                         "raw": e["memcpy_us"]})
        for key in sorted(e):
            if key.startswith("lib_") and "raw_" + key[4:] in e:
                what = key[4:]
                unit = what.rsplit("_", 1)[-1] if "_" in what else what
                rows.append({"name": "%s %s" % (name, what), "unit": unit,
                             "better": "higher" if unit == "fps" else "lower",
                             "sdk": e[key], "raw": e["raw_" + what]})
    return rows, None


def run(title, command, how, build):
    argv = [a.format(build=build, python="/usr/bin/python3") for a in command]
    out_file = None
    if how == "gbench":
        out_file = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
        argv += ["--benchmark_out=" + out_file, "--benchmark_out_format=json"]
    print("== %s: %s" % (title, " ".join(argv)), flush=True)
    started = time.monotonic()
    # Standard error (the SDK's console log, Fast DDS's warnings) is shown only
    # when the benchmark fails.
    with tempfile.TemporaryFile("w+", errors="replace") as err:
        proc = subprocess.Popen(argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=err, text=True,
                                errors="replace")
        output = []
        for line in proc.stdout:  # shown as it comes: a long run shows its progress
            sys.stdout.write("   " + line)
            sys.stdout.flush()
            output.append(line)
        status = proc.wait()
        if status != 0:
            err.seek(0)
            sys.stdout.writelines("   " + line for line in err.readlines()[-30:])
    seconds = time.monotonic() - started
    try:
        if status != 0:
            raise ValueError("exit status %d" % status)
        if how == "gbench":
            with open(out_file) as f:
                return gbench_rows(json.load(f)) + (seconds,)
        return result_line("".join(output)) + (seconds,)
    except (ValueError, KeyError, OSError) as error:
        return [{"name": title, "error": str(error)}], None, seconds
    finally:
        if out_file:
            os.unlink(out_file)


def fmt(value):
    if value is None:
        return "-"
    if float(value).is_integer() and abs(value) < 1e6:
        return "%d" % value
    magnitude = abs(value)
    return "%.0f" % value if magnitude >= 1000 else "%.1f" % value if magnitude >= 10 \
        else "%.3f" % value if magnitude >= 0.1 else "%.4f" % value


def ratio_text(row):
    sdk, raw = row.get("sdk"), row.get("raw")
    if sdk is None or not raw:
        return "-"
    return "%.2f" % (sdk / raw)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next((l.split(":", 1)[1].strip() for l in cpuinfo
                          if l.startswith("model name")), "")
    except OSError:
        pass
    return "%d cores (%s), %s, load average %.1f at the end" % (
        os.cpu_count(), model or platform.machine(), platform.platform(terse=True),
        os.getloadavg()[0])


def table(results):
    lines = ["| benchmark | what | unit | SDK | raw | SDK/raw | note |",
             "|---|---|---|---:|---:|---:|---|"]
    for title, rows, note, _ in results:
        for row in rows:
            if "error" in row:
                lines.append("| %s | %s | | | | | FAILED: %s |" % (title, row["name"],
                                                                 row["error"]))
                continue
            better = {"lower": "lower is better", "higher": "higher is better"}.get(
                row.get("better"), "")
            notes = "; ".join(n for n in (row.get("note"), better) if n)
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                title, row["name"], row.get("unit", ""), fmt(row.get("sdk")),
                fmt(row.get("raw")), ratio_text(row), notes))
        if note:
            lines.append("| %s | | | | | | %s |" % (title, note))
    return lines


def main():
    args = parse_args()
    if os.environ.get("TOVI_ISOLATED_NET") != "1":
        sys.exit("bench: run it through scripts/isolated-net.sh (scripts/bench.sh does)")
    build = os.path.abspath(args.build_dir)
    chosen = [b for b in BENCHMARKS if not args.only or any(o in b[0] for o in args.only)]
    results = [(title,) + run(title, command, how, build) for title, command, how in chosen]

    lines = ["# Benchmarks", "",
             "Every figure is a median of the same run, the SDK's path beside its raw"
             " baseline (plain Fast DDS C++ entities with the same QoS, memcpy, or plain"
             " Python). Machine: %s." % machine(), ""] + table(results) + [""]
    lines.append("Run time: " + ", ".join("%s %.0f s" % (t, s) for t, _, _, s in results))
    text = "\n".join(lines) + "\n"
    out = args.out or os.path.join(build, "bench-report.md")
    with open(out, "w") as f:
        f.write(text)
    print()
    print(text)
    print("report written to %s" % out)
    failed = [t for t, rows, _, _ in results if any("error" in r for r in rows)]
    if failed:
        print("bench: failed: %s" % ", ".join(failed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
