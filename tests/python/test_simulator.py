"""The robot bridge simulator on its own, driven by sim_probe (no tovi module)."""
import json
import os
import subprocess

import pytest


def probe(build_dir, domain_id, *args, timeout=30):
    exe = os.path.join(build_dir, "robot_bridge_sim", "sim_probe")
    r = subprocess.run([exe, "--domain", str(domain_id), *args], capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, [json.loads(line) for line in r.stdout.splitlines() if line.strip()]


def register(build_dir, domain_id, app_id="demo", token=42, action="REGISTER"):
    req = {"app_id": app_id, "app_token": token, "action": action, "tovi_dds_version": "0.5.0"}
    return probe(build_dir, domain_id, "call", "RegisterAppService", "RegisterApp", json.dumps(req))


def test_smoke(robot_bridge, build_dir, domain_id):
    rc, out = register(build_dir, domain_id)
    assert rc == 0, out
    assert out[0]["reply"]["result"] is True
    ev = robot_bridge.wait_for("reply", service="RegisterAppService")
    assert ev["matched"]
    assert robot_bridge.status()["apps"]["demo"]["token"] == 42
