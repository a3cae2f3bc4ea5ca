#!/usr/bin/env python3
"""dedar-exporter between dedar-sim and a real Prometheus on loopback: the scraped
series carry the simulator's values and outlet names, a unit taken down shows
tkmt_device_up 0 at the next scrape, promtool accepts every endpoint's output (hostile
device names included), and start-up errors are clear. Prints "N passed, N failed"."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from checks import check, summary

BUILD = os.path.abspath(sys.argv[1])
EXPORTER = os.path.join(BUILD, "dedar", "dedar-exporter")
DEDAR = os.path.join(BUILD, "dedar", "dedar")
SIM = os.path.join(BUILD, "sim", "dedar-sim")
KEY = "1234567890123456"
HOSTILE = 'x"} 1\n# TYPE \\'
# The library drops control characters from device texts; the rest arrives as it was.
HOSTILE_READ = HOSTILE.replace("\n", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def padded(values, size, fill):
    return values + [fill] * (size - len(values))


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.read().decode()


def wait_for(condition, seconds, step=0.1):
    """The condition's first true value, or None after the bounded wait."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except OSError:
            pass
        time.sleep(step)
    return None


def promtool_metrics(text):
    result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout + result.stderr


def query(prometheus, expression):
    url = f"http://127.0.0.1:{prometheus}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    status, body = get(url)
    reply = json.loads(body)
    return reply["data"]["result"] if reply.get("status") == "success" else []


def started(command, workdir):
    return subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def example_alerts(workdir):
    """The packaged alert rules fire as their names say, on series shaped as the exporter's."""
    rules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                         "dedar-exporter-alerts.yml")
    unit = 'uid="10.1.2.3#1",unit="1",job="tkmt",instance="10.1.2.3"'
    cases = os.path.join(workdir, "alerts-test.yml")
    with open(cases, "w") as f:
        f.write(f"""rule_files: [{json.dumps(os.path.abspath(rules))}]
evaluation_interval: 30s
tests:
  - interval: 30s
    input_series:
      - series: 'tkmt_input_current_amperes{{{unit},phase="1"}}'
        values: 17 17 17 17 17
      - series: 'tkmt_input_current_limit_amperes{{{unit},phase="1"}}'
        values: 16 16 16 16 16
      - series: 'tkmt_input_current_amperes{{{unit},phase="2"}}'
        values: 17 17 17 17 17
      - series: 'tkmt_input_current_limit_amperes{{{unit},phase="2"}}'
        values: 0 0 0 0 0
      - series: 'tkmt_device_up{{{unit}}}'
        values: 1 0 0 0 0 0 0
    alert_rule_test:
      - eval_time: 2m
        alertname: TkmtPhaseAboveLimit
        exp_alerts:
          - exp_labels: {{severity: warning, uid: "10.1.2.3#1", unit: "1", job: tkmt, instance: "10.1.2.3", phase: "1"}}
            exp_annotations: {{summary: "10.1.2.3#1 phase 1 draws 17 A, above its limit"}}
      - eval_time: 3m
        alertname: TkmtUnitDown
        exp_alerts:
          - exp_labels: {{severity: critical, uid: "10.1.2.3#1", unit: "1", job: tkmt, instance: "10.1.2.3"}}
            exp_annotations: {{summary: "10.1.2.3#1 does not answer"}}
""")
    result = subprocess.run(["promtool", "test", "rules", cases], capture_output=True, text=True, timeout=30)
    check("the example alert rules fire as meant", result.returncode == 0, result.stdout + result.stderr)


def start_up_errors(workdir, targets, config, port):
    """Each start-up error ends the program at once with a message that says what to do."""
    bad = os.path.join(workdir, "bad.json")
    with open(bad, "w") as f:
        f.write("{not json")
    wildcard = os.path.join(workdir, "wildcard.json")
    with open(wildcard, "w") as f:
        json.dump({"127.0.0.*": {"ipapi_key": KEY, "webapi_port": 80, "webapi_user": "admin"}}, f)
    shared = os.path.join(workdir, "shared-config.json")
    with open(shared, "w") as f:
        json.dump({"ipapi_timeout": 0.3}, f)
    os.chmod(shared, 0o666)
    cases = [
        ("bad targets file", ["--targets", bad], "the targets file " + bad),
        ("config writable by others", ["--targets", targets, "--config", shared],
         shared + " is writable by other users: it is not used"),
        ("missing targets file", ["--targets", bad + ".missing"], "the targets file"),
        ("wildcard target", ["--targets", wildcard], "is a wildcard"),
        ("bad config", ["--targets", targets, "--config", bad], "is not valid JSON"),
        ("address in use", ["--targets", targets, "--config", config, "--listen", f"127.0.0.1:{port}"],
         "cannot listen on 127.0.0.1:"),
        ("no targets option", [], "--targets FILE is required"),
    ]
    for name, arguments, message in cases:
        result = subprocess.run([EXPORTER, *arguments], capture_output=True, text=True, timeout=30)
        check(f"start-up error: {name}", result.returncode in (1, 2) and message in result.stderr,
              f"{result.returncode} {result.stderr!r}")


