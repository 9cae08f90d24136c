"""Shared fixtures of the Python suites.

Every suite runs only inside an isolated network namespace (scripts/isolated-net.sh)
and every test gets a DDS domain id of its own.
"""
import fcntl
import gc
import os
import socket
import struct
import sys
import time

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


_leases = {}


def _ephemeral_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(word) for word in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999  # Linux's default
    return low, high


_EPHEMERAL_PORTS = _ephemeral_port_range()


def discovery_port_may_be_taken(domain):
    """True when the domain's discovery port (7400 + 250 * id) lies in the
    kernel's ephemeral port range (see discovery_port_may_be_taken in
    tests/support/domain_ids.hpp): a socket the kernel gave that port holds it
    unshared, and no participant of the domain then discovers another."""
    low, high = _EPHEMERAL_PORTS
    return low <= 7400 + 250 * domain <= high


def next_domain_id():
    """The next usable DDS domain id, unique among the test processes of one run
    while its lease is held (see tests/support/domain_ids.hpp): an id leased
    by another process is skipped. The lease lasts until release_domain_id or
    the end of this process."""
    path = os.environ.get("TOVI_DOMAIN_COUNTER", "/tmp/tovi-test-domains-%d" % os.getuid())
    domains = LAST_TEST_DOMAIN - FIRST_TEST_DOMAIN + 1
    for _ in range(200):
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            text = os.pread(fd, 16, 0).decode() or "0"
            last = int(text) if text.strip().isdigit() else 0
            found = None
            for _ in range(domains):
                nxt = FIRST_TEST_DOMAIN if last < FIRST_TEST_DOMAIN or last >= LAST_TEST_DOMAIN \
                    else last + 1
                last = nxt
                if nxt in _leases or discovery_port_may_be_taken(nxt):
                    continue
                lease = os.open("%s.lease-%d" % (path, nxt), os.O_RDWR | os.O_CREAT, 0o600)
                try:
                    fcntl.flock(lease, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    os.close(lease)
                    continue
                _leases[nxt] = lease
                found = nxt
                break
            os.ftruncate(fd, 0)
            os.pwrite(fd, str(last).encode(), 0)
        finally:
            os.close(fd)
        if found is not None:
            return found
        time.sleep(0.05)  # every domain is leased: wait for a test to end
    return last


def release_domain_id(domain):
    fd = _leases.pop(domain, None)
    if fd is not None:
        os.close(fd)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    """pytest keeps a failed test's exception in sys.last_* (for post-mortem
    debugging) until the next test's call. Its traceback holds the test's frames
    and through them any application handle they held, so the next test's setup
    would find "Tovi App already created". Any post-mortem is over by teardown:
    drop the exception before the fixtures' teardown."""
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)
    gc.collect()


@pytest.fixture
def domain_id():
    domain = next_domain_id()
    yield domain
    release_domain_id(domain)


@pytest.fixture(scope="session")
def build_dir():
    return os.environ.get("TOVI_BUILD_DIR",
                          os.path.join(os.path.dirname(__file__), "..", "..", "build"))
