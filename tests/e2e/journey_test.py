#!/usr/bin/env python3
"""The operator's journey through tkmt, driven through the accessibility bus as an
assistive tool would drive it, against dedar-sim as a process on loopback: start on a
fresh data directory, shorten the ring scans in the settings, scan the network, check
the topology graph and its device menu, check the device table against the fleet,
locate units and switch it off again, abort a load that finds devices again and locate
the selection, reboot one device, start a firmware update of
one unit and cancel it, close the window. Every step is a function on one running
program; a step that fails ends the journey (the next ones build on it).
Run inside scripts/with-desktop-session with Debian's /usr/bin/python3.
Prints "N passed, N failed" and exits non-zero on any failure."""
import fcntl
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

import pyatspi

import desktop
from checks import check, summary
from installation import install_copy, serve_updates

BUILD = os.path.abspath(sys.argv[1])
SIM = os.path.join(BUILD, "sim", "dedar-sim")

# The fleet's secrets: neither may reach the log.
WEBAPI_USER = "admin"
WEBAPI_PASSWORD = "Jrny-Adm1n-Pw!"
IPAPI_KEY = "J0urneyKey-2468!"
IPAPI_PORT = 7783  # the scan's IPAPI probe knows no other port
REBOOT_SECONDS = 6  # shorter than the program's 11 s wait, so the device is back when it looks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit(address, hwid, idspdt, idfwvs, **registers):
    return {"address": address, "hwid": hwid, "idspdt": idspdt, "idfwvs": idfwvs, "registers": registers}


# The fleet lives on hosts .11, .18 and .19 of a loopback /24 picked per run (another
# run on the machine may hold the fixed IPAPI port on its own addresses). The operator
# types a list and a range: the range covers two interfaces and four silent addresses.
HOSTS = ("11", "18", "19")
ADDRESS_TEXT = "{net}11, {net}16/29"


def fleet(net, web_port):
    """A web-capable ring, an IPAPI-only ring and a Portal, all on the same key."""
    accounts = [{"user": user, "password": WEBAPI_PASSWORD if user == WEBAPI_USER else user + "-Pw1"}
                for user in ("super", "admin", "power", "user", "viewer")]
    return {"interfaces": [
        {"ip": net + "11", "ipapi_port": IPAPI_PORT, "ipapi_key": IPAPI_KEY, "webapi": True, "webapi_port": web_port,
         "accounts": accounts, "reboot_seconds": REBOOT_SECONDS,
         "ring": [unit(1, "71-11-1", 0, 264, stdvnm="Rack A1"), unit(2, "71-11-2", 0, 264, stdvnm="Rack A2"),
                  unit(3, "71-11-3", 2, 264, stdvnm="Rack A3")]},
        {"ip": net + "18", "ipapi_port": IPAPI_PORT, "ipapi_key": IPAPI_KEY,
         "ring": [unit(1, "71-18-1", 1, 150, stdvnm="Rack B1", cfnrph=0, cfnrno=27),
                  unit(2, "71-18-2", 1, 264, stdvnm="Rack B2")]},
        {"ip": net + "19", "ipapi_port": IPAPI_PORT, "ipapi_key": IPAPI_KEY, "portal": True,
         "ring": [unit(4, "71-19-4", 2, 264, stdvnm="Rack C4")]},
    ]}


# What the table shows for the fleet: (host, unit) -> (kind, the status's first line,
# the first sentence of its protocol note). The web-capable ring speaks both protocols
# (its units through the bridge); the others IPAPI alone, which only the Portal itself
# does not count against. The first unit of a ring is its master by kind (not a Tolva:
# that needs its mode register, which only the web interface reads).
NO_WEBAPI = "No WEBAPI connection."
EXPECTED_ROWS = {
    ("11", "1"): ("PDU (master)", "Device online", None),
    ("11", "2"): ("PDU", "Device online", None),
    ("11", "3"): ("KELVOPLUS", "Device online", None),
    ("18", "1"): ("TOLVA", "Device online", NO_WEBAPI),
    ("18", "2"): ("QUARN", "Device online", NO_WEBAPI),
    ("19", "0"): ("PORTAL (master)", "Device online", None),
    ("19", "4"): ("KELVOPLUS", "Device online", NO_WEBAPI),
}
LOCATED = [("11", "1"), ("19", "4")]  # kinds that have the locate signal
WORKBOOK_REGISTER = "deviceName"  # read to a workbook from the located units
NAMES = {("11", "1"): "Rack A1", ("19", "4"): "Rack C4"}  # their stdvnm in the fleet
KEY_TAB, KEY_SPACE = 0xFF09, 0x20
REBOOTED = ("11", "2")
# A firmware image made for the journey (the application ships none), in a folder the
# settings point at; the unit is a ring master of the web-capable ring, so its update
# is an individual one.
FIRMWARE_IMAGE = "TKFW-0265-0A1B2C3D-9F8E-240101000050_PL0050.bin"
FIRMWARE_UNIT = ("11", "3")


