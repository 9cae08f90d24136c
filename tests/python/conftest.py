"""Shared fixtures of the Python suites.

Every suite runs only inside an isolated network namespace (scripts/isolated-net.sh)
and every test gets a DDS domain id of its own.
"""
import fcntl
import os
import socket
import struct

import pytest

pytest_plugins = ["simulator"]

_SIOCGIFFLAGS = 0x8913
_IFF_UP = 0x1
_IFF_LOOPBACK = 0x8


def _interfaces_up_besides_loopback():
    names = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            req = struct.pack("16sH14s", name.encode()[:15], 0, b"")
            try:
                flags = struct.unpack("16sH14s", fcntl.ioctl(s.fileno(), _SIOCGIFFLAGS, req))[1]
            except OSError:
                continue
            if flags & _IFF_UP and not flags & _IFF_LOOPBACK:
                names.append(name)
    return names


def pytest_configure(config):
    up = _interfaces_up_besides_loopback()
    if up:
        raise pytest.UsageError(
            "refusing to run: network interface(s) %s are up besides loopback; "
            "run the suites inside an isolated network namespace: "
            "scripts/isolated-net.sh python3 -m pytest ..." % ", ".join(up))


FIRST_TEST_DOMAIN = 1
LAST_TEST_DOMAIN = 230


def next_domain_id():
    """The next DDS domain id, unique across the test processes of one run."""
    path = os.environ.get("TOVI_DOMAIN_COUNTER", "/tmp/tovi-test-domains-%d" % os.getuid())
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        text = os.pread(fd, 16, 0).decode() or "0"
        last = int(text) if text.strip().isdigit() else 0
        nxt = FIRST_TEST_DOMAIN if last < FIRST_TEST_DOMAIN or last >= LAST_TEST_DOMAIN else last + 1
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(nxt).encode(), 0)
        return nxt
    finally:
        os.close(fd)


@pytest.fixture
def domain_id():
    return next_domain_id()


@pytest.fixture(scope="session")
def build_dir():
    return os.environ.get("TOVI_BUILD_DIR",
                          os.path.join(os.path.dirname(__file__), "..", "..", "build"))
