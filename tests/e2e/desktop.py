"""A program's windows through the accessibility bus (AT-SPI), for end-to-end tests that
act as an operator does: find a control by role and accessible name (Qt 5 exposes no
object names there), press it, type into it, read it, answer message boxes.

The order of starting matters: the Qt program first, with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, until its first window is on the screen; then the
accessibility bus. Started earlier, the bus races Qt's registration, which then fails
("Not connected") and the application never appears.
Needs Debian's /usr/bin/python3 (python3-pyatspi, python3-xlib) inside a session bus and
an X display, as scripts/with-desktop-session gives."""
import os
import subprocess
import time

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
DEFAULT_TIMEOUT = 20

_bus = None  # the accessibility bus of this session, started once
pyatspi = None
Atspi = None
GLib = None


class NotFound(AssertionError):
    """What was waited for did not come within its time."""


def _start_bus():
    global _bus, pyatspi, Atspi, GLib
    if _bus is None:
        _bus = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        # Imported only now: the library looks for the bus when it loads.
        import pyatspi as pyatspi_module
        from gi.repository import Atspi as atspi_module, GLib as glib_module
        pyatspi, Atspi, GLib = pyatspi_module, atspi_module, glib_module


def stop_bus():
    global _bus
    if _bus is not None and _bus.poll() is None:
        _bus.terminate()
        try:
            _bus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            _bus.kill()
            _bus.wait()
    _bus = None


def pump():
    """Lets the bus library handle what arrived; without it the tree never changes."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_until(what, probe, timeout=DEFAULT_TIMEOUT, interval=0.05):
    """Polls probe until it gives something true, and returns that. Objects that vanish
    while they are looked at (a window closing) count as not there yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        pump()
        try:
            found = probe()
            if found:
                return found
        except GLib.Error as error:  # a stale object of a window that went away
            last_error = error
        if time.monotonic() >= deadline:
            raise NotFound(f"{what}: not there after {timeout} s" + (f" ({last_error})" if last_error else ""))
        time.sleep(interval)


def role_name(role):
    return Atspi.role_get_name(role)


def has_state(accessible, state):
    return accessible.getState().contains(state)


def showing(accessible):
    return has_state(accessible, pyatspi.STATE_SHOWING)


def gone(accessible):
    """Whether a window or control has left the screen (or the program's tree)."""
    try:
        return not showing(accessible)
    except GLib.Error:
        return True


def enabled(accessible):
    return has_state(accessible, pyatspi.STATE_ENABLED)


def text_of(accessible):
    """A text field's contents (nothing for a password), else the accessible name."""
    try:
        text = accessible.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return accessible.name


def descendants(root, prune_roles=None):
    """Every accessible under root, breadth first. The cells of tables and lists are
    skipped (prune_roles): there are many and they are read through the table."""
    if prune_roles is None:
        prune_roles = (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST, pyatspi.ROLE_TREE)
    queue = [root]
    while queue:
        node = queue.pop(0)
        yield node
        if node is not root and node.getRole() in prune_roles:
            continue
        for child in node:
            if child is not None:
                queue.append(child)


def fake_keys(chords):
    """Presses each chord of X keysyms through the X server's test extension, shifted
    where the keysym needs it, and waits for the server to have delivered them. Keys
    synthesized by the accessibility registry were seen to vanish under load (the
    program's X connection never received them); these are in its queue on return."""
    from Xlib import X, XK, display
    from Xlib.ext import xtest
    screen = display.Display()
    try:
        shift = screen.keysym_to_keycode(XK.XK_Shift_L)
        for chord in chords:
            codes = []
            for keysym in chord:
                code = screen.keysym_to_keycode(keysym)
                if not code:
                    raise NotFound(f"no key for keysym {keysym:#x}")
                if screen.keycode_to_keysym(code, 0) != keysym and screen.keycode_to_keysym(code, 1) == keysym:
                    codes.append(shift)
                codes.append(code)
            for code in codes:
                xtest.fake_input(screen, X.KeyPress, code)
            for code in reversed(codes):
                xtest.fake_input(screen, X.KeyRelease, code)
            screen.sync()
    finally:
        screen.close()
    pump()