class Simulator:
    """dedar-sim as a process; state() asks it for its state while it runs (SIGUSR1)."""

    def __init__(self, workdir, fleet_json):
        self.path = os.path.join(workdir, "fleet.json")
        self.state_path = os.path.join(workdir, "state.json")
        self.latency_path = os.path.join(workdir, "latency.txt")
        with open(self.path, "w") as f:
            json.dump(fleet_json, f)
        self.process = subprocess.Popen([SIM, self.path, "--state", self.state_path, "--latency", self.latency_path],
                                        stdout=subprocess.PIPE)
        line = self._line(20)
        if line != "READY":
            self.stop()
            raise RuntimeError("simulator did not start: " + repr(line))

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline().decode().strip() if ready else None

    def state(self):
        """Every unit by "IP#unit": its registers, whether it is rebooting and how often
        it was told to reboot."""
        self.process.send_signal(signal.SIGUSR1)
        line = self._line(10)
        if line != "STATE":
            raise RuntimeError("simulator wrote no state: " + repr(line))
        with open(self.state_path) as f:
            state = json.load(f)
        return {f'{interface["ip"]}#{entry["address"]}': entry
                for interface in state["interfaces"] for entry in interface["ring"]}

    def set_latency(self, milliseconds):
        """Delays every reply of the fleet by this much from now on."""
        with open(self.latency_path, "w") as f:
            f.write(str(milliseconds))
        self.process.send_signal(signal.SIGUSR2)
        line = self._line(10)
        if line != "LATENCY":
            raise RuntimeError("simulator did not take the latency: " + repr(line))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Log:
    """The program's log file, read from a mark on, for the records that end a task."""

    def __init__(self, path):
        self.path = path
        self.mark = 0

    def text(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def set_mark(self):
        self.mark = len(self.text())

    def wait_for(self, record, timeout=60):
        """The log since the mark, once it holds record."""
        def since():
            text = self.text()[self.mark:]
            return text if record in text else None
        return desktop.wait_until(f'log record "{record}"', since, timeout)


class Journey:
    """What the steps share: the fleet, the data directory and the running program."""

    def __init__(self):
        self.workdir = tempfile.TemporaryDirectory(prefix="tkmt-journey-")
        self.home = os.path.join(self.workdir.name, "home")
        self.data = os.path.join(self.home, "TKMT")
        self.updates = serve_updates()
        self.program_path = install_copy(BUILD, os.path.join(self.workdir.name, "program"), self.updates)
        self.web_port = free_port()
        self.sim = self.start_simulator()
        self.log = Log(os.path.join(self.data, "output.log"))
        self.program = None

    def start_simulator(self, attempts=5):
        """The fleet on a free loopback /24 (well away from the 127.0.0.x of other tests)."""
        for attempt in range(attempts):
            self.net = f"127.{random.randint(64, 250)}.{random.randint(1, 254)}."
            try:
                return Simulator(self.workdir.name, fleet(self.net, self.web_port))
            except RuntimeError:
                if attempt == attempts - 1:
                    raise

    def uid(self, key):
        """A (host, unit) key as the simulator and the library name the unit."""
        return f"{self.net}{key[0]}#{key[1]}"

    def row_key(self, key):
        """A (host, unit) key as the table shows it: (IP, unit)."""
        return self.net + key[0], key[1]

    def data_file(self, name):
        return os.path.join(self.data, name)

    def running(self):
        """The program holds the lock and has written its pid."""
        try:
            with open(self.data_file("pid.txt")) as f:
                return f.read() == str(self.program.process.pid)
        except FileNotFoundError:
            return False

    def table(self):
        return self.program.table("Device table")

    def rows(self):
        """The table as (IP, unit) -> (row index, cells)."""
        headers, rows = desktop.Program.table_contents(self.table())
        ip, unit = headers.index("IP"), headers.index("Unit")
        return headers, {(cells[ip], cells[unit]): (index, cells) for index, cells in enumerate(rows)}

    def wait_for_table(self, timeout=60):
        """The table once it lists every device of the fleet: (headers, (host, unit) ->
        (row index, cells))."""
        expected = {self.row_key(key): key for key in EXPECTED_ROWS}
        def complete():
            headers, rows = self.rows()
            return (headers, {expected[k]: v for k, v in rows.items()}) if set(rows) == set(expected) else None
        return desktop.wait_until("the device table with the fleet", complete, timeout)

    def diagnosis(self):
        """What the program showed and logged last, for a step that failed."""
        try:
            windows = [window.name for window in self.program.windows()] if self.program else []
        except Exception as error:  # the program may be gone
            windows = repr(error)
        log = "\n".join(self.log.text().splitlines()[-25:])
        stderr = self.program.stderr()[-1500:] if self.program else ""
        return f"windows: {windows}\nlog:\n{log}\nstderr:\n{stderr}"

    def cleanup(self):
        if self.program is not None:
            self.program.stop()
        desktop.stop_bus()
        self.sim.stop()
        self.updates.shutdown()
        self.workdir.cleanup()


def status_summary(text):
    """A status cell's first line and the first sentence of its protocol note."""
    lines = (text or "").split("\n")
    note = next((line.split(". ")[0] + "." for line in lines[1:] if line.startswith("No ")), None)
    return lines[0], note


# -- the steps ----------------------------------------------------------------------


def point_at_firmware_folder(j):
    """A firmware folder with one test image, named in the settings file the program
    will find (marked with the current settings version, so it is taken as it is)."""
    folder = os.path.join(j.workdir.name, "firmware")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, FIRMWARE_IMAGE), "wb") as f:
        f.write(bytes(range(256)) * 8)
    os.makedirs(j.data, exist_ok=True)
    with open(j.data_file("tkmt_config.ini"), "w") as f:
        f.write(f"[General]\nVERSION-MAGIC=227459771\nfirmware_folder={folder}\n")


