#!/usr/bin/env python3
"""The installed programs, away from the source and build trees.

  install_test.py --build BUILD         cmake --install into a scratch prefix
  install_test.py --deb FILE [--system] the Debian package unpacked into a scratch root;
                                        with --system also installed on this machine,
                                        used and purged (needs root)

Checks the layout, the desktop entry and icons, the manual pages against the programs'
--help, the bash completion of dedar, tkmt started from the prefix (it must find its
forms there) on the display of the session, and for the package its dependencies and
the demo, on the command line and in the window. Prints "N passed, N failed" and exits
non-zero on any failure."""
import argparse
import csv
import glob
import gzip
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

from checks import check, summary
from installation import serve_updates

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAMS = ("tkmt", "dedar", "dedar-exporter", "dedar-sim", "tkdm-export")
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def layout(prefix):
    share = os.path.join(prefix, "share")
    for program in PROGRAMS:
        path = os.path.join(prefix, "bin", program)
        check(f"bin/{program} installed", os.access(path, os.X_OK), path)
    # Whole folders: every form and every image source of the repository is there.
    forms = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SOURCE, "forms", "*.ui")))
    installed = sorted(os.path.basename(p) for p in glob.glob(os.path.join(share, "tkmt", "forms", "*.ui")))
    check("every form installed", forms and installed == forms, (forms, installed))
    images = os.path.join(share, "tkmt", "resources", "images")
    for svg in glob.glob(os.path.join(SOURCE, "resources", "images", "*.svg")):
        name = os.path.splitext(os.path.basename(svg))[0]
        check(f"image {name} rendered at both sizes",
              all(png_size(os.path.join(images, f)) for f in (name + ".png", name + "@2x.png")), name)
    check("no image sources under share/tkmt", not glob.glob(os.path.join(share, "tkmt", "**", "*.svg"), recursive=True))
    for name in ("brand_info.json", "logo.png", "meta.txt"):
        check(f"resources/{name}", os.path.isfile(os.path.join(share, "tkmt", "resources", name)))
    firmware = os.path.join(share, "tkmt", "resources", "firmware")
    check("packaged-firmware folder there and empty", os.path.isdir(firmware) and os.listdir(firmware) == [],
          os.listdir(firmware) if os.path.isdir(firmware) else "missing")
    for name in os.listdir(os.path.join(SOURCE, "examples")):
        check(f"example {name}", os.path.isfile(os.path.join(share, "doc", "tkmt", "examples", name)))
    service = os.path.join(prefix, "lib", "systemd", "system", "dedar-exporter@.service")
    with open(service) as f:
        settings = set(line.strip() for line in f)
    check("dedar-exporter's service runs as its own user on a read-only system",
          {"DynamicUser=yes", "ProtectSystem=strict"} <= settings, service)


def desktop_entry(prefix):
    entry = os.path.join(prefix, "share", "applications", "tkmt.desktop")
    result = run("desktop-file-validate", entry)
    check("desktop entry valid", result.returncode == 0 and not result.stdout.strip(), result.stdout + result.stderr)
    with open(entry) as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    # Qt names the window class after the application ("TKMT"); docks match it to the entry.
    check("desktop entry starts tkmt by name", (fields.get("Exec"), fields.get("Icon"), fields.get("StartupWMClass")) ==
          ("tkmt", "tkmt", "TKMT"), fields)
    hicolor = os.path.join(prefix, "share", "icons", "hicolor")
    for size in ICON_SIZES:
        path = os.path.join(hicolor, f"{size}x{size}", "apps", "tkmt.png")
        check(f"icon at {size} px", os.path.isfile(path) and png_size(path) == (size, size), path)
    check("scalable icon", os.path.isfile(os.path.join(hicolor, "scalable", "apps", "tkmt.svg")))


def man_page(prefix, program):
    path = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
    with gzip.open(path, "rt") as f:
        return f.read()


OPTION = r"(?<![\w-])--?[a-z][a-z-]*"


