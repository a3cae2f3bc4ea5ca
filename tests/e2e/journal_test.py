#!/usr/bin/env python3
"""The change journal with dedar and dedar-sim as processes: a workbook write to a ring
where one unit acknowledges without applying and one unit goes offline, the records and
their before values, no secret anywhere in the journal folder, the restore from the
snapshot, the retry of what failed, a run killed mid-write, --journal's filters, and a
journal that cannot be written. Prints "N passed, N failed"."""
import glob
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import zipfile

from checks import check, summary
from cli_test import DEDAR, KEY, Fleet, edit_workbook, free_port, run, the_json, unit

PASSWORD = "Hunter-Secret-9"
IPAPI = {"ipapi_key": KEY, "dontUse": ["WEBAPI"]}
RING = "127.0.0.31"
LONE = "127.0.0.32"


def ring_a(faulty=True, latency=0):
    second = unit(2, "7-7-2", stdvnm="J2")
    if faulty:
        second["ignore_writes"] = ["stdvnm"]
    return {"ip": RING, "ipapi_key": KEY, "latency_ms": latency,
            "ring": [unit(1, "7-7-1", stdvnm="J1"), second, unit(3, "7-7-3", stdvnm="J3")]}


def ring_b(latency=0):
    return {"ip": LONE, "ipapi_key": KEY, "latency_ms": latency, "ring": [unit(1, "8-8-1", stdvnm="L1")]}


def configure(workdir, port, journal_dir):
    with open(os.path.join(workdir, "dedar_config.json"), "w") as f:
        json.dump({"ipapi_port": port, "scan_timeout": 0.3, "ipapi_timeout": 0.5, "journal_dir": journal_dir}, f)


def journal(workdir, *args):
    result = subprocess.run([DEDAR, "--journal", *args], cwd=workdir, capture_output=True, text=True, timeout=60)
    return result.returncode, [json.loads(line) for line in result.stdout.splitlines()], result.stderr


def names(workdir, targets):
    code, out, err = run(workdir, targets, "-r", "stdvnm", "-s")
    return {uid: entry["data"]["stdvnm"] for uid, entry in the_json(out)["data"].items()}