def stops_on_signals(workdir, config):
    """SIGTERM ends the exporter; while a read the stop cannot cut short still runs, a
    second SIGTERM ends it at once."""
    listener = socket.socket()
    listener.bind(("127.0.0.60", 0))
    listener.listen(8)
    held = []
    try:
        targets = os.path.join(workdir, "silent-targets.json")
        with open(targets, "w") as f:
            json.dump({"127.0.0.60": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}, f)
        for name, timeout, signals, status in (("an identification that failed", 0.3, 1, 0), ("a long read", 60, 2, 128 + 15)):
            settings = os.path.join(workdir, "silent.json")
            with open(settings, "w") as f:
                # The interface never answers: each read waits out its time-out.
                json.dump({"ipapi_port": listener.getsockname()[1], "ipapi_timeout": timeout, "scan_timeout": 60}, f)
            port = free_port()
            exporter = started([EXPORTER, "--targets", targets, "--config", settings,
                                "--listen", f"127.0.0.1:{port}"], workdir)
            listener.settimeout(10)
            try:
                held.append(listener.accept()[0])  # the identification has begun
            except OSError:
                pass
            time.sleep(0.5)
            for _ in range(signals):
                exporter.send_signal(15)
                time.sleep(0.3)
            try:
                exporter.wait(timeout=5)
            except subprocess.TimeoutExpired:
                exporter.kill()
                exporter.wait()
            check(f"SIGTERM {signals}x stops the exporter at once during {name}", exporter.returncode == status,
                  exporter.returncode)
    finally:
        for connection in held:
            connection.close()
        listener.close()