def man_options(page):
    """The options that the OPTIONS section describes: the heads of its paragraphs."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", page, re.S | re.M)
    lines = section.group(1).splitlines() if section else []
    options = set()
    for before, line in zip(lines, lines[1:]):
        if before in (".P", ".RE") and line.startswith("\\fB-"):
            options.update(re.findall(OPTION, re.sub(r"\\f[BIR]", " ", line)))
    return options


def help_options(text):
    """Every option that the help text names."""
    return set(re.findall(OPTION, text))


def manual(prefix):
    for program in PROGRAMS:
        path = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
        result = run("man", "--warnings", "-E", "UTF-8", "-l", path, env=dict(os.environ, MANWIDTH="80"))
        check(f"man page of {program} renders cleanly", result.returncode == 0 and not result.stderr and
              re.search(rf"^NAME\n\s+{re.escape(program)} - ", result.stdout, re.M), result.stderr[:500])
    # What --help names and what the manual names are the same options.
    for program in PROGRAMS:
        helped = help_options(run(os.path.join(prefix, "bin", program), "--help").stdout)
        documented = man_options(man_page(prefix, program))
        check(f"{program}: --help and the man page name the same options", helped and helped == documented,
              (sorted(helped), sorted(documented)))


def catalogue_sets(prefix):
    """Mnemonics that can be read and that can be written, from the installed catalogue."""
    rows = list(csv.DictReader(run(os.path.join(prefix, "bin", "tkdm-export")).stdout.splitlines()))
    readable = {r["mnemonic"] for r in rows if r["readable by"] != "-"}
    writable = {r["mnemonic"] for r in rows if r["writable by"] != "-"}
    return readable, writable


def complete(completion, line, cwd, program="dedar"):
    """The replies of the completion for the command line program + " " + line, cursor at the end."""
    script = (f'source "$1"; COMP_LINE="{program} $2"; COMP_POINT=${{#COMP_LINE}}; read -ra COMP_WORDS <<< "$COMP_LINE"; '
              f'[[ $COMP_LINE == *" " ]] && COMP_WORDS+=(""); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); '
              f'_{program}; printf "%s\\n" "${{COMPREPLY[@]}}"')
    result = run("bash", "-c", script, "bash", completion, line, cwd=cwd)
    return [r for r in result.stdout.split("\n") if r]


def completion(prefix):
    path = os.path.join(prefix, "share", "bash-completion", "completions", "dedar")
    readable, writable = catalogue_sets(prefix)
    with tempfile.TemporaryDirectory() as cwd:
        for name in ("fleet.json", "targets.json", "read.xlsx", "notes.txt"):
            open(os.path.join(cwd, name), "w").close()
        os.mkdir(os.path.join(cwd, "tf"))
        cases = [  # line, exactly the replies expected
            ("-", help_options(run(os.path.join(prefix, "bin", "dedar"), "--help").stdout)),
            ("--pr", {"--pretty"}),
            ("-r ", readable),
            ("-r IDFW", {m for m in readable if m.startswith("idfw")}),
            ("-r idfwvs,stdv", {"idfwvs," + m for m in readable if m.startswith("stdv")}),
            ("-w ", {m + "=" for m in writable}),
            ("-w stdv", {m + "=" for m in writable if m.startswith("stdv")}),
            # bash has split the word at "=": the replies continue after it
            ("-w stdvnm=Rack,stpk", {"Rack," + m + "=" for m in writable if m.startswith("stpk")}),
            ("-w stdvnm=Ra", set()),
            ("-t ", {"fleet.json", "targets.json", "tf"}),
            ("-t t", {"targets.json", "tf"}),
            ("-s --xlsx ", {"read.xlsx", "tf"}),
            ("--write-xlsx r", {"read.xlsx"}),
        ]
        for line, expected in cases:
            got = complete(path, line, cwd)
            check(f"completion of 'dedar {line}'", set(got) == expected and len(got) == len(set(got)),
                  (sorted(expected)[:10], got[:10]))
        window = os.path.join(prefix, "share", "bash-completion", "completions", "tkmt")
        for line, expected in [("--t", {"--targets"}), ("--targets ", {"fleet.json", "targets.json", "tf"}),
                               ("--debug --targets t", {"targets.json", "tf"})]:
            got = complete(window, line, cwd, "tkmt")
            check(f"completion of 'tkmt {line}'", set(got) == expected, (sorted(expected), got))
    check("the installed catalogue tells readable from writable registers", "idfwvs" in readable and "stdvnm" in writable and
          "idfwvs" not in writable, (len(readable), len(writable)))


def window_application(prefix):
    """tkmt from the prefix: the catalogue first, then the window from the installed
    forms, its working directory the installed resource folder."""
    updates = serve_updates()
    brand_file = os.path.join(prefix, "share", "tkmt", "resources", "brand_info.json")
    with open(brand_file) as f:
        brand = json.load(f)
    brand["update_url"] = f"http://127.0.0.1:{updates.server_port}/TKMT/md5_hash.txt"
    with open(brand_file, "w") as f:
        json.dump(brand, f)
    expected = run(os.path.join(prefix, "bin", "tkdm-export")).stdout
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_DATA_HOME=home, HOME=home)
        proc = subprocess.Popen([os.path.join(prefix, "bin", "tkmt"), "--export-tkdm"], cwd=home, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pid_file = os.path.join(home, "TKMT", "pid.txt")
        deadline = time.time() + 30
        running = False
        while time.time() < deadline and proc.poll() is None:
            try:
                with open(pid_file) as f:
                    running = f.read() == str(proc.pid)
            except FileNotFoundError:
                pass
            if running:
                break
            time.sleep(0.05)
        check("tkmt runs from the prefix", running, proc.poll())
        if running:
            # The working directory is set before the window is built from the forms.
            deadline = time.time() + 30
            cwd = None
            while time.time() < deadline and proc.poll() is None:
                cwd = os.readlink(f"/proc/{proc.pid}/cwd")
                if cwd != home:
                    break
                time.sleep(0.05)
            check("tkmt reads its files from the installed share/tkmt", cwd == os.path.realpath(
                os.path.join(prefix, "share", "tkmt")), cwd)
            while not updates.RequestHandlerClass.requests and time.time() < deadline and proc.poll() is None:
                time.sleep(0.05)  # the update check follows the window's creation
            check("main window up", proc.poll() is None and updates.RequestHandlerClass.requests, proc.poll())
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        check("tkmt stops cleanly", proc.returncode == 0, (proc.returncode, err.decode()[-1000:]))
        check("tkmt --export-tkdm prints the catalogue", out.decode() == expected and expected.count("\n") > 200,
              out[:200])
        log_path = os.path.join(home, "TKMT", "output.log")
        log = open(log_path).read() if os.path.exists(log_path) else ""
        check("no errors logged", not re.search(r" (ERROR|CRITICAL) - ", log), log[-1500:])
    updates.shutdown()


def demo(prefix):
    """The README's demo against the installed programs and examples."""
    result = run(os.path.join(SOURCE, "scripts", "demo"), "--cli", env=dict(os.environ, TKMT_PREFIX=prefix))
    check("demo from the installed files", result.returncode == 0 and result.stdout.count('"status": "ok"') == 3,
          result.stdout[-1500:] + result.stderr[-1500:])