def start_program(j):
    """tkmt on a fresh data directory; its main window comes up."""
    point_at_firmware_folder(j)
    env = dict(os.environ, XDG_DATA_HOME=j.home, HOME=j.home)
    j.program = desktop.Program([j.program_path], env, ready=j.running,
                                stderr_path=os.path.join(j.workdir.name, "tkmt.stderr"))
    j.program.start()
    main = j.program.window("TKMT")
    check("main window up", main is not None)
    reboot = j.program.find(desktop.pyatspi.ROLE_PUSH_BUTTON, "Reboot", visible=False)
    check("nothing to act on yet", not desktop.enabled(reboot))


def shorten_ring_scans(j):
    """Settings: ring scans of 1 s (the default 12 s would slow every load) and debug
    records in the log: the steps wait for the records that end each task, and the
    check for secrets then covers everything the program logs."""
    j.program.press("Settings")
    dialog = j.program.window("Settings")
    j.program.type_text("Ring scan time in seconds", "1", within=dialog)
    j.program.set_checked("Write debug records to the log", True, within=dialog)
    j.program.press("OK", within=dialog)
    j.program.wait_closed("Settings")
    with open(j.data_file("tkmt_config.ini")) as f:
        settings = f.read()
    check("ring scan time stored", "scan_timeout=1\n" in settings, settings)


def scan_network(j):
    """The scan dialog from the main window: the fleet's addresses and credentials, then
    Scan; the dialog closes and the devices load."""
    j.log.set_mark()
    j.program.press("Scan network")
    dialog = j.program.window("Scan network")
    for name, text in (("IP addresses", ADDRESS_TEXT.format(net=j.net)), ("WEBAPI user", WEBAPI_USER),
                       ("WEBAPI password", WEBAPI_PASSWORD), ("WEBAPI port", str(j.web_port)),
                       ("IPAPI key", IPAPI_KEY)):
        j.program.type_text(name, text, within=dialog)
    # Text set through the accessibility bus is no edit by hand (Qt emits no textEdited),
    # so the preset is not marked modified and the scan starts without asking to save it.
    j.program.press("Scan", within=dialog)
    j.program.wait_closed("Scan network", timeout=60)
    since = j.log.wait_for("Table load done, filling...")
    check("scan of the typed addresses", f"Scan starting on {ADDRESS_TEXT.format(net=j.net)} with" in since, since)
    returned = next((line for line in since.splitlines() if "NetworkScanner returned" in line), "")
    found = set(re.findall(re.escape(j.net) + r"\d+", returned))
    check("scan hands over exactly the answering interfaces", found == {j.net + host for host in HOSTS}, returned)


KEY_MENU, KEY_DOWN, KEY_RETURN = 0xFF67, 0xFF54, 0xFF0D


MENU_KEY_ATTEMPTS = 4


