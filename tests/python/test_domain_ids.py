"""The domain ids handed to the suites: only ids whose discovery port the
kernel never gives to another socket, each leased to one test at a time."""
import json
import os
import subprocess

import conftest


def test_every_usable_id_once_and_none_whose_port_the_kernel_may_give_away(tmp_path,
                                                                          monkeypatch):
    monkeypatch.setenv("TOVI_DOMAIN_COUNTER", str(tmp_path / "counter"))
    usable = {d for d in range(conftest.FIRST_TEST_DOMAIN, conftest.LAST_TEST_DOMAIN + 1)
              if not conftest.discovery_port_may_be_taken(d)}
    assert usable
    handed = []
    try:
        for _ in range(len(usable)):
            handed.append(conftest.next_domain_id())
        assert sorted(handed) == sorted(usable)
    finally:
        for domain in handed:
            conftest.release_domain_id(domain)


def test_every_test_program_leases_through_the_suites_counter(build_dir):
    """A C++ and a Python test that took their ids from different counters
    could share a domain and see each other's entities."""
    shown = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                           capture_output=True, text=True, timeout=120, check=True)
    counter = "TOVI_DOMAIN_COUNTER=" + os.path.join(os.path.abspath(build_dir),
                                                    "test-domains.counter")
    cases = [{p["name"]: p["value"] for p in test.get("properties", [])}
             for test in json.loads(shown.stdout)["tests"]]
    programs = [case for case in cases if {"cpp", "python"} & set(case.get("LABELS", []))]
    assert programs
    assert all(counter in case.get("ENVIRONMENT", []) for case in programs)