def click(x, y):
    """A left click at a screen position, through the X server's test extension."""
    from Xlib import X, display
    from Xlib.ext import xtest
    screen = display.Display()
    try:
        xtest.fake_input(screen, X.MotionNotify, x=x, y=y)
        xtest.fake_input(screen, X.ButtonPress, 1)
        xtest.fake_input(screen, X.ButtonRelease, 1)
        screen.sync()
    finally:
        screen.close()
    pump()


class Program:
    """One program on the accessibility bus. Start it with start(); every lookup waits
    for its control to appear, up to a time limit."""

    WINDOW_ROLES = None  # set on start, once the library is loaded

    def __init__(self, argv, env=None, ready=None, stderr_path=None):
        self.argv = argv
        self.env = dict(env if env is not None else os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.ready = ready or (lambda: True)
        self.stderr_path = stderr_path or os.devnull
        self.process = None
        self.app = None

    # -- lifetime ---------------------------------------------------------------------

    def start(self, timeout=30):
        """Starts the program, waits until ready() says so and its first window is on
        the screen (its accessibility bridge is set up by then), then starts the bus."""
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.monotonic() + timeout
        while not (self.ready() and self.x_window()):
            if self.process.poll() is not None:
                raise NotFound(f"{self.argv[0]} ended with {self.process.returncode} before it was ready")
            if time.monotonic() >= deadline:
                raise NotFound(f"{self.argv[0]} not ready after {timeout} s")
            time.sleep(0.05)
        _start_bus()
        Program.WINDOW_ROLES = (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_WINDOW,
                                pyatspi.ROLE_FILE_CHOOSER)
        self.app = wait_until(f"{self.argv[0]} on the accessibility bus", self._find_application, timeout)
        return self

    def _find_application(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status once the program has ended by itself."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise NotFound(f"{self.argv[0]} still running after {timeout} s; its threads:\n{self.stacks()}")

    def stacks(self):
        """Every thread's stack of the running program, as gdb shows it: what a hang is
        waiting for."""
        try:
            traced = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=120)
            return traced.stdout[-20000:]
        except (OSError, subprocess.TimeoutExpired) as error:
            return f"(no stacks: {error})"

    def stop(self):
        """Ends the program if it still runs (SIGTERM, then SIGKILL)."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # -- windows ----------------------------------------------------------------------

    def windows(self):
        """The program's top-level windows that are on screen."""
        return [w for w in self.app if w is not None and w.getRole() in self.WINDOW_ROLES and showing(w)]

    def window(self, title, timeout=DEFAULT_TIMEOUT):
        """A top-level window (main window, dialog, message box) by its title."""
        return wait_until(f'window "{title}"',
                          lambda: next((w for w in self.windows() if w.name == title), None), timeout)

    def wait_closed(self, title, timeout=DEFAULT_TIMEOUT):
        wait_until(f'window "{title}" closed', lambda: all(w.name != title for w in self.windows()), timeout)

    def x_window(self, title=None):
        """A mapped top-level X window of the program (with that title), or None."""
        from Xlib import X, display
        from Xlib.error import XError
        screen = display.Display()
        try:
            atom = screen.intern_atom
            pid_atom, name_atom, utf8 = atom("_NET_WM_PID"), atom("_NET_WM_NAME"), atom("UTF8_STRING")
            for window in screen.screen().root.query_tree().children:
                try:
                    pid = window.get_full_property(pid_atom, X.AnyPropertyType)
                    if not pid or pid.value[0] != self.process.pid or window.get_attributes().map_state != X.IsViewable:
                        continue
                    if title is not None:
                        name = window.get_full_property(name_atom, utf8)
                        if (name.value.decode("utf-8", "replace") if name else window.get_wm_name()) != title:
                            continue
                    return window.id
                except XError:  # a window that went away while it was looked at
                    continue
            return None
        finally:
            screen.close()

    def has_input_focus(self, title):
        """Whether the X input focus is on the program's window of that title: where
        the X server sends the next key."""
        from Xlib import display
        target = self.x_window(title)
        screen = display.Display()
        try:
            focus = screen.get_input_focus().focus
        finally:
            screen.close()
        return target is not None and getattr(focus, "id", None) == target

    def popup_open(self):
        """Whether one of the program's popups (a menu) is on the screen: Qt keeps
        them out of the accessible tree, not off the X server."""
        from Xlib import X, display
        from Xlib.error import XError
        screen = display.Display()
        try:
            pid_atom = screen.intern_atom("_NET_WM_PID")
            for window in screen.screen().root.query_tree().children:
                try:
                    attributes = window.get_attributes()
                    if not attributes.override_redirect or attributes.map_state != X.IsViewable:
                        continue
                    pid = window.get_full_property(pid_atom, X.AnyPropertyType)
                    if pid and pid.value[0] == self.process.pid:
                        return True
                except XError:  # a window that went away while it was looked at
                    continue
            return False
        finally:
            screen.close()

    def activate_window(self, title, timeout=DEFAULT_TIMEOUT):
        """Gives a window the keyboard focus, as a window manager does on a click; without
        one, a click alone leaves the X input focus where it was."""
        from Xlib import X, display
        target = wait_until(f'X window "{title}"', lambda: self.x_window(title), timeout)
        screen = display.Display()
        try:
            screen.set_input_focus(screen.create_resource_object("window", target), X.RevertToParent, X.CurrentTime)
            screen.sync()
        finally:
            screen.close()

    def close_window(self, title, timeout=DEFAULT_TIMEOUT):
        """Asks a window to close as a window manager's close button does
        (WM_DELETE_WINDOW); Qt then runs the window's close handling."""
        from Xlib import X, display, protocol
        target = wait_until(f'X window "{title}"', lambda: self.x_window(title), timeout)
        screen = display.Display()
        try:
            window = screen.create_resource_object("window", target)
            event = protocol.event.ClientMessage(
                window=window, client_type=screen.intern_atom("WM_PROTOCOLS"),
                data=(32, [screen.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            screen.sync()  # a round trip: the server has sent the event before we hang up
        finally:
            screen.close()

    # -- controls ---------------------------------------------------------------------

    def _roots(self, within):
        if within is None:
            return self.windows()
        return [within]

    def find_all(self, role, name=None, within=None, visible=True):
        """Every control of that role (and name) in within, or in all windows."""
        found = []
        for root in self._roots(within):
            for node in descendants(root):
                if node.getRole() == role and (name is None or node.name == name) and (not visible or showing(node)):
                    found.append(node)
        return found

    def find(self, role, name, within=None, timeout=DEFAULT_TIMEOUT, visible=True):
        """The first control of that role and accessible name on screen, waiting for it."""
        roles = role if isinstance(role, (tuple, list)) else (role,)

        def probe():
            for each in roles:
                hits = self.find_all(each, name, within, visible)
                if hits:
                    return hits[0]
            return None

        return wait_until(f'{"/".join(role_name(r) for r in roles)} "{name}"', probe, timeout)

    def button(self, name, within=None, timeout=DEFAULT_TIMEOUT):
        return self.find(pyatspi.ROLE_PUSH_BUTTON, name, within, timeout)

    def wait_enabled(self, accessible, timeout=DEFAULT_TIMEOUT):
        wait_until(f'"{accessible.name}" enabled', lambda: enabled(accessible), timeout)
        return accessible

    def press(self, name, within=None, timeout=DEFAULT_TIMEOUT):
        """Presses a push button once it is enabled. Qt answers at once and clicks a
        moment later, so a dialog the button opens is waited for by the caller."""
        control = self.wait_enabled(self.button(name, within, timeout), timeout)
        self.do_action(control, ("press", "click"))
        return control

    @staticmethod
    def do_action(accessible, names):
        action = accessible.queryAction()
        for index in range(action.nActions):
            if action.getName(index).lower() in names:
                action.doAction(index)
                return
        raise NotFound(f'"{accessible.name}" offers none of the actions {names}')

    def set_checked(self, name, checked, within=None, timeout=DEFAULT_TIMEOUT):
        box = self.wait_enabled(self.find(pyatspi.ROLE_CHECK_BOX, name, within, timeout), timeout)
        if has_state(box, pyatspi.STATE_CHECKED) != checked:
            self.do_action(box, ("toggle", "press", "click"))
            wait_until(f'"{name}" {"checked" if checked else "unchecked"}',
                       lambda: has_state(box, pyatspi.STATE_CHECKED) == checked, timeout)
        return box

    def field(self, name, within=None, timeout=DEFAULT_TIMEOUT):
        """A text field (also a password field or a spin box) by its accessible name."""
        return self.find((pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_SPIN_BUTTON), name,
                         within, timeout)

    def type_text(self, name, text, within=None, timeout=DEFAULT_TIMEOUT):
        """Replaces a text field's contents, as an assistive tool types."""
        control = self.wait_enabled(self.field(name, within, timeout), timeout)
        if not control.queryEditableText().setTextContents(text):
            raise NotFound(f'"{name}" refused the text')
        # A password field shows nothing of its text to assistive tools.
        if control.getRole() != pyatspi.ROLE_PASSWORD_TEXT:
            wait_until(f'"{name}" holds the text', lambda: text_of(control) == text, timeout)
        return control

    @staticmethod
    def press_keys(*keysyms):
        """Real key presses (X keysyms) to the focused control, for what Qt offers only
        to the keyboard, such as checking a list item with Space."""
        fake_keys([keysym] for keysym in keysyms)

    @staticmethod
    def press_chord(*keysyms):
        """One chord of real key presses (X keysyms), held in order and let go in reverse,
        such as Ctrl+Tab or Alt+R."""
        fake_keys([keysyms])

    def type_keys(self, text):
        """Types text key by key into the focused control."""
        self.press_keys(*(ord(char) for char in text))

    def label_texts(self, within):
        return [node.name for node in descendants(within) if node.getRole() == pyatspi.ROLE_LABEL and node.name]

    # -- message boxes ----------------------------------------------------------------

    def message(self, title, timeout=DEFAULT_TIMEOUT):
        """A message box by title: (the box, its text)."""
        box = self.window(title, timeout)
        return box, "\n".join(self.label_texts(box))

    def answer(self, title, button, timeout=DEFAULT_TIMEOUT, expect=None):
        """Waits for the message box, presses one of its buttons and waits for it to go;
        gives the box's text. With expect, the text must hold it."""
        box, text = self.message(title, timeout)
        if expect is not None and expect not in text:
            raise NotFound(f'message box "{title}" says {text!r}, not {expect!r}')
        self.press(button, within=box, timeout=timeout)
        wait_until(f'message box "{title}" answered', lambda: gone(box), timeout)
        return text

    # -- tables -----------------------------------------------------------------------

    def table(self, name, within=None, timeout=DEFAULT_TIMEOUT):
        return self.find((pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE), name, within, timeout)

    @staticmethod
    def table_contents(table):
        """(column headers, rows of cell texts) in the order shown."""
        grid = table.queryTable()
        headers = []
        for column in range(grid.nColumns):
            header = grid.getColumnHeader(column)
            headers.append(header.name if header is not None else grid.getColumnDescription(column))
        rows = []
        for row in range(grid.nRows):
            cells = [grid.getAccessibleAt(row, column) for column in range(grid.nColumns)]
            rows.append([cell.name if cell is not None else None for cell in cells])
        return headers, rows

    @staticmethod
    def selected_rows(table):
        return sorted(table.queryTable().getSelectedRows())

    def select_rows(self, table, rows, timeout=DEFAULT_TIMEOUT):
        """Makes exactly these rows (indices as shown) the selection."""
        grid = table.queryTable()
        for row in grid.getSelectedRows():
            if row not in rows:
                grid.removeRowSelection(row)
        for row in rows:
            if not grid.isRowSelected(row):
                grid.addRowSelection(row)
        wait_until(f"rows {sorted(rows)} selected", lambda: self.selected_rows(table) == sorted(rows), timeout)
