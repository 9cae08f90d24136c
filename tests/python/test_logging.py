"""Console and rotating file sinks of the logger.

Sinks are process-wide and never detached, so every scenario runs in a fresh
interpreter. The file sink is attached through the test-only module
tovi_test_hooks (the module tovi attaches it only through the application handle).
"""
import os
import re
import subprocess
import sys
import textwrap

import pytest

ESC = "\x1b"
YELLOW, RED, RESET = ESC + "[33m", ESC + "[31m", ESC + "[0m"
FILE_NAME = re.compile(r"^tovi\.(\d{5})\.\d{8}_\d{6}\.log$")
MIB = 1 << 20


def hooks_dir():
    build = os.environ.get("TOVI_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    return os.path.join(build, "python-test-tools")


def run_python(code, *args):
    """Runs code in a new interpreter with tovi and tovi_test_hooks importable."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (hooks_dir(), env.get("PYTHONPATH")) if p)
    prelude = "import sys, os, tovi, tovi_test_hooks as hooks\n"
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *args],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc


def log_files(folder):
    """Matching log file names of a folder, by counter."""
    return sorted((f for f in os.listdir(folder) if FILE_NAME.match(f)),
                  key=lambda f: int(FILE_NAME.match(f).group(1)))


def read_logs(folder):
    text = ""
    for name in log_files(folder):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text += f.read()
    return text


# severity, plain_cout (None: not given), console line, file line
CASES = [
    (0, None, "(trace) <App>: hello", "(trace) <App>: hello"),
    (0, True, "(trace) hello", "(trace) <App>: hello"),
    (1, False, "(debug) <App>: hello", "(debug) <App>: hello"),
    (1, True, "(debug) hello", "(debug) <App>: hello"),
    (2, None, "(info) <App>: hello", "(info) <App>: hello"),
    (2, True, "hello", "(info) <App>: hello"),
    (3, False, YELLOW + "(warning) <App>: " + RESET + "hello", "(warning) <App>: hello"),
    (3, True, YELLOW + "(warning) " + RESET + "hello", "(warning) <App>: hello"),
    (4, None, RED + "(error) <App>: " + RESET + "hello", "(error) <App>: hello"),
    (4, True, RED + "(error) " + RESET + "hello", "(error) <App>: hello"),
    (5, False, RED + "(fatal) <App>: " + RESET + "hello", "(fatal) <App>: hello"),
    (5, True, RED + "(fatal) " + RESET + "hello", "(fatal) <App>: hello"),
    (6, None, RED + "(6) <App>: " + RESET + "hello", "(6) <App>: hello"),
    (7, False, RED + "(7) <App>: " + RESET + "hello", "(7) <App>: hello"),
    (7, True, RED + "(7) " + RESET + "hello", "(7) <App>: hello"),
    # Past every value a severity level can hold: written as the number all the same.
    (8, True, RED + "(8) " + RESET + "hello", "(8) <App>: hello"),
    (2**31, None, RED + "(2147483648) <App>: " + RESET + "hello", "(2147483648) <App>: hello"),
    (4294967295, None, RED + "(4294967295) <App>: " + RESET + "hello",
     "(4294967295) <App>: hello"),
]


@pytest.fixture(scope="module")
def logged_cases(tmp_path_factory):
    """Console and file lines of every case, written by one process."""
    folder = str(tmp_path_factory.mktemp("cases"))
    calls = "".join(
        "tovi._log(%d, 'App', 'hello')\n" % sev if plain is None else
        "tovi._log(%d, 'App', 'hello', plain_cout=%s)\n" % (sev, plain)
        for sev, plain, _, _ in CASES)
    proc = run_python("tovi._init_logger()\nhooks.add_file_sink(sys.argv[1])\n" + calls, folder)
    return proc.stderr.split("\n"), read_logs(folder).split("\n")


@pytest.mark.parametrize("index", range(len(CASES)),
                         ids=["sev%d-%s" % (c[0], {None: "default", True: "plain",
                                                    False: "notplain"}[c[1]]) for c in CASES])
def test_console_and_file_lines(logged_cases, index):
    console, files = logged_cases
    _, _, console_line, file_line = CASES[index]
    assert console[index] == console_line
    assert files[index] == file_line


def test_keywords_and_line_feeds():
    proc = run_python("""
        tovi._init_logger()
        tovi._log(severity=3, channel='Kw', msg='two\\nlines', plain_cout=True)
        tovi._log(2, 'App', 'ends with its own line feed\\n')
        tovi._log(2, 'App', 'after')
        """)
    assert proc.stderr == (YELLOW + "(warning) " + RESET + "two\nlines\n"
                           "(info) <App>: ends with its own line feed\n"
                           "(info) <App>: after\n")


def test_init_attaches_one_console_sink():
    proc = run_python("""
        tovi._init_logger()
        tovi._init_logger()
        tovi._log(2, 'App', 'once')
        tovi._init_logger()
        tovi._log(2, 'App', 'again once')
        """)
    assert proc.stderr == "(info) <App>: once\n(info) <App>: again once\n"


def test_every_file_sink_writes_every_record(tmp_path):
    shared, other = tmp_path / "shared", tmp_path / "other"
    shared.mkdir()
    other.mkdir()
    # Two sinks on one folder start with the same counter within the same
    # second: both must keep their lines, neither may wipe the other's.
    run_python("""
        tovi._init_logger()
        hooks.add_file_sink(sys.argv[1])
        hooks.add_file_sink(sys.argv[1])
        hooks.add_file_sink(sys.argv[2])
        for i in range(3):
            tovi._log(2, 'App', 'line %d' % i)
        """, str(shared), str(other))
    lines = ["(info) <App>: line %d" % i for i in range(3)]
    shared_text = read_logs(str(shared))
    assert "\0" not in shared_text
    assert sorted(shared_text.splitlines()) == sorted(lines * 2)
    assert read_logs(str(other)).splitlines() == lines


def test_rotation_at_one_mebibyte(tmp_path):
    line_length = 1000  # bytes on disk, line feed included
    count = 1100
    run_python("""
        tovi._init_logger()
        hooks.add_file_sink(sys.argv[1])
        text = 'x' * (int(sys.argv[2]) - len('(info) <App>: ') - 1)
        for i in range(int(sys.argv[3])):
            tovi._log(2, 'App', text)
        """, str(tmp_path), str(line_length), str(count))
    names = log_files(str(tmp_path))
    assert [FILE_NAME.match(n).group(1) for n in names] == ["00000", "00001"]
    first = (tmp_path / names[0]).stat().st_size
    # The record that would have reached 1 MiB went to the next file.
    assert first < MIB <= first + line_length
    assert first % line_length == 0
    assert sum((tmp_path / n).stat().st_size for n in names) == count * line_length


def prefill(folder, counters):
    """Matching files, older the lower their counter."""
    for age, counter in enumerate(counters):
        path = os.path.join(folder, "tovi.%05d.20200101_0000%02d.log" % (counter, age % 60))
        with open(path, "w") as f:
            f.write("old %d\n" % counter)
        os.utime(path, (1_600_000_000 + age, 1_600_000_000 + age))


def test_counter_continues_after_existing_files(tmp_path):
    prefill(str(tmp_path), [2, 7])
    for name in ("notes.txt", "tovi.log", "tovi.0003.20200101_000000.log"):
        (tmp_path / name).write_text("not a log file of ours\n")
    run_python("""
        tovi._init_logger()
        hooks.add_file_sink(sys.argv[1])
        tovi._log(2, 'App', 'new')
        """, str(tmp_path))
    names = log_files(str(tmp_path))
    assert [FILE_NAME.match(n).group(1) for n in names] == ["00002", "00007", "00008"]
    assert (tmp_path / names[-1]).read_text() == "(info) <App>: new\n"
    assert (tmp_path / names[0]).read_text() == "old 2\n"
    for name in ("notes.txt", "tovi.log", "tovi.0003.20200101_000000.log"):
        assert (tmp_path / name).exists()


def test_collector_keeps_at_most_64_files(tmp_path):
    prefill(str(tmp_path), range(64))
    (tmp_path / "notes.txt").write_text("not ours\n")
    # Fill the first new file just past 1 MiB: it is closed, collected, and the
    # oldest collected file goes. The listing is taken while the process runs.
    proc = run_python("""
        import json
        tovi._init_logger()
        hooks.add_file_sink(sys.argv[1])
        text = 'x' * (1000 - len('(info) <App>: ') - 1)
        for i in range(1100):
            tovi._log(2, 'App', text)
        print(json.dumps(sorted(os.listdir(sys.argv[1]))))
        """, str(tmp_path))
    import json
    listing = json.loads(proc.stdout)
    counters = sorted(int(FILE_NAME.match(n).group(1)) for n in listing if FILE_NAME.match(n))
    # 64 collected (01..64) plus the file still open (65).
    assert counters == list(range(1, 66))
    assert "notes.txt" in listing
    remaining = log_files(str(tmp_path))
    assert len(remaining) <= 64
    assert (tmp_path / "notes.txt").exists()


def unwritable_folder(tmp_path):
    if os.geteuid() == 0:
        return "/proc"  # root writes through any mode bits; not into /proc
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    return str(folder)


@pytest.mark.parametrize("kind, reason", [
    ("missing", "does not exist or is not a folder"),
    ("regular file", "does not exist or is not a folder"),
    ("empty", "does not exist or is not a folder"),
    ("unwritable", "is not writable"),
])
def test_unusable_folder_is_a_clear_error(tmp_path, kind, reason):
    regular = tmp_path / "file.log"
    regular.write_text("")
    if kind == "unwritable":
        folder = unwritable_folder(tmp_path)
    else:
        folder = {"missing": str(tmp_path / "no" / "such"), "regular file": str(regular),
                  "empty": ""}[kind]
    proc = run_python("""
        tovi._init_logger()
        try:
            hooks.add_file_sink(sys.argv[1])
        except RuntimeError as e:
            print(e)
        tovi._log(2, 'App', 'still logging')
        """, folder)
    assert proc.stdout.startswith("Log folder '%s' %s" % (folder, reason))
    assert proc.stderr == "(info) <App>: still logging\n"
    assert not (tmp_path / "no").exists()


def test_folder_lost_after_setup_drops_file_records(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir()
    # The folder turns into a regular file before the first record: opening the
    # log file fails on every record; the calls still succeed and the console
    # keeps every line.
    proc = run_python("""
        import shutil
        tovi._init_logger()
        hooks.add_file_sink(sys.argv[1])
        shutil.rmtree(sys.argv[1])
        open(sys.argv[1], 'w').close()
        tovi._log(2, 'App', 'first')
        tovi._log(4, 'App', 'second')
        """, str(folder))
    lines = proc.stderr.splitlines()
    failures = [l for l in lines if l.startswith("tovi: writing the log files in '%s' failed" % folder)]
    assert len(failures) == 1
    assert [l for l in lines if l not in failures] == [
        "(info) <App>: first", RED + "(error) <App>: " + RESET + "second"]