def focus_graph(j, main, canvas):
    """Keys go to the window with the X input focus, and there to its focused control:
    the main window gets the X focus (as a window manager gives it on a click) and is
    active, then the picture takes the focus from a click on an empty spot (its bottom
    left corner; no unit is drawn there), else through the accessibility interface,
    which only reaches a widget of the active window."""
    def focused():
        if not j.program.has_input_focus("TKMT"):
            j.program.activate_window("TKMT")
            return None
        if not desktop.has_state(main, pyatspi.STATE_ACTIVE):
            return None
        if desktop.has_state(canvas, pyatspi.STATE_FOCUSED):
            return True
        component = canvas.queryComponent()
        extents = component.getExtents(pyatspi.DESKTOP_COORDS)
        desktop.click(extents.x + 5, extents.y + extents.height - 5)
        component.grabFocus()
        return None
    desktop.wait_until("the graph focused in the active window", focused, interval=0.5)


def graph_shows_the_rings(j):
    """The Topology tab draws the three rings once the graph is generated (the picture
    tells assistive tools what it shows); the menu key on it opens the first ring's
    master's menu, whose "Show in device list" brings the list tab with that row
    selected."""
    j.log.wait_for("Graph load done")
    main = j.program.window("TKMT")
    canvas = desktop.wait_until("the topology graph", lambda: next(
        (node for node in desktop.descendants(main) if node.name == "Topology graph" and desktop.showing(node)), None))
    rings = desktop.wait_until("the rings described", lambda: canvas.description.splitlines() or None)
    expected = [(j.uid(("11", "1")), 3), (j.uid(("18", "1")), 2), (j.uid(("19", "0")), 2)]
    check("graph: one column per ring, in address order",
          [line.split(", ")[0] for line in rings] == [f"{uid}: {count} device(s)" for uid, count in expected], rings)
    menu_record = "Device menu for " + j.uid(("11", "1"))
    for attempt in range(MENU_KEY_ATTEMPTS):
        focus_graph(j, main, canvas)
        j.program.press_keys(KEY_MENU)
        try:
            j.log.wait_for(menu_record, timeout=10)
            break
        except desktop.NotFound:
            # Not landed: no menu came up. The focus is made sure of again, and the key
            # sent again.
            if attempt == MENU_KEY_ATTEMPTS - 1 or j.program.popup_open():
                raise
    # Qt keeps popup menus out of the accessible tree: the menu is worked with keys, past
    # its title to "Show in device list" (the Qt tests check the entries), once it is up.
    desktop.wait_until("the device menu on the screen", j.program.popup_open)
    j.program.press_keys(KEY_DOWN, KEY_DOWN, KEY_RETURN)
    desktop.wait_until("the device menu closed", lambda: not j.program.popup_open())
    _, rows = j.wait_for_table()
    table = j.table()
    desktop.wait_until("the master's row selected", lambda: desktop.Program.selected_rows(table) == [rows[("11", "1")][0]])
    check("list tab shows the row", desktop.showing(table))


def check_device_table(j):
    """Kinds, addresses, units and statuses as the fleet has them."""
    headers, rows = j.wait_for_table()
    check("table columns", headers[:4] == ["Status", "Type", "IP", "Unit"], headers)
    for key, (kind, status, note) in EXPECTED_ROWS.items():
        cells = rows[key][1]
        check(f"{j.uid(key)} kind", cells[1] == kind, cells[:4])
        check(f"{j.uid(key)} status", status_summary(cells[0]) == (status, note), cells[0])


def locate_units(j):
    """Locate switches the locate register on for exactly the selected units; Deactivate
    locate switches it off again."""
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[key][0] for key in LOCATED])
    located = sorted(j.uid(key) for key in LOCATED)
    for button, value in (("Locate selection", 1), ("Deactivate locate", 0)):
        j.log.set_mark()
        j.program.press(button)
        since = j.log.wait_for("Locating done")
        check(f"{button}: task done", "MultiReadWrite aborted" not in since, since)
        state = j.sim.state()
        on = sorted(u for u, entry in state.items() if entry["registers"].get("stblsu") == 1)
        written = sorted(u for u, entry in state.items() if "stblsu" in entry["registers"])
        check(f"{button}: locate register on exactly the selection",
              on == (located if value else []) and written == located,
              {u: state[u]["registers"].get("stblsu") for u in state})


# Selected before a load that finds the first ring again: its devices are replaced and
# move behind the others in the window's list, so a row that meant a list position
# would now mean another unit.
KEPT_SELECTION = (("18", "2"), ("19", "4"))