def main():
    workdir = os.environ.get("TEST_TMPDIR") or tempfile.mkdtemp(prefix="dedar-exporter-e2e-")
    ipapi_port, exporter_port, prometheus_port = free_port(), free_port(), free_port()
    settings = {"ipapi_port": ipapi_port, "scan_timeout": 0.3, "ipapi_timeout": 0.3}
    config = os.path.join(workdir, "exporter.json")
    with open(config, "w") as f:
        json.dump(settings, f)
    # The command line reads its settings from its working directory.
    cli_dir = os.path.join(workdir, "cli")
    os.makedirs(cli_dir)
    with open(os.path.join(cli_dir, "dedar_config.json"), "w") as f:
        json.dump(settings, f)

    # Short names hold 8 characters, extended ones 18; an extended name wins.
    names = padded(['web"01', "db\\02", "short", "plain"], 54, "")
    extended = padded(["", "", HOSTILE, ""], 54, "")
    fleet = {"interfaces": [
        {"ip": "127.0.0.2", "ipapi_port": ipapi_port, "ipapi_key": KEY, "reboot_seconds": 120, "ring": [
            {"address": 1, "hwid": "1-1-1", "idspdt": 2, "idfwvs": 266, "registers": {
                "cfnrph": 3, "cfnrmo": 4, "stdvnm": "rack A1", "imkwht": [1234, 0, 0], "imcrac": [7.5, 0.0, 0.0],
                "stimcm": [16.0, 16.0, 16.0], "omcrac": padded([0.5, 1.25, 2.75, 0.0], 54, 0.0), "stolnm": names,
                "exolnm": extended}},
            {"address": 2, "hwid": "1-1-2", "idspdt": 1, "idfwvs": 150, "registers": {"cfnrph": 1, "cfnrmo": 2}},
            {"address": 3, "hwid": "1-1-3", "idspdt": 2, "idfwvs": 264, "registers": {"cfnrph": 1}},
        ]},
        {"ip": "127.0.0.3", "ipapi_port": ipapi_port, "ipapi_key": KEY, "ring": [
            {"address": 7, "hwid": "2-2-7", "idspdt": 2, "idfwvs": 266, "registers": {
                "cfnrph": 1, "cfnrmo": 1, "cfnres": 1, "stdvnm": HOSTILE[:16],
                "stolnm": padded([HOSTILE[:8]], 54, ""), "exolnm": padded(["\\\\\"\"\n\n\\"], 54, ""),
                "snsnme": padded(['"\n\\'], 16, ""), "snsval": padded([21.5], 16, 0.0)}},
        ]},
    ]}
    fleet_path = os.path.join(workdir, "fleet.json")
    with open(fleet_path, "w") as f:
        json.dump(fleet, f)
    target_params = {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}
    targets = os.path.join(workdir, "targets.json")
    with open(targets, "w") as f:
        json.dump({"127.0.0.2": target_params, "127.0.0.3": target_params}, f)

    prometheus_config = os.path.join(workdir, "prometheus.yml")
    with open(prometheus_config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tkmt
    metrics_path: /probe
    static_configs:
      - targets: ["127.0.0.2", "127.0.0.3"]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:{exporter_port}
  - job_name: tkmt_exporter
    static_configs:
      - targets: ["127.0.0.1:{exporter_port}"]
""")
    processes = []
    try:
        sim = started([SIM, fleet_path], workdir)
        processes.append(sim)
        check("simulator ready", "READY" in sim.stdout.readline())
        # Prometheus applies its targets some seconds after it starts: the checks that
        # need no scrape run meanwhile.
        prometheus = started(["prometheus", f"--config.file={prometheus_config}",
                              f"--storage.tsdb.path={os.path.join(workdir, 'tsdb')}",
                              f"--web.listen-address=127.0.0.1:{prometheus_port}", "--log.level=warn"], workdir)
        processes.append(prometheus)
        exporter = started([EXPORTER, "--targets", targets, "--config", config, "--all",
                            "--listen", f"127.0.0.1:{exporter_port}"], workdir)
        processes.append(exporter)
        base = f"http://127.0.0.1:{exporter_port}"
        check("exporter answers", wait_for(lambda: get(base + "/")[0] == 200, 10))

        # promtool on every endpoint, with the hostile names in them.
        for path in ("/probe?target=127.0.0.2", "/probe?target=127.0.0.3", "/metrics"):
            status, text = get(base + path, timeout=15)
            code, output = promtool_metrics(text)
            check(f"promtool accepts {path}", status == 200 and code == 0, output + text[:2000])
        status, text = get(base + "/probe?target=127.0.0.3")
        check("hostile names escaped", 'name="x\\"} 1# TYPE \\\\"' in text, text[:3000])
        status, index = get(base + "/")
        check("index lists the targets", "/probe?target=127.0.0.2" in index and "/probe?target=127.0.0.3" in index)
        start_up_errors(workdir, targets, config, exporter_port)
        stops_on_signals(workdir, config)
        example_alerts(workdir)

        # Two scrapes of every target by the real Prometheus.
        scraped = wait_for(lambda: (r := query(prometheus_port, 'count_over_time(tkmt_device_up{job="tkmt",instance="127.0.0.2"}[1m])'))
                           and min(float(s["value"][1]) for s in r) >= 2 and r, 30)
        check("prometheus scraped the ring twice", scraped, scraped)
        current = query(prometheus_port, 'tkmt_outlet_current_amperes{instance="127.0.0.2",uid="127.0.0.2#1",outlet="2"}')
        check("outlet current has the simulator's value and name",
              len(current) == 1 and float(current[0]["value"][1]) == 1.25
              and current[0]["metric"].get("outlet_name") == "db\\02" and current[0]["metric"].get("job") == "tkmt",
              current)
        hostile = query(prometheus_port, 'tkmt_outlet_current_amperes{job="tkmt",uid="127.0.0.2#1",outlet="3"}')
        check("a hostile outlet name arrives as it was",
              len(hostile) == 1 and hostile[0]["metric"].get("outlet_name") == HOSTILE_READ, hostile)
        energy = query(prometheus_port, 'tkmt_input_energy_joules_total{job="tkmt",uid="127.0.0.2#1",phase="1"}')
        check("input energy has the simulator's value", len(energy) == 1 and float(energy[0]["value"][1]) == 1234 * 3.6e6,
              energy)
        up = query(prometheus_port, 'up{job="tkmt"}')
        check("every probe succeeded", len(up) == 2 and all(s["value"][1] == "1" for s in up), up)
        own = query(prometheus_port, 'tkmt_exporter_probes_total{job="tkmt_exporter",target="127.0.0.2"}')
        check("the exporter counts its probes", len(own) == 1 and float(own[0]["value"][1]) >= 2, own)

        # Unit 3 reboots and stays silent: the next scrape has it down, its neighbours up.
        uid3 = os.path.join(cli_dir, "unit3.json")
        with open(uid3, "w") as f:
            json.dump({"127.0.0.2#3": target_params}, f)
        reboot = subprocess.run([DEDAR, "-t", uid3, "-w", "rsboot=1", "-s"], cwd=cli_dir, capture_output=True,
                                text=True, timeout=60)
        check("unit 3 told to reboot", '"status": "ok"' in reboot.stdout, reboot.stdout + reboot.stderr)
        down = wait_for(lambda: (r := query(prometheus_port, 'tkmt_device_up{job="tkmt",uid="127.0.0.2#3"}'))
                        and r[0]["value"][1] == "0" and r, 15)
        check("a unit taken down shows tkmt_device_up 0", down, down)
        others = query(prometheus_port, 'tkmt_device_up{job="tkmt",instance="127.0.0.2",uid!="127.0.0.2#3"}')
        check("its neighbours stay up", len(others) == 2 and all(s["value"][1] == "1" for s in others), others)
        gone = query(prometheus_port, 'tkmt_input_current_amperes{job="tkmt",uid="127.0.0.2#3"}')
        check("a unit that did not answer has no readings", gone == [], gone)
        # Two more scrapes with the unit down, then the log is read.
        time.sleep(1.2)
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    log = exporter.stderr.read()
    check("the exporter stopped cleanly", exporter.returncode == 0, exporter.returncode)
    check("a failing unit is logged once", log.count("units not answering: 127.0.0.2#3") == 1, log)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