def processes_mentioning(text):
    """Process id -> command line, for the processes whose command line holds text."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:
            found[int(pid)] = cmdline
    return found


def window_demo(prefix):
    """The demo on the session's display: the simulator, then tkmt with the demo's
    targets; closing the window (SIGTERM, as the window manager's close ends the event
    loop alike) stops the simulator and ends the demo, leaving nothing behind."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TKMT_PREFIX=prefix, TMPDIR=tmp)
        proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "demo")], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        window = simulator = None
        deadline = time.time() + 60
        # The settings file appears once tkmt handles SIGTERM like a close of its window.
        settings = os.path.join(tmp, "tmp.*", "data", "TKMT", "tkmt_config.ini")
        while time.time() < deadline and proc.poll() is None and not (window and simulator and glob.glob(settings)):
            running = processes_mentioning(prefix + "/bin/")
            window = next((p for p, c in running.items() if c.startswith(prefix + "/bin/tkmt --targets ")), None)
            simulator = next((p for p, c in running.items() if "/bin/dedar-sim " in c and tmp in c), None)
            time.sleep(0.1)
        check("window demo opens tkmt on the fleet", window and simulator and proc.poll() is None,
              (window, simulator, proc.poll()))
        if window:
            os.kill(window, signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        check("window demo ends when the window closes", proc.returncode == 0, (proc.returncode, err[-1500:]))
        check("window demo stops the simulator", simulator and not os.path.exists(f"/proc/{simulator}"), simulator)
        left = glob.glob(os.path.join(tmp, "tmp.*"))
        check("window demo removes its scratch folder", not left, left)


def package_fields(deb):
    result = run("dpkg-deb", "--field", deb, "Package", "Depends", "Recommends")
    fields = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    # What the package does, as a package manager shows it: writes and firmware too.
    description = run("dpkg-deb", "--field", deb, "Description").stdout
    check("package description names writes and firmware",
          all(word in description for word in ("writes settings", "firmware", "dedar", "tkmt")), description)
    depends = {d.split()[0] for d in re.split(r"[,|]", fields.get("Depends", "")) if d.strip()}
    check("package named tkmt", fields.get("Package") == "tkmt", fields)
    # The libraries the programs are built on, each through its Debian package.
    for needed in ("libqt5widgets5", "libqt5network5", "libqt5keychain1", "libcurl4", "libzip4", "libxlsxwriter",
                   "libpugixml1v5", "libssl3", "libstdc++6"):
        check(f"depends on {needed}", any(d == needed or d.startswith(needed) for d in depends), sorted(depends))


def system_install(deb):
    """dpkg installs the package (its dependencies satisfied), the programs run from the
    path, and a purge leaves none of its files."""
    if run("dpkg-query", "-W", "tkmt").returncode == 0:
        check("tkmt not installed before the system test", False, "remove it first")
        return
    result = run("dpkg", "-i", deb)
    check("dpkg installs the package", result.returncode == 0, result.stderr[-1500:])
    try:
        files = [f for f in run("dpkg-query", "-L", "tkmt").stdout.splitlines() if os.path.isfile(f)]
        check("dedar --help from the path", "usage: dedar" in run("dedar", "--help").stdout)
        check("tkdm-export from the path", run("tkdm-export").stdout.count("\n") > 200)
        check("man finds the pages", all(run("man", "-w", p).returncode == 0 for p in PROGRAMS))
    finally:
        result = run("dpkg", "--purge", "tkmt")
    check("dpkg purges the package", result.returncode == 0, result.stderr[-1500:])
    check("no file left behind", files and not [f for f in files if os.path.exists(f)], files[:5])


def main():
    parser = argparse.ArgumentParser()
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--build")
    source.add_argument("--deb")
    parser.add_argument("--system", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        if args.build:
            prefix = os.path.join(root, "usr")
            result = run("cmake", "--install", os.path.abspath(args.build), "--prefix", prefix)
            check("cmake --install", result.returncode == 0, result.stderr[-1500:])
        else:
            deb = os.path.abspath(args.deb)
            prefix = os.path.join(root, "usr")
            result = run("dpkg-deb", "-x", deb, root)
            check("package unpacks", result.returncode == 0, result.stderr)
            package_fields(deb)
        layout(prefix)
        desktop_entry(prefix)
        manual(prefix)
        completion(prefix)
        window_application(prefix)
        if args.deb:
            demo(prefix)
            window_demo(prefix)
    if args.system:
        system_install(os.path.abspath(args.deb))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
