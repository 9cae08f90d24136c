"""The domain ids handed to the suites: only ids whose discovery port the
kernel never gives to another socket, each leased to one test at a time."""
import conftest


def ephemeral_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(word) for word in f.read().split())
    return low, high


def test_every_usable_id_once_and_none_whose_port_the_kernel_may_give_away(tmp_path,
                                                                          monkeypatch):
    monkeypatch.setenv("TOVI_DOMAIN_COUNTER", str(tmp_path / "counter"))
    low, high = ephemeral_ports()
    usable = {d for d in range(conftest.FIRST_TEST_DOMAIN, conftest.LAST_TEST_DOMAIN + 1)
              if not low <= 7400 + 250 * d <= high}
    assert usable
    handed = []
    try:
        for _ in range(len(usable)):
            handed.append(conftest.next_domain_id())
        assert sorted(handed) == sorted(usable)
    finally:
        for domain in handed:
            conftest.release_domain_id(domain)