def run_killing(workdir, targets, args, marker, victim=None):
    """Runs dedar and kills victim (a process; dedar itself when none) with SIGKILL once
    a standard-error line starts with marker; standard output and standard error."""
    path = os.path.join(workdir, "targets.json")
    with open(path, "w") as f:
        json.dump(targets, f)
    process = subprocess.Popen([DEDAR, "-t", path, *args], cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    seen = []
    while process.poll() is None:
        line = process.stderr.readline()
        seen.append(line)
        if line.startswith(marker):
            (victim or process).kill()
            break
    out, err = process.communicate(timeout=120)
    return out, "".join(seen) + err


def folder_text(directory):
    """Every file of the journal folder as text, workbooks unpacked."""
    text = ""
    for path in glob.glob(os.path.join(directory, "*")):
        if zipfile.is_zipfile(path):
            with zipfile.ZipFile(path) as archive:
                text += "".join(archive.read(n).decode("utf-8", "replace") for n in archive.namelist())
        else:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    return text


def main():
    workdir = tempfile.mkdtemp(prefix="dedar-journal-")
    port = free_port()
    journal_dir = os.path.join(workdir, "journal")
    configure(workdir, port, journal_dir)
    both = {RING: IPAPI, LONE: IPAPI}

    # The write: unit 2 acknowledges without applying, the lone ring goes offline just
    # after its values were saved.
    for name in ("a", "b"):
        os.makedirs(os.path.join(workdir, name))
    with Fleet([ring_a()], os.path.join(workdir, "a"), port) as fleet_a:
        with Fleet([ring_b(latency=150)], os.path.join(workdir, "b"), port) as fleet_b:
            code, out, err = run(workdir, both, "-r", "stdvnm", "--xlsx", os.path.join(workdir, "book.xlsx"), "-s")
            book = edit_workbook(os.path.join(workdir, "book.xlsx"),
                                 {b"J1": b"N1", b"J2": b"N2", b"J3": b"N3", b"L1": b"M1"}, "edited.xlsx")
            out, err = run_killing(workdir, both, ["--write-xlsx", book], "Snapshot ", fleet_b.process)
        result = the_json(out)
        first = result.get("run")
        snapshot = (result.get("snapshot") or {}).get("path", "")
        check("the result names the run and its snapshot", first and snapshot.startswith(journal_dir)
              and os.path.exists(snapshot), (out, err[-800:]))

        code, records, err = journal(workdir, "--run", first or "none")
        changes = {(r["hardware_id"], r["register"]): r for r in records if r["type"] == "change"}
        check("one record per change, outcome as verified", {k: (v["outcome"], v["before"], v["requested"])
                                                             for k, v in changes.items()} == {
            ("7-7-1", "stdvnm"): ("applied", "J1", "N1"), ("7-7-2", "stdvnm"): ("not_applied", "J2", "N2"),
            ("7-7-3", "stdvnm"): ("applied", "J3", "N3"), ("8-8-1", "stdvnm"): ("failed", "L1", "M1")}, records)
        run_record = [r for r in records if r["type"] == "run"]
        end = [r for r in records if r["type"] == "end"]
        check("run and end records", len(run_record) == 1 and run_record[0]["targets"] == [RING, LONE]
              and run_record[0]["program"] == "dedar" and run_record[0]["time"].endswith("Z")
              and len(end) == 1 and end[0]["end"] == "finished"
              and end[0]["counts"] == {"applied": 2, "not_applied": 1, "failed": 1}, records)
        check("record fields", all({"time", "run", "program", "version", "user", "host", "operation", "uid",
                                    "hardware_id", "protocol"} <= set(r) for r in changes.values()), records)
        modes = {os.path.basename(p): stat.S_IMODE(os.stat(p).st_mode) for p in glob.glob(journal_dir + "/*")}
        check("private folder and files", stat.S_IMODE(os.stat(journal_dir).st_mode) == 0o700
              and all(mode == 0o600 for mode in modes.values()), modes)

        # A secret is journaled only as changed; the key and password appear nowhere.
        code, out, err = run(workdir, {RING + "#1": IPAPI}, "-w", f"stdvnm=S1,usname=bob,uspswd={PASSWORD}", "-s")
        text = folder_text(journal_dir)
        check("no secret text in the journal folder", PASSWORD not in text and KEY not in text
              and "uspswd=***" in text, text[-1500:])

        # Restore: a dry run shows what would change back; the restore reads back.
        code, out, err = run(workdir, {RING: IPAPI}, "--write-xlsx", snapshot, "--dry-run", "-s")
        dry = the_json(out)
        check("a restore's dry run", code == 0 and dry["data"]["127.0.0.31#1"]["changes"] ==
              {"stdvnm": {"current": "S1", "new": "J1"}} and dry["data"]["127.0.0.31#3"]["changes"] ==
              {"stdvnm": {"current": "N3", "new": "J3"}} and dry["not_in_selection"] == ["127.0.0.32#1"], out)
        code, out, err = run(workdir, {RING: IPAPI}, "--write-xlsx", snapshot, "-s")
        restored = the_json(out)
        check("restore written and read back", code == 0 and all(
            restored["data"][uid]["data"] == {"stdvnm": True} for uid in ("127.0.0.31#1", "127.0.0.31#3")), out)
        check("values from before the run", names(workdir, {RING: IPAPI}) ==
              {"127.0.0.31#1": "J1", "127.0.0.31#2": "J2", "127.0.0.31#3": "J3"}, out)
        fleet_a.stop()

    # Retry once both units are fixed: only they are written.
    with Fleet([ring_a(faulty=False)], os.path.join(workdir, "a"), port) as fleet_a, \
            Fleet([ring_b()], os.path.join(workdir, "b"), port):
        code, out, err = run(workdir, both, "--retry", first or "none", "-s")
        retry = the_json(out)
        check("retry writes only the failed units", code == 0 and sorted(retry["data"]) ==
              ["127.0.0.31#2", "127.0.0.32#1"] and retry["still_failing"] == [] and retry["not_found"] == []
              and len(retry["retried"]) == 2, out)
        check("retried values", names(workdir, both) == {"127.0.0.31#1": "J1", "127.0.0.31#2": "N2",
                                                        "127.0.0.31#3": "J3", "127.0.0.32#1": "M1"}, out)
        code, records, err = journal(workdir, "--run", retry.get("run", "none"))
        check("the journal shows the retry run", records and records[0].get("retry_of") == first and
              sorted((r["hardware_id"], r["outcome"]) for r in records if r["type"] == "change") ==
              [("7-7-2", "applied"), ("8-8-1", "applied")], records)
        code, out, err = run(workdir, both, "--retry", "20000101T000000Z-000000", "-s")
        check("an unknown run", code == 1 and the_json(out)["message"].startswith("No run"), out)

        code, records, err = journal(workdir, "--device", "8-8-1")
        check("--device by hardware id", code == 0 and {r["run"] for r in records} == {first, retry.get("run")}, records)
        code, records, err = journal(workdir, "--since", "2999-01-01")
        check("--since in the future", code == 0 and records == [], records)
        code, records, err = journal(workdir, "--since", "yesterday")
        check("--since refuses what is no time", code == 2 and "--since" in err, err)

        # A run killed mid-write: whole lines, and a last run without an end record.
        out, err = run_killing(workdir, {RING: IPAPI}, ["-w", "stdvnm=K"], "Executing")
    with open(os.path.join(journal_dir, "journal.jsonl"), "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    check("no torn line", data.endswith(b"\n") and all(json.loads(line) for line in lines[:-1]), data[-300:])
    last_run = [json.loads(line) for line in lines[:-1] if json.loads(line)["type"] == "run"][-1]
    check("the killed run has no end record", not any(json.loads(line)["type"] == "end" and
                                                      json.loads(line)["run"] == last_run["run"] for line in lines[:-1]),
          last_run)

    # A journal that cannot be written: the run does not start.
    with open(os.path.join(workdir, "not-a-folder"), "w") as f:
        f.write("x")
    configure(workdir, port, os.path.join(workdir, "not-a-folder"))
    code, out, err = run(workdir, {RING: IPAPI}, "-w", "stdvnm=X", "-s")
    result = the_json(out)
    check("no journal, no run", code == 1 and result["message"] == "The journal cannot be written; nothing was changed."
          and "journal_dir" in result["reason"] and "Identifying" not in err, out)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
