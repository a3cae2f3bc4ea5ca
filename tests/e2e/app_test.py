#!/usr/bin/env python3
"""tkmt as a process on a virtual display: first start, single instance with
"--forced" (also over an instance whose program file was replaced), "--export-tkdm"
with and without "--debug", a clean stop on SIGTERM, start-up over bad files, and a
data directory that cannot be created. Each case gets its own application-data directory.
Prints "N passed, N failed" and exits non-zero on any failure."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from checks import check, summary
from installation import UpdateServer, install_copy, serve_updates

BUILD = os.path.abspath(sys.argv[1])
UPDATES = serve_updates()
PROGRAM_DIR = tempfile.TemporaryDirectory()
TKMT = install_copy(BUILD, PROGRAM_DIR.name, UPDATES)
EXPORT = os.path.join(BUILD, "dedar", "tkdm-export")
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) - ")

class Home:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, XDG_DATA_HOME=self.tmp.name, HOME=self.tmp.name)
        self.app_dir = os.path.join(self.tmp.name, "TKMT")

    def path(self, name):
        return os.path.join(self.app_dir, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return None

    def write(self, name, text):
        os.makedirs(self.app_dir, exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def start(self, *args):
        return subprocess.Popen([TKMT, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_running(self, proc, timeout=20):
        """Until the process has written its id into pid.txt (it holds the lock then)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.read("pid.txt") == str(proc.pid):
                time.sleep(0.3)  # let it reach the event loop
                return True
            if proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


def first_start():
    home = Home()
    proc = home.start()
    check("first start runs", home.wait_running(proc))
    check("directory created", os.path.isdir(home.app_dir))
    check("settings file marked", home.read("tkmt_config.ini") == "[General]\nVERSION-MAGIC=227459771\n",
          home.read("tkmt_config.ini"))
    check("empty backup directory", os.listdir(home.path("backup_files_v0")) == [])
    deadline = time.time() + 10
    while not UpdateServer.requests and time.time() < deadline:
        time.sleep(0.05)
    check("update check asks the branding's address", UpdateServer.requests[:1] == ["/TKMT/md5_hash.txt"],
          UpdateServer.requests)
    code, out, err = stop(proc)
    check("SIGTERM ends cleanly", code == 0, (code, err))
    check("pid file removed", home.read("pid.txt") is None)
    log = home.read("output.log") or ""
    check("log records", all(RECORD.match(line) for line in log.splitlines()) and
          "WARNING - Backing up deprecated config files v.0" in log, log)
    check("no info before the level is set", "Logfile initiated" not in log, log)

    proc = home.start()
    check("second start runs", home.wait_running(proc))
    stop(proc)
    check("no second migration", "deprecated" not in (home.read("output.log") or "").split("\n", 1)[1], home.read("output.log"))


def forced_second_instance():
    home = Home()
    first = home.start()
    check("first instance runs", home.wait_running(first))
    second = home.start("--forced")
    check("forced instance takes over", home.wait_running(second), home.read("pid.txt"))
    try:
        first.wait(timeout=10)
    except subprocess.TimeoutExpired:
        first.kill()
    check("first instance killed", first.returncode == -signal.SIGKILL, first.returncode)
    code, _, err = stop(second)
    check("forced instance stops cleanly", code == 0, err)


def export_catalogue():
    expected = subprocess.run([EXPORT], capture_output=True, check=True).stdout.decode()
    home = Home()
    proc = home.start("--export-tkdm")
    check("export then start", home.wait_running(proc))
    code, out, _ = stop(proc)
    check("catalogue printed as the library exports it", out == expected and out.count("\n") > 200,
          out[:300])

    home = Home()
    proc = home.start("--export-tkdm", "--debug")
    check("debug start", home.wait_running(proc))
    code, out, err = stop(proc)
    check("no catalogue with --debug", out == "", out[:300])
    check("--debug logs to the console", "WARNING - Backing up deprecated config files v.0" in err, err)


def bad_files():
    home = Home()
    home.write("tkmt_config.ini", "[General]\nVERSION-MAGIC=227459771\nwrite_log_enabled=abc\n\x01\x02garbage\n"
               "screen_scale_factor=many\n[broken\n[dedar]\nmax_threads=lots\n")
    home.write("pid.txt", "not a pid\n")
    home.write("rememberme.json", "[]")
    proc = home.start()
    check("starts over bad files", home.wait_running(proc), home.read("output.log"))
    code, _, err = stop(proc)
    check("bad files: clean stop", code == 0, err)
    log = home.read("output.log") or ""
    check("ignored setting logged", 'Ignoring the setting write_log_enabled = "abc"' in log, log)

    # The debug level from the settings file.
    home = Home()
    home.write("tkmt_config.ini", "[General]\nVERSION-MAGIC=227459771\nwrite_log_enabled=1\n")
    proc = home.start()
    check("debug setting start", home.wait_running(proc))
    stop(proc)
    check("debug setting: nothing below warning before the level is set", "Logfile initiated" not in (home.read("output.log") or ""))


def forced_over_replaced_program():
    """The running instance was started from another path, and its program file has been
    replaced since (an upgrade): "--forced" still ends it."""
    home = Home()
    install = os.path.join(home.tmp.name, "old-install")
    os.makedirs(install)
    program = install_copy(BUILD, install, UPDATES)
    first = subprocess.Popen([program], env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    second = None
    try:
        check("instance from another path runs", home.wait_running(first))
        os.remove(program)
        shutil.copy2(TKMT, program)
        second = home.start("--forced")
        check("forced start takes over from the replaced program", home.wait_running(second), home.read("pid.txt"))
        try:
            first.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        check("instance of the replaced program killed", first.returncode == -signal.SIGKILL, first.returncode)
        code, _, err = stop(second)
        check("forced start stops cleanly", code == 0, err)
    finally:
        for proc in (first, second):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()


def read_stderr_until(proc, text, timeout=20):
    """What the process wrote to standard error, up to the first line holding text."""
    seen = b""
    deadline = time.time() + timeout
    while text.encode() not in seen and time.time() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen.decode("utf-8", "replace")


def data_directory_not_creatable():
    """The data directory's parent is a file: start-up stops and names the folder (the
    other-instance question would come up instead, with nothing on standard error)."""
    home = Home()
    blocker = os.path.join(home.tmp.name, "not-a-directory")
    open(blocker, "w").close()
    proc = subprocess.Popen([TKMT], env=dict(home.env, XDG_DATA_HOME=blocker),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        err = read_stderr_until(proc, "cannot be created")
    finally:
        proc.kill()
        proc.communicate()
    folder = os.path.join(blocker, "TKMT")
    check("error names the data folder", f"The data folder {folder} cannot be created: " in err, err)


for case in (first_start, forced_second_instance, forced_over_replaced_program, export_catalogue, bad_files,
             data_directory_not_creatable):
    try:
        case()
    except Exception as error:  # a broken case must not hide the others
        check(case.__name__, False, repr(error))

sys.exit(summary())