def abort_a_load_then_locate(j):
    """A selection, then "Add devices..." for the first ring, aborted while it loads:
    the fleet stays, and Locate reaches exactly the selected units."""
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[key][0] for key in KEPT_SELECTION])
    j.log.set_mark()
    j.program.press("Add devices")
    dialog = j.program.window("Add devices")
    for name, text in (("IP addresses", j.net + "11"), ("WEBAPI user", WEBAPI_USER),
                       ("WEBAPI password", WEBAPI_PASSWORD), ("WEBAPI port", str(j.web_port)),
                       ("IPAPI key", IPAPI_KEY)):
        j.program.type_text(name, text, within=dialog)
    j.program.press("Scan", within=dialog)
    j.program.wait_closed("Add devices", timeout=60)
    j.program.press("Abort")
    ended = ("DeviceManager aborted or an error occured", "TableHandler aborted or an error occured",
             "Graph load done")
    since = desktop.wait_until("the load ended", lambda: next(
        (text for text in [j.log.text()[j.log.mark:]] if any(record in text for record in ended)), None), timeout=90)
    check("the load ended by the abort or after it", any(record in since for record in ended), since)
    j.wait_for_table()  # every device still listed
    locate = j.program.button("Locate selection")
    j.program.wait_enabled(locate)
    j.log.set_mark()
    j.program.press("Locate selection")
    j.log.wait_for("Locating done")
    state = j.sim.state()
    on = sorted(u for u, entry in state.items() if entry["registers"].get("stblsu") == 1)
    check("after the aborted load, locate reaches exactly the selection",
          on == sorted(j.uid(key) for key in KEPT_SELECTION), {u: state[u]["registers"].get("stblsu") for u in state})
    j.program.press("Deactivate locate")
    j.log.wait_for("Locating done")


def abort_a_reload_during_identification(j):
    """Reload with "Scan the known interfaces again" against a slowed fleet, aborted while
    the units are identified again: the fleet is kept, every row still lists its device,
    and the reload and the report are offered again."""
    j.wait_for_table()
    j.sim.set_latency(400)
    try:
        j.log.set_mark()
        j.program.press("Reload")
        dialog = j.program.window("Reload")
        for name, checked in (("Forget cached device data and read it again", False),
                              ("Renew the interface connections", False), ("Scan the known interfaces again", True)):
            j.program.set_checked(name, checked, within=dialog)
        j.program.press("Reload", within=dialog)
        j.program.wait_closed("Reload")
        j.log.wait_for("exists, copying cache...", timeout=60)  # a known unit is being identified again
        j.program.press("Abort")  # the visible tab's; both stop the load
        since = j.log.wait_for("DeviceManager aborted or an error occured", timeout=60)
    finally:
        j.sim.set_latency(0)
    check("the aborted reload does not read the table again", "Table load done" not in since, since[-2000:])
    _, rows = j.wait_for_table()
    check("every row on a device", len(rows) == len(EXPECTED_ROWS), rows)
    for name in ("Reload", "Generate report"):
        j.program.wait_enabled(j.program.button(name))


def check_register(j, dialog, name):
    """Finds a register in a register selection with the search field and checks it with
    the keyboard (Qt offers list-item check boxes only to the keyboard)."""
    search = j.program.type_text("Search registers", name, within=dialog)
    registers = j.program.find(pyatspi.ROLE_LIST, "Registers", within=dialog)
    item = next(item for item in registers if item is not None and item.name == name)
    # Keys go to the focused window: wait for the dialog's search field to have the focus,
    # then for the filtered list's one item, before checking it with Space.
    desktop.wait_until("the register selection active", lambda: desktop.has_state(dialog, pyatspi.STATE_ACTIVE))
    # A key sent while the display is busy can be lost: focus the field and Tab again.
    for attempt in range(3):
        j.program.do_action(search, ("setfocus",))
        desktop.wait_until("the search field focused", lambda: desktop.has_state(search, pyatspi.STATE_FOCUSED))
        j.program.press_keys(KEY_TAB)
        try:
            desktop.wait_until(f'"{name}" focused', lambda: desktop.has_state(item, pyatspi.STATE_FOCUSED), timeout=5)
            break
        except AssertionError:
            if attempt == 2:
                raise
    j.program.press_keys(KEY_SPACE)
    desktop.wait_until(f'"{name}" checked', lambda: desktop.has_state(item, pyatspi.STATE_CHECKED))


KEY_CTRL, KEY_SHIFT, KEY_ALT, KEY_HOME, KEY_UP = 0xFFE3, 0xFFE1, 0xFFE9, 0xFF50, 0xFF52


def focused_controls(window):
    """The controls of a window that Qt marks as focused (a table it never marks)."""
    return [(node.name, node.getRole(), node.getIndexInParent()) for node in desktop.descendants(window)
            if desktop.has_state(node, pyatspi.STATE_FOCUSED)]


