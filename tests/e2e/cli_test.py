#!/usr/bin/env python3
"""dedar and dedar-sim as processes: reads, writes, wildcards, Portal rings, rings that
need renumbering, unidentifiable units, silent output, input errors and secrets.
Prints "N passed, N failed" and exits non-zero on any failure."""
import ast
import json
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from checks import check, summary

BUILD = os.path.abspath(sys.argv[1])
DEDAR = os.path.join(BUILD, "dedar", "dedar")
SIM = os.path.join(BUILD, "sim", "dedar-sim")
KEY = "1234567890123456"
FACTORY_KEY = "0000000000000000"
SECRET = "S3cret-Admin-Pw"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit(address, hwid, idspdt=2, idfwvs=264, **registers):
    return {"address": address, "hwid": hwid, "idspdt": idspdt, "idfwvs": idfwvs, "registers": registers}


class Fleet:
    def __init__(self, interfaces, workdir, port):
        self.path = os.path.join(workdir, "fleet.json")
        self.state = os.path.join(workdir, "state.json")
        for interface in interfaces:
            interface.setdefault("ipapi_port", port)
        with open(self.path, "w") as f:
            json.dump({"interfaces": interfaces}, f)

    def __enter__(self):
        self.process = subprocess.Popen([SIM, self.path, "--state", self.state], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if "READY" not in line:
            raise RuntimeError("simulator did not start: " + line)
        return self

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        with open(self.state) as f:
            return json.load(f)

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run(workdir, targets, *args, env=None, stdin=None):
    path = os.path.join(workdir, "targets.json")
    with open(path, "w") as f:
        f.write(targets if isinstance(targets, str) else json.dumps(targets))
    result = subprocess.run([DEDAR, "-t", path, *args], cwd=workdir, capture_output=True, text=True, timeout=120,
                            env=env, input=stdin)
    return result.returncode, result.stdout, result.stderr


def edit_workbook(path, replacements, name):
    """A copy of a workbook with texts replaced in its XML parts, all at once (so two
    values can trade places), as an edit in a spreadsheet program would leave them."""
    pattern = re.compile(b"|".join(re.escape(old) for old in replacements))
    edited = os.path.join(os.path.dirname(path), name)
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(edited, "w", zipfile.ZIP_DEFLATED) as target:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename.endswith(".xml"):
                data = pattern.sub(lambda match: replacements[match.group(0)], data)
            target.writestr(item, data)
    return edited


def the_json(output):
    """Standard output as the one JSON document it must be (json.loads refuses more)."""
    return json.loads(output)


def scripted_runs(workdir, rings, ipapi_only):
    """What scripts rely on: one JSON document on standard output in every kind of run,
    log records on standard error as they happen, the exit status, and names and values
    checked before any device is contacted."""
    ring = {"127.0.0.22": ipapi_only}
    for kind, targets, args, status, code_wanted in [
        ("ok", ring, ["-r", "stdvnm"], "ok", 0),
        ("fail", {"127.0.0.24": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}, ["-r", "stdvnm"], "fail", 1),
        ("input error", "{", ["-r", "stdvnm"], "fail", 1),
        ("usage", ring, ["-r", "stdvnm", "--prety"], "fail", 2),
    ]:
        code, out, err = run(workdir, targets, *args)  # not silent: the records must stay out of it
        try:
            result = json.loads(out)
        except ValueError:
            result = {}
        check(f"{kind} run: one JSON document on standard output, exit {code_wanted}",
              result.get("status") == status and code == code_wanted and out.count("\n") == 1, (code, out, err[-500:]))
    # A run that reached no device is no success, whatever it was asked to do; the
    # targets stay listed with why.
    for args in [["-r", "stdvnm"], ["-w", "stdvnm=x"]]:
        code, out, err = run(workdir, {"127.0.0.29": ipapi_only}, *args, "-s")
        result = the_json(out)
        check(f"nothing reached is a failure: {args}", code == 1 and result["status"] == "fail"
              and result["message"] == 'No device answered: every target is unreachable (see "unreachable").'
              and [(u["target"], u["reason"]) for u in result["unreachable"]] == [("127.0.0.29", "connection_refused")],
              (code, out))
    code, out, err = run(workdir, ring, "-r", "stdvnm")
    check("log records on standard error", "Found 2 devices" in err.splitlines() and "100%" in err.splitlines(), err)
    code, out, err = run(workdir, ring, "-r", "stdvnm", "--prety")
    check("an unknown option is named", err.splitlines()[-2:] == ["dedar: unknown option '--prety'",
                                                                  "Try 'dedar --help'."], err)

    # Each record reaches a pipe when it is made, not when the run ends: the line before
    # the ring scan arrives while the scan (its quiet period) still runs.
    path = os.path.join(workdir, "targets.json")
    with open(path, "w") as f:
        json.dump(ring, f)
    process = subprocess.Popen([DEDAR, "-t", path, "-r", "stdvnm"], cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    first = ""
    while process.poll() is None and not first.startswith("Identifying"):
        first = process.stderr.readline()
    running = process.poll() is None
    process.communicate(timeout=120)
    check("records flushed as they are made", first.startswith("Identifying / scanning (databus) 1 targets") and running,
          first)

    # Ctrl+C stops the run: one JSON result still comes, and it is no success.
    process = subprocess.Popen([DEDAR, "-t", path, "-r", "stdvnm"], cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    first = ""
    while process.poll() is None and not first.startswith("Identifying"):
        first = process.stderr.readline()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    try:
        result = json.loads(out)
    except ValueError:
        result = {}
    check("an aborted run fails", process.returncode == 1 and result.get("status") == "fail"
          and result.get("aborted") is True, (process.returncode, out, err[-500:]))

    # Lists as people type them: blanks after commas, the option given twice.
    for name, args in [("blanks after commas", ["-r", "stdvnm, idfwvs"]),
                       ("repeated options merge", ["-r", "stdvnm", "-r", "IDFWVS"])]:
        code, out, err = run(workdir, ring, *args, "-s")
        data = the_json(out)["data"]
        check(name, code == 0 and list(data["127.0.0.22#2"]["data"]) == ["idfwvs", "stdvnm"]
              and data["127.0.0.22#2"]["data"]["idfwvs"] == 150, out)
    code, out, err = run(workdir, {"127.0.0.23#4": ipapi_only}, "-w", "stpkdr=250, stdvnm=Row 3", "-w", "stblsu=0", "-s")
    check("writes merge, blanks after commas", code == 0 and
          the_json(out)["data"]["127.0.0.23#4"]["data"] == {"stpkdr": True, "stdvnm": True, "stblsu": True}, out)

    # Mistakes are named before any device is contacted (no identification line).
    for name, targets, args, message, reason in [
        ("a misspelt read name", ring, ["-r", "idfwvx"], "Could not parse input",
         "unknown register name idfwvx (did you mean idfwvs?); tkdm-export lists every register"),
        ("one unknown name of two", ring, ["-r", "idfwvs, nosuch"], "Could not parse input",
         "unknown register name nosuch; tkdm-export lists every register"),
        ("an unknown write name", ring, ["-w", "stdvnm=a,stdvnx=b"], "Could not parse input",
         "unknown register name stdvnx (did you mean stdvnm?); tkdm-export lists every register"),
        ("a pair without =", ring, ["-w", "stdvnm=a, stpkdr"], "Could not parse input",
         '"stpkdr": no "="; write NAME=VALUE'),
        ("a host name", {"localhost": ipapi_only}, ["-r", "idfwvs"], "Input JSON error",
         "target localhost: not an IP address; give the interface's address (host names are not looked up), "
         "a unit as IP#unit or a subnet as 10.1.2.*"),
        ("a malformed address", {"127.0.0.300": ipapi_only}, ["-r", "idfwvs"], "Input JSON error",
         "target 127.0.0.300: not a valid IPv4 address (four numbers from 0 to 255, as in 10.1.2.3)"),
        ("a unit beyond 65535", {"127.0.0.22#70000": ipapi_only}, ["-r", "idfwvs"], "Input JSON error",
         'target 127.0.0.22#70000: the unit after "#" must be a unit address from 0 to 65535'),
        ("a JSON mistake", '{"127.0.0.22": {"dontUse": ["WEBAPI"]},\n "127.0.0.23" {}}', ["-r", "idfwvs"],
         "Input JSON error", "the targets file is not valid JSON: line 2, column 15: syntax error while parsing object "
         "separator - unexpected '{'; expected ':'"),
    ]:
        code, out, err = run(workdir, targets, *args, "-s")
        result = the_json(out)
        check(name, code == 1 and (result["message"], result["reason"]) == (message, reason)
              and "Identifying" not in err and reason in err.splitlines(), (out, err))

    # No refusal repeats a secret, on either stream, whole or cut at a "," or "=".
    for args in [["-w", "uspswd=Pa=ss1"], ["-w", "uspswd=Sec,ret"], ["-w", "uspswd=Secret,", "stdvnm=x"]]:
        code, out, err = run(workdir, ring, *args)
        check(f"no secret echoed: {args}", code in (1, 2) and the_json(out)["status"] == "fail"
              and "uspswd=***" in out and "uspswd=***" in err
              and not any(part in out + err for part in ("Pa", "ss1", "Sec", "ret")), (code, out, err))

    # Refusals say what would be accepted.
    code, out, err = run(workdir, {"127.0.0.22#2": ipapi_only}, "-w", "stpkdr=70000,stdvnm=" + "x" * 17, "-s")
    check("refusals say the limit", the_json(out)["data"]["127.0.0.22#2"]["not_writable"] == [
        ["stdvnm", "invalid register length: at most 16 characters", "deviceName"],
        ["stpkdr", "invalid data length: 0 to 65535", "peakDuration"]], out)


def other_programs():
    """--version everywhere; the window answers --help and --version without a display."""
    tkmt = os.path.join(BUILD, "app", "tkmt")
    programs = [DEDAR, SIM, os.path.join(BUILD, "dedar", "tkdm-export")] + ([tkmt] if os.path.exists(tkmt) else [])
    no_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for program in programs:
        name = os.path.basename(program)
        result = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30, env=no_display)
        check(f"{name} --version", result.returncode == 0 and re.fullmatch(rf"{name} \d+\.\d+\.\d+\n", result.stdout),
              (result.returncode, result.stdout, result.stderr))
        result = subprocess.run([program, "--bogus"], capture_output=True, text=True, timeout=30, env=no_display)
        check(f"{name} names an unknown option", result.returncode == 2 and result.stderr.splitlines()[-2:] == [
            f"{name}: unknown option '--bogus'", f"Try '{name} --help'."], (result.returncode, result.stderr))
    if os.path.exists(tkmt):
        result = subprocess.run([tkmt, "--help"], capture_output=True, text=True, timeout=30, env=no_display)
        check("tkmt --help without a display", result.returncode == 0 and result.stdout.startswith("usage: tkmt")
              and "--targets" in result.stdout, (result.returncode, result.stdout, result.stderr))


def https_trust():
    """An interface with a self-signed certificate: refused until pinned, pinned only
    with --trust-new-certificates, then trusted by its pin; secrets given inline warn."""
    workdir = tempfile.mkdtemp(prefix="dedar-e2e-https-")
    https_port = free_port()
    with open(os.path.join(workdir, "dedar_config.json"), "w") as f:
        json.dump({"webapi_https_port": https_port, "webapi_timeout": 2, "scan_timeout": 0.3}, f)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(workdir, "data"))
    pins = os.path.join(workdir, "data", "TKMT", "certificate_pins.json")
    accounts = [{"user": u, "password": u + "-pw"} for u in ("super", "admin", "power", "user", "viewer")]
    interfaces = [{"ip": "127.0.0.26", "ipapi": False, "webapi": True, "https": True, "webapi_port": https_port,
                   "accounts": accounts, "ring": [unit(1, "6-6-1", 2, 264, stdvnm="H1")]}]
    targets = {"127.0.0.26": {"webapi_user": "super", "webapi_pass": "super-pw", "webapi_port": https_port,
                              "dontUse": ["IPAPI"]}}
    with Fleet(interfaces, workdir, free_port()):
        code, out, err = run(workdir, targets, "-r", "stdvnm", env=env)
        check("an unpinned certificate is refused", "127.0.0.26#1" not in the_json(out).get("data", {})
              and f"The HTTPS certificate of 127.0.0.26:{https_port} is neither signed by a trusted CA nor pinned" in err
              and "--trust-new-certificates" in err and not os.path.exists(pins), (out, err))
        code, out, err = run(workdir, targets, "-r", "stdvnm", "--trust-new-certificates", env=env)
        result = the_json(out)
        check("--trust-new-certificates pins it", result["status"] == "ok"
              and result["data"]["127.0.0.26#1"]["data"] == {"stdvnm": "H1"} and os.path.exists(pins)
              and os.stat(pins).st_mode & 0o777 == 0o600, (out, err))
        code, out, err = run(workdir, targets, "-r", "stdvnm", env=env)
        check("a pinned certificate needs no flag", the_json(out)["status"] == "ok", (out, err))
        code, out, err = run(workdir, targets, "-w", "sncmpr=Community-9x", "-s", env=env)
        check("a secret given inline warns", "Warning: the value of sncmpr is given on the command line" in err
              and "Community-9x" not in err + out, (out, err))
        code, out, err = run(workdir, targets, "-w", "sncmpr=-", "-s", env=env, stdin="Community-7y\n")
        check("a secret from standard input", the_json(out)["status"] == "ok" and "Warning" not in err
              and the_json(out)["data"]["127.0.0.26#1"]["data"] == {"sncmpr": True}, (out, err))
    shutil.rmtree(workdir)


def main():
    workdir = tempfile.mkdtemp(prefix="dedar-e2e-")
    # The journal of the writes stays in the test's folder.
    os.environ["XDG_DATA_HOME"] = os.path.join(workdir, "data")
    port = free_port()
    web_port = free_port()
    with open(os.path.join(workdir, "dedar_config.json"), "w") as f:
        json.dump({"ipapi_port": port, "scan_timeout": 0.3, "ipapi_timeout": 0.5, "webapi_timeout": 1}, f)
    accounts = [{"user": u, "password": SECRET if u == "admin" else u + "-pw"}
                for u in ("super", "admin", "power", "user", "viewer")]
    interfaces = [
        {"ip": "127.0.0.21", "ipapi_key": FACTORY_KEY, "webapi": True, "webapi_port": web_port, "accounts": accounts,
         "ring": [unit(1, "1-1-1", 0, 264, stdvnm="A1"), unit(2, "1-1-2", 2, 264, stdvnm="A2"),
                  unit(3, "1-1-3", 9, 264)]},
        {"ip": "127.0.0.22", "ipapi_key": FACTORY_KEY,
         "ring": [unit(1, "2-2-1", 0, 150, stdvnm="B1", cfnrno=24), unit(2, "2-2-2", 1, 150, stdvnm="B2")]},
        {"ip": "127.0.0.23", "ipapi_key": FACTORY_KEY, "portal": True, "ring": [unit(4, "3-3-4", 2, 264, stdvnm="C4")]},
        {"ip": "127.0.0.24", "ipapi_key": KEY, "ring": [unit(0, "4-4-0"), unit(5, "4-4-5")]},
        {"ip": "127.0.0.25", "ipapi_key": KEY,
         "ring": [unit(1, "5-5-1", stdvnm="N1"), dict(unit(2, "5-5-2", stdvnm="N2"), ignore_writes=["stdvnm"]),
                  unit(3, "5-5-3"), unit(4, "5-5-4")]},
        # Unit 2 acknowledges name writes without applying them; unit 3 neither answers
        # nor obeys a set-address.
        {"ip": "127.0.0.26", "ipapi_key": KEY, "webapi": True, "webapi_port": web_port, "accounts": accounts,
         "ring": [unit(1, "6-6-1"), dict(unit(2, "6-6-2"), ignore_writes=["stdvnm"]),
                  dict(unit(3, "6-6-3"), ignore_writes=["idaddr"], silent_set_address=True)]},
    ]
    ipapi_only = {"ipapi_key": FACTORY_KEY, "dontUse": ["WEBAPI"]}
    both = {"ipapi_key": FACTORY_KEY, "webapi_user": "admin", "webapi_pass": SECRET, "webapi_port": web_port,
            "dontUse": []}
    rings = {"127.0.0.21": both, "127.0.0.22": ipapi_only, "127.0.0.23": ipapi_only}

    with Fleet(interfaces, workdir, port) as fleet:
        code, out, err = run(workdir, rings, "-r", "IDFWVS,stdvnm", "-s")
        result = the_json(out)
        check("read exits 0", code == 0, code)
        check("read ok", result["status"] == "ok", out)
        data = result["data"]
        check("read across rings", data["127.0.0.21#1"]["data"] == {"idfwvs": 264, "stdvnm": "A1"}
              and data["127.0.0.22#2"]["data"]["stdvnm"] == "B2", data)
        check("device forms", data["127.0.0.22#1"]["device"] == {"type": "orvik", "ip": "127.0.0.22", "unit": 1}
              and data["127.0.0.22#2"]["device"]["type"] == "tolva", data)
        check("portal ring", data["127.0.0.23#0"]["device"]["type"] == "portal"
              and data["127.0.0.23#4"]["data"]["stdvnm"] == "C4", data)
        check("unidentifiable unit listed", result["unknown_devices"] == ["127.0.0.21#3"], result["unknown_devices"])
        check("silent prints only the JSON", len(out.strip().splitlines()) == 1 and err == "", out + err)
        check("uids ordered", list(data) == sorted(data, key=lambda u: ([int(p) for p in u.split("#")[0].split(".")],
                                                                         int(u.split("#")[1]))), list(data))

        # The same read written as the settings workbook: a ZIP whose sheet names every device.
        book = os.path.join(workdir, "audit.xlsx")
        code, out, err = run(workdir, rings, "-r", "idfwvs,stdvnm", "--xlsx", book, "-s")
        check("read to workbook ok", the_json(out)["status"] == "ok" and zipfile.is_zipfile(book), out)
        if zipfile.is_zipfile(book):
            with zipfile.ZipFile(book) as archive:
                text = "".join(archive.read(name).decode("utf-8", "replace") for name in archive.namelist()
                               if name.endswith(".xml"))
            check("workbook holds the devices", all(n in text for n in ("127.0.0.21", "127.0.0.22", "A1", "B2")), text[:500])
        code, out, err = run(workdir, rings, "-r", "idfwvs", "--xlsx", os.path.join(workdir, "no such dir", "x.xlsx"), "-s")
        check("unwritable workbook fails", the_json(out)["status"] == "fail" and "workbook" in the_json(out)["message"], out)

        code, out, err = run(workdir, rings, "-w", "stdvnm=Rack 12", "-s")
        result = the_json(out)
        check("write ok", result["status"] == "ok" and result["data"]["127.0.0.21#2"]["data"] == {"stdvnm": True}, out)
        code, out, err = run(workdir, rings, "-r", "stdvnm", "-s")
        check("write reads back", the_json(out)["data"]["127.0.0.22#1"]["data"]["stdvnm"] == "Rack 12", out)
        check("every target reached", the_json(out)["unreachable"] == [], out)

        # Each device gets only what its kind and firmware allow; the rest is false, with the reason.
        code, out, err = run(workdir, rings, "-w", "stblsu=1", "-s")
        data = the_json(out)["data"]
        refused = [["stblsu", "not writable", "locateUnit"]]
        check("write checked per device", {uid: (entry["data"], entry["not_writable"]) for uid, entry in data.items()} == {
            "127.0.0.21#1": ({"stblsu": True}, []), "127.0.0.21#2": ({"stblsu": True}, []),
            "127.0.0.22#1": ({"stblsu": False}, refused), "127.0.0.22#2": ({"stblsu": False}, refused),
            "127.0.0.23#0": ({"stblsu": False}, refused), "127.0.0.23#4": ({"stblsu": True}, [])}, data)
        code, out, err = run(workdir, {"127.0.0.22": ipapi_only}, "-w", "stblsu=1,stpkdr=soon", "-s")
        result = the_json(out)
        check("nothing writable, nothing written", result["status"] == "ok" and
              [e["data"] for e in result["data"].values()] == [{"stpkdr": False, "stblsu": False}] * 2 and
              result["data"]["127.0.0.22#1"]["not_writable"] ==
              [["stpkdr", "invalid input: a whole number", "peakDuration"]] + refused, out)

        # A unit address goes only to a single unit target and only to an address free on its ring.
        for name, targets, args, message in [
            ("unit address to a ring", rings, ["-w", "idaddr=8,stdvnm=nope"], "single unit target (IP#unit)"),
            ("unit address to one ring", {"127.0.0.22": ipapi_only}, ["-w", "idaddr=8"], "single unit target (IP#unit)"),
            ("unit address to a subnet", {"127.0.0.*": dict(ipapi_only, webapi_user="admin", webapi_port=80)},
             ["-w", "idaddr=8"], "single unit target (IP#unit)"),
            ("unit address of an unidentified unit", {"127.0.0.21#2": both}, ["-w", "idaddr=3,stdvnm=nope"],
             "already held by another unit of the ring at 127.0.0.21"),
            ("unit address of an identified unit", {"127.0.0.21#2": both}, ["-w", "stdvnm=nope,idaddr=1"],
             "already held by another unit of the ring at 127.0.0.21"),
            ("its own unit address", {"127.0.0.21#2": both}, ["-w", "idaddr=2,stdvnm=nope"], "address already exists"),
            ("unit address on a ring to renumber", {"127.0.0.24#5": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}},
             ["-w", "idaddr=6,stdvnm=nope"], "has units to renumber first"),
        ]:
            code, out, err = run(workdir, targets, *args, "-s")
            result = the_json(out)
            check(name + " refused", result["status"] == "fail" and message in result["message"]
                  and result["unknown_devices"] is None, out)
        code, out, err = run(workdir, rings, "-r", "stdvnm,idaddr", "-s")
        data = the_json(out)["data"]
        check("nothing written when a unit address is refused", sorted(data) == [
            "127.0.0.21#1", "127.0.0.21#2", "127.0.0.22#1", "127.0.0.22#2", "127.0.0.23#0", "127.0.0.23#4"]
              and all(e["data"]["stdvnm"] != "nope" for e in data.values()), data)

        code, out, err = run(workdir, {"127.0.0.21#2": both}, "-w", "idaddr=7", "-s")
        result = the_json(out)
        check("unit address written to one unit", result["status"] == "ok" and result["data"] == {"127.0.0.21#7": {
            "device": {"type": "kelvoplus", "ip": "127.0.0.21", "unit": 7}, "data": {"idaddr": True},
            "not_writable": []}}, out)
        code, out, err = run(workdir, {"127.0.0.21#7": both}, "-w", "idaddr=2", "-s")
        check("and back", list(the_json(out)["data"]) == ["127.0.0.21#2"], out)

        # -w reads back what it wrote: an acknowledged write the unit did not apply is
        # false over either protocol, as is a set-address that got no reply and moved nothing.
        for protocols, params in [("WEBAPI", dict(both, ipapi_key=KEY)),
                                  ("IPAPI", {"ipapi_key": KEY, "dontUse": ["WEBAPI"]})]:
            code, out, err = run(workdir, {"127.0.0.26": params}, "-w", f"stdvnm=Via {protocols}", "-s")
            data = the_json(out)["data"]
            check("acknowledged but not applied is false over " + protocols,
                  {uid: entry["data"] for uid, entry in data.items()} == {
                      "127.0.0.26#1": {"stdvnm": True}, "127.0.0.26#2": {"stdvnm": False},
                      "127.0.0.26#3": {"stdvnm": True}}, out)
        code, out, err = run(workdir, {"127.0.0.26#3": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}, "-w", "idaddr=9", "-s")
        result = the_json(out)
        check("unanswered set-address that moved nothing is false", result["status"] == "ok" and
              {uid: entry["data"] for uid, entry in result["data"].items()} == {"127.0.0.26#3": {"idaddr": False}}, out)
        code, out, err = run(workdir, {"127.0.0.26": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}, "-r", "idaddr", "-s")
        check("and the unit is still at 3", sorted(the_json(out)["data"]) == [
            "127.0.0.26#1", "127.0.0.26#2", "127.0.0.26#3"], out)

        # Targets that did not answer are named, so "nothing written" differs from "written".
        code, out, err = run(workdir, {"127.0.0.22#9": ipapi_only, "127.0.0.23": ipapi_only, "127.0.0.29": ipapi_only},
                        "-w", "stdvnm=Rack 12", "-s")
        result = the_json(out)
        check("unreachable targets named with why", result["status"] == "ok" and
              [(u["target"], u["reason"]) for u in result["unreachable"]] ==
              [("127.0.0.22#9", "no_reply"), ("127.0.0.29", "connection_refused")]
              and "nothing listens on port" in result["unreachable"][1]["message"]
              and result["unknown_devices"] == []
              and sorted(result["data"]) == ["127.0.0.23#0", "127.0.0.23#4"], out)

        wildcard = {"127.0.0.*": {"ipapi_key": FACTORY_KEY, "webapi_user": "admin", "webapi_port": 80,
                                  "dontUse": ["WEBAPI"]}}
        code, out, err = run(workdir, wildcard, "-r", "idfwvs")
        found = [line for line in err.splitlines() if line.startswith("127.0.0.* -> ")]
        check("wildcard scan lists the interfaces", len(found) == 1 and sorted(ast.literal_eval(found[0][13:])) ==
              ["127.0.0.21", "127.0.0.22", "127.0.0.23"], found)
        result = the_json(out)
        check("wildcard read", result["status"] == "ok" and "127.0.0.23#4" in result["data"], out[-2000:])

        code, out, err = run(workdir, {"127.0.0.24": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}, "-w", "stdvnm=x", "-s")
        result = the_json(out)
        check("renumbering needed", result == {
            "status": "fail", "message": "Some devices could not be identified or need to be renumbered.",
            "unknown_devices": [], "renumber_devices": ["127.0.0.24#4-4-0"], "unreachable": [], "missing_units": []}, out)

        # A workbook read from one ring, edited (two names; units 3 and 4 trade addresses)
        # and written back; unit 2 acknowledges its new name without keeping it.
        ring = {"127.0.0.25": {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}}
        book = os.path.join(workdir, "ring.xlsx")
        run(workdir, ring, "-r", "idaddr,stdvnm", "--xlsx", book, "-s")
        edited = edit_workbook(book, {b"<t>3</t>": b"<t>4</t>", b"<t>4</t>": b"<t>3</t>", b">N1<": b">Rack 1<",
                                      b">N2<": b">Rack 2<"}, "ring-edited.xlsx")
        code, out, err = run(workdir, ring, "--write-xlsx", edited, "-s")
        result = the_json(out)
        statuses = {uid: entry["data"] for uid, entry in result.get("data", {}).items()}
        check("workbook written", result["status"] == "ok" and statuses == {
            "127.0.0.25#1": {"stdvnm": True, "idaddr": True}, "127.0.0.25#2": {"stdvnm": False, "idaddr": True},
            "127.0.0.25#3": {"stdvnm": True, "idaddr": True}, "127.0.0.25#4": {"stdvnm": True, "idaddr": True}}, out)
        check("renumbered units named by their new address",
              [result["data"]["127.0.0.25#" + n]["device"]["unit"] for n in "34"] == [4, 3], out)
        code, out, err = run(workdir, ring, "--write-xlsx", os.path.join(workdir, "none.xlsx"), "-s")
        check("missing workbook not found", code == 1 and the_json(out)["status"] == "fail" and
              the_json(out)["message"] == "The workbook " + os.path.join(workdir, "none.xlsx") + " was not found."
              and "Identifying" not in err, out + err)

        # A drift audit: the ring exported, then two units changed behind the workbook's
        # back; the dry run names exactly those two changes and writes nothing. The serial
        # number the export carries is named once as read-only, not refused on every unit.
        audit = os.path.join(workdir, "audit.xlsx")
        code, out, err = run(workdir, ring, "-r", "stdvnm,stpkdr,idsnbr", "--xlsx", audit, "-s")
        exported = the_json(out)["data"]
        peak = exported["127.0.0.25#3"]["data"]["stpkdr"]
        run(workdir, {"127.0.0.25#3": ring["127.0.0.25"]}, "-w", f"stpkdr={peak + 7}", "-s")
        run(workdir, {"127.0.0.25#4": ring["127.0.0.25"]}, "-w", "stdvnm=Renamed", "-s")
        code, out, err = run(workdir, ring, "--write-xlsx", audit, "--dry-run", "-s")
        result = the_json(out)
        changes = {uid: entry["changes"] for uid, entry in result.get("data", {}).items()}
        check("dry run names the drift", result["status"] == "ok" and changes == {
            "127.0.0.25#1": {}, "127.0.0.25#2": {},
            "127.0.0.25#3": {"stpkdr": {"current": peak + 7, "new": peak}},
            "127.0.0.25#4": {"stdvnm": {"current": "Renamed", "new": exported["127.0.0.25#4"]["data"]["stdvnm"]}}}
              and result["unit_address_moves"] == [] and result["not_in_workbook"] == [], out)
        check("dry run names the read-only column once", result.get("read_only") == ["serialNumber"] and all(
            entry["not_writable"] == [] for entry in result.get("data", {}).values()), out)
        code, out, err = run(workdir, ring, "-r", "stdvnm,stpkdr", "-s")
        held = the_json(out)["data"]
        check("dry run wrote nothing", (held["127.0.0.25#3"]["data"]["stpkdr"], held["127.0.0.25#4"]["data"]["stdvnm"])
              == (peak + 7, "Renamed"), out)
        code, out, err = run(workdir, ring, "--write-xlsx", audit, "--dry-run", "--reboot", "-s")
        check("dry run refuses a reboot", code == 2 and "--dry-run goes with a workbook write (--write-xlsx) and without "
              "--reboot, or with --firmware" in err.splitlines(), err)

        # A device whose only value is refused still appears, with the reason.
        names = os.path.join(workdir, "names.xlsx")
        run(workdir, ring, "-r", "stdvnm", "--xlsx", names, "-s")
        edited = edit_workbook(names, {b">Rack 1<": b">Rack 1 of hall twelve<"}, "names-edited.xlsx")
        code, out, err = run(workdir, ring, "--write-xlsx", edited, "-s")
        result = the_json(out)
        check("refused device in the result", result["status"] == "ok" and sorted(result["data"]) == [
            "127.0.0.25#1", "127.0.0.25#2", "127.0.0.25#3", "127.0.0.25#4"] and result["data"]["127.0.0.25#1"]["data"] == {"stdvnm": False}
              and result["data"]["127.0.0.25#1"]["not_writable"] ==
              [["stdvnm", "invalid register length: at most 16 characters", "deviceName"]], out)

        code, out, err = run(workdir, {"127.0.0.21": both}, "-r", "stdvnm,iarc4k", "--debug")
        check("debug run ok", the_json(out)["status"] == "ok", out[-500:])
        check("no secret in debug output", SECRET not in out + err and "Kelvo-auth" not in out + err, "secret printed")
        check("key not in debug output", FACTORY_KEY not in (out + err).replace('"' + FACTORY_KEY + '"', ""), "key printed")

        # A firmware dry run plans as the dialog does and sends nothing.
        image = os.path.join(workdir, "TKFW-0270-0A1B2C3D-9F8E-231201000042_PL0042.bin")
        with open(image, "wb") as f:
            f.write(bytes(range(256)) * 3)
        code, out, err = run(workdir, ring, "--firmware", image, "--dry-run", "-s")
        result = the_json(out)
        kinds = {uid: (entry["kind"], entry["current"], entry["target"]) for uid, entry in result.get("data", {}).items()}
        check("firmware dry run", result["status"] == "ok" and kinds == {
            "127.0.0.25#1": ("broadcast master", 264, 270), "127.0.0.25#2": ("collateral", 264, 270),
            "127.0.0.25#3": ("collateral", 264, 270), "127.0.0.25#4": ("collateral", 264, 270)}, out)
        misnamed = os.path.join(workdir, "firmware.bin")
        shutil.copy(image, misnamed)
        code, out, err = run(workdir, ring, "--firmware", misnamed, "-s")
        check("a firmware file named otherwise is refused", the_json(out)["status"] == "fail"
              and "firmware file name" in the_json(out)["message"], out)
        scripted_runs(workdir, rings, ipapi_only)
        state = fleet.stop()
    check("a dry run sends no firmware", not any("firmware" in u for i in state["interfaces"] for u in i["ring"]),
          [u.get("firmware") for i in state["interfaces"] for u in i["ring"]])
    names = {u["hwid"]: u["registers"].get("stdvnm") for i in state["interfaces"] for u in i["ring"]}
    check("state dump agrees", names["2-2-1"] == "Rack 12" and names["1-1-2"] == "Rack 12", names)
    check("nothing written on the ring to renumber", names["4-4-5"] is None, names)
    units = {u["hwid"]: u["address"] for i in state["interfaces"] for u in i["ring"]}
    check("units 3 and 4 traded addresses", (units["5-5-3"], units["5-5-4"], units["5-5-1"]) == (4, 3, 1), units)
    check("the name the unit did not keep", (names["5-5-1"], names["5-5-2"]) == ("Rack 1", "N2"), names)

    usage = {"Invalid arguments", "Invalid Read/Write input"}
    for name, args, targets, expected in [
        ("invalid arguments", ["-x"], rings, "Invalid arguments"),
        ("not an object", ["-r", "idfwvs"], "[1, 2]", "Input JSON error"),
        ("not JSON", ["-r", "idfwvs"], "{", "Input JSON error"),
        ("wrong value types", ["-r", "idfwvs"], {"127.0.0.21": {"webapi_port": "eighty"}}, "Input JSON error"),
        ("absurd port", ["-r", "idfwvs"], {"127.0.0.21": {"webapi_port": 99999, "dontUse": ["IPAPI"]}},
         "Input JSON error"),
        ("short key", ["-r", "idfwvs"], {"127.0.0.21": {"ipapi_key": "123", "dontUse": ["WEBAPI"]}}, "Input JSON error"),
        ("unknown protocol", ["-r", "idfwvs"], {"127.0.0.21": {"ipapi_key": KEY, "dontUse": ["SNMP"]}},
         "Input JSON error"),
        ("both read and write", ["-r", "idfwvs", "-w", "stdvnm=a"], rings, "Invalid Read/Write input"),
        ("neither read nor write", [], rings, "Invalid Read/Write input"),
        ("workbook without a read", ["-w", "stdvnm=a", "--xlsx", "x.xlsx"], rings, "--xlsx goes with a read (-r)"),
        ("workbook write and a read", ["-r", "idfwvs", "--write-xlsx", "x.xlsx"], rings, "Invalid Read/Write input"),
        ("reboot without a workbook write", ["-w", "stdvnm=a", "--reboot"], rings,
         "--reboot goes with a workbook write (--write-xlsx)"),
        ("unparsable write", ["-w", "stdvnm"], rings, "Could not parse input"),
        ("firmware and a read", ["-r", "idfwvs", "--firmware", "x.bin"], rings, "Invalid Read/Write input"),
        ("no broadcast without a firmware update", ["-r", "idfwvs", "--no-broadcast"], rings,
         "--no-broadcast goes with a firmware update (--firmware)"),
        ("wildcard not in the last part", ["-r", "idfwvs"],
         {"127.0.*.21": {"ipapi_key": KEY, "webapi_user": "admin", "webapi_port": 80, "dontUse": ["WEBAPI"]}},
         "Input JSON error"),
    ]:
        code, out, err = run(workdir, targets, *args)
        # A usage mistake exits 2, an input that cannot be used 1; either way the one
        # JSON result says it, and nothing but the result is on standard output.
        result = the_json(out)
        check(name, code == (2 if expected in usage or expected.startswith("--") else 1) and expected in err.splitlines()
              and result["status"] == "fail" and result["message"] == expected, (code, out, err))
        if name.startswith("wildcard"):
            check("says which part may be a wildcard", "may stand only for the last part" in result["reason"], out)

    https_trust()
    other_programs()
    shutil.rmtree(workdir)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