def focus_by_tab(j, window, accessible, what, presses=40):
    """Presses Tab until the control has the keyboard focus, each press once the one
    before has moved the focus (a Tab the program has not handled yet would otherwise
    be followed by more, past the control); fails when Tab never gets there."""
    for _ in range(presses):
        if desktop.has_state(accessible, pyatspi.STATE_FOCUSED):
            return
        before = focused_controls(window)
        j.program.press_keys(KEY_TAB)
        desktop.wait_until("Tab moves the focus", lambda: focused_controls(window) != before)
    desktop.wait_until(f"Tab reaches {what}", lambda: desktop.has_state(accessible, pyatspi.STATE_FOCUSED), timeout=5)


def select_rows_by_keys(j, table, rows):
    """From the first row, the arrow keys make the first wanted row the selection, then
    Ctrl+Down moves on without selecting and Ctrl+Space adds each further row."""
    first, *others = sorted(rows)
    j.program.press_chord(KEY_CTRL, KEY_HOME)
    if first == 0:
        j.program.press_chord(KEY_CTRL, KEY_DOWN)
        j.program.press_keys(KEY_UP)
    else:
        for _ in range(first - 1):
            j.program.press_chord(KEY_CTRL, KEY_DOWN)
        j.program.press_keys(KEY_DOWN)
    at = first
    for row in others:
        for _ in range(row - at):
            j.program.press_chord(KEY_CTRL, KEY_DOWN)
        j.program.press_chord(KEY_CTRL, KEY_SPACE)
        at = row
    desktop.wait_until(f"rows {sorted(rows)} selected by keys", lambda: j.program.selected_rows(table) == sorted(rows))


def read_to_workbook(j):
    """Read... on the located units by keys alone: Ctrl+Tab brings the device list, Tab
    reaches the table, the arrows and Ctrl+Space choose the rows, Alt+R opens Read...,
    Alt+S, typing and Space check the register, Return reads, the save location is typed
    into the file box; the workbook holds both devices with their names."""
    _, rows = j.wait_for_table()
    table = j.table()
    j.program.activate_window("TKMT")
    main = j.program.window("TKMT")
    # Qt marks the current page tab as the focused one.
    tab_list = j.program.find(pyatspi.ROLE_PAGE_TAB, "Device list", within=main, visible=False)
    if not desktop.has_state(tab_list, pyatspi.STATE_FOCUSED):
        j.program.press_chord(KEY_CTRL, KEY_TAB)
    desktop.wait_until("Ctrl+Tab shows the device list", lambda: desktop.has_state(tab_list, pyatspi.STATE_FOCUSED))
    # Qt does not mark a focused table as focused: Tab goes to the list tab's last button,
    # then once more into the table, which the arrow keys then prove.
    focus_by_tab(j, main, j.program.button("Abort", within=main), "the list tab's Abort")
    j.program.press_keys(KEY_TAB)
    select_rows_by_keys(j, table, [rows[key][0] for key in LOCATED])
    j.program.press_chord(KEY_ALT, ord("r"))
    dialog = j.program.window("Read to file")
    j.program.activate_window("Read to file")
    desktop.wait_until("the register selection active", lambda: desktop.has_state(dialog, pyatspi.STATE_ACTIVE))
    search = j.program.field("Search registers", within=dialog)
    j.program.press_chord(KEY_ALT, ord("s"))
    desktop.wait_until("Alt+S focuses the search", lambda: desktop.has_state(search, pyatspi.STATE_FOCUSED))
    j.program.type_keys(WORKBOOK_REGISTER)
    desktop.wait_until("the search typed", lambda: desktop.text_of(search) == WORKBOOK_REGISTER)
    registers = j.program.find(pyatspi.ROLE_LIST, "Registers", within=dialog)
    item = next(item for item in registers if item is not None and item.name == WORKBOOK_REGISTER)
    focus_by_tab(j, dialog, item, f'"{WORKBOOK_REGISTER}"', presses=3)
    j.program.press_keys(KEY_SPACE)
    desktop.wait_until(f'"{WORKBOOK_REGISTER}" checked', lambda: desktop.has_state(item, pyatspi.STATE_CHECKED))
    j.program.press_keys(KEY_RETURN)
    save = j.program.window("Choose save location")
    j.program.activate_window("Choose save location")
    name_field = j.program.field("File name:", within=save)
    desktop.wait_until("the file name focused", lambda: desktop.has_state(name_field, pyatspi.STATE_FOCUSED))
    path = os.path.join(j.workdir.name, "fleet.xlsx")
    j.program.press_chord(KEY_CTRL, ord("a"))
    j.program.type_keys(path)
    desktop.wait_until("the path typed", lambda: desktop.text_of(name_field) == path)
    j.program.press_keys(KEY_RETURN)
    _, text = j.program.message("Info")
    check("read done", "Done writing to XLSX file." in text, text)
    j.program.activate_window("Info")
    j.program.press_keys(KEY_RETURN)
    j.program.wait_closed("Read to file")
    check("workbook written", zipfile.is_zipfile(path), path)
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as book:
            text = "".join(book.read(name).decode("utf-8", "replace") for name in book.namelist()
                           if name.endswith(".xml"))
        wanted = [j.uid(key) for key in LOCATED] + [WORKBOOK_REGISTER] + [NAMES[key] for key in LOCATED]
        check("workbook holds the devices and their names", all(word in text for word in wanted),
              [word for word in wanted if word not in text])


def write_from_workbook(j):
    """Write... on the located units: the workbook read before, with one name edited, chosen
    in the file box; the overview shows the change, the result says success for both
    after the read-back, and the simulator and the reloaded table hold the new name."""
    edited_key = LOCATED[0]
    new_name = NAMES[edited_key] + " east"
    source_path = os.path.join(j.workdir.name, "fleet.xlsx")
    path = os.path.join(j.workdir.name, "fleet-edited.xlsx")
    with zipfile.ZipFile(source_path) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename.endswith(".xml"):
                data = data.replace(f">{NAMES[edited_key]}<".encode(), f">{new_name}<".encode())
            target.writestr(item, data)
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[key][0] for key in LOCATED])
    j.program.press("Write")
    dialog = j.program.window("Write from file")
    j.program.press("Browse", within=dialog)
    box = j.program.window("Open File")
    j.program.type_text("File name:", path, within=box)
    j.program.press("Open", within=box)
    overview = j.program.table("Write overview", within=dialog)
    def planned():
        _, cells = desktop.Program.table_contents(overview)
        return cells if len(cells) == len(LOCATED) else None
    cells = desktop.wait_until("the write overview", planned)
    by_uid = {row[0]: row for row in cells}
    check("overview shows the change", f"\u2192 {new_name})" in by_uid[j.uid(edited_key)][1], cells)
    check("overview marks the unchanged name", "(unchanged)" in by_uid[j.uid(LOCATED[1])][1], cells)
    j.log.set_mark()
    j.program.press("Write", within=dialog)
    result = j.program.window("Write result")
    j.program.wait_enabled(j.program.button("Close", within=result), timeout=60)
    _, outcome = desktop.Program.table_contents(j.program.table("Write result", within=result))
    check("every device written and read back", sorted(outcome) == sorted([j.uid(k), "success"] for k in LOCATED),
          outcome)
    j.program.press("Close", within=result)
    j.program.wait_closed("Write from file")
    # The devices load again: the table, then the graph.
    j.log.wait_for("Graph load done", timeout=90)
    state = j.sim.state()
    check("the simulator holds the new name", state[j.uid(edited_key)]["registers"].get("stdvnm") == new_name,
          state[j.uid(edited_key)]["registers"])
    # The name as a table column shows the new value.
    j.program.press("View options")
    options = j.program.window("Register selection")
    check_register(j, options, WORKBOOK_REGISTER)
    j.log.set_mark()
    j.program.press("Activate preset", within=options)
    j.log.wait_for("Table load done, filling...", timeout=90)
    headers, rows = j.wait_for_table()
    column = headers.index(WORKBOOK_REGISTER) if WORKBOOK_REGISTER in headers else None
    check("the table shows the new name", column is not None and rows[edited_key][1][column] == new_name,
          (headers, rows[edited_key][1]))


def reboot_device(j):
    """Reboot of one device: the confirmation, the simulator sees the command and the
    downtime, the table comes back with the device online."""
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[REBOOTED][0]])
    rebooted = j.uid(REBOOTED)
    j.log.set_mark()
    j.program.press("Reboot")
    question = j.program.answer("Confirm", "Yes", expect="Are you sure you want to reboot all selected devices.")
    check("reboot asks first", "Rebooting will not affect outlet switching." in question, question)
    def rebooting():
        state = j.sim.state()
        return state if state[rebooted]["rebooting"] else None
    seen = desktop.wait_until("the device rebooting in the simulator", rebooting, timeout=30)
    check("only the selected device reboots", sorted(u for u, e in seen.items() if e["rebooting"] or e["reboots"])
          == [rebooted], seen)
    since = j.log.wait_for("Table load done, filling...", timeout=90)
    check("reboot task done", "ResetManager done" in since, since)
    state = j.sim.state()
    check("one reboot command", state[rebooted]["reboots"] == 1 and not state[rebooted]["rebooting"],
          state[rebooted])
    _, rows = j.wait_for_table()
    check("table back with the device online", rows[REBOOTED][1][0].startswith("Device online"), rows[REBOOTED][1])
    # The refill kept the selection; the reboot is offered again.
    j.program.select_rows(j.table(), [rows[REBOOTED][0]])
    j.program.wait_enabled(j.program.button("Reboot"))


def firmware_update(j):
    """Firmware update of one unit: the overview offers the folder's image for it alone,
    the update starts and the simulator takes its header, the operator cancels, every
    line says Aborted, Close ends the dialog and the devices load again; the unit keeps
    its firmware."""
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[FIRMWARE_UNIT][0]])
    uid = j.uid(FIRMWARE_UNIT)
    j.log.set_mark()
    j.program.press("Firmware update")
    dialog = j.program.window("Firmware update")
    headers, overview = desktop.Program.table_contents(j.program.table("Update overview", within=dialog))
    check("the overview plans the unit alone", [row[1:5] for row in overview] == [["KELVOPLUS (fast)", "3", "264", "265"]],
          (headers, overview))
    j.program.press("Update", within=dialog)

    def header_taken():
        firmware = j.sim.state()[uid].get("firmware")
        return firmware if firmware and len(firmware["headers"]) == 3 else None
    firmware = desktop.wait_until("the header in the simulator", header_taken, timeout=30)
    check("header names the image", firmware["headers"][0].startswith("09013d2c1b0a8e9f0800"), firmware)
    j.program.press("Cancel", within=dialog)

    def aborted():
        _, lines = desktop.Program.table_contents(j.program.table("Update overview", within=dialog))
        return lines if lines and all(line[2] == "Aborted" for line in lines) else None
    lines = desktop.wait_until("every line aborted", aborted)
    check("one line for the unit", [line[:2] for line in lines] == [[uid, "265"]], lines)
    j.program.press("Close", within=dialog)
    j.program.wait_closed("Firmware update")
    since = j.log.wait_for("Table load done, filling...", timeout=90)
    # The reload ends with the graph drawn anew, and the window is idle only once the
    # selection can be acted on again; the next step closes the window only then.
    j.log.wait_for("Graph load done", timeout=90)
    _, rows = j.wait_for_table()
    j.program.select_rows(j.table(), [rows[FIRMWARE_UNIT][0]])
    j.program.wait_enabled(j.program.button("Firmware update"), timeout=60)
    check("the plan went to the updater", "Feeding update scheme into FirmwareUpdate" in since, since)
    check("connections renewed after the update", "Reset all interface connections" in since, since)
    state = j.sim.state()
    check("the unit keeps its firmware", state[uid]["registers"]["idfwvs"] == 264 and not state[uid]["firmware"]["blocks"],
          state[uid])


def close_window(j):
    """Closing the window ends the program cleanly: the lock is free, the pid file gone,
    and the log holds neither the WEBAPI password nor the IPAPI key."""
    j.program.close_window("TKMT")
    code = j.program.wait_exit(timeout=30)
    check("program ends cleanly", code == 0, (code, j.program.stderr()[-2000:]))
    check("pid file removed", not os.path.exists(j.data_file("pid.txt")))
    with open(j.data_file("tkmt.lock"), "rb") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            free = True
        except OSError:
            free = False
    check("lock released", free)
    log = j.log.text()
    check("log written", "All clear, application should exit now." in log, log[-2000:])
    for name, secret in (("WEBAPI password", WEBAPI_PASSWORD), ("IPAPI key", IPAPI_KEY)):
        check(f"no {name} in the log", secret not in log, name)


STEPS = [start_program, shorten_ring_scans, scan_network, graph_shows_the_rings, check_device_table, locate_units,
         abort_a_load_then_locate, abort_a_reload_during_identification, read_to_workbook, write_from_workbook,
         reboot_device, firmware_update, close_window]


def main():
    journey = Journey()
    try:
        for step in STEPS:
            started = time.monotonic()
            try:
                step(journey)
            except Exception as error:
                check(step.__name__, False, str(error)[:1500])
                # All of it: a hang's stacks are long.
                print("".join(traceback.format_exception(error))[-20000:])
                print(journey.diagnosis())
                break
            finally:
                print(f"{step.__name__}: {time.monotonic() - started:.1f} s", flush=True)
    finally:
        journey.cleanup()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
