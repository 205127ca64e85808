"""The window over AT-SPI, as Orca meets it: names and descriptions in Chinese, Tab in the order
of the layout, a new status message announced, dialogs opening on their first control.

Run by run_atspi.sh inside a private X server and D-Bus session; argv[1] is the probe window.
"""

import re
import subprocess
import sys
import time
import unittest

import pyatspi
from gi.repository import GLib

TITLE = "VelquinKantova V1.0【Mini版】"
HAN = re.compile(r"[\u4e00-\u9fff]")
PROBE = sys.argv.pop(1)
PRODUCTS = {"Orvane", "Lyntra"}


def pump(seconds, until=lambda: False):
    """Runs the event loop for up to `seconds`, or until `until()` holds."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if until():
            return True
        time.sleep(0.02)
    return until()


def descendants(obj):
    try:
        children = list(obj)
    except Exception:
        return
    for child in children:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find(root, role, name=None):
    for o in descendants(root):
        if o.getRole() == role and (name is None or o.name == name):
            return o
    return None


def focused(root):
    for o in descendants(root):
        if o.getState().contains(pyatspi.STATE_FOCUSED):
            return o
    return None


def application(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def window_of(app, title):
    for w in app:
        if w is not None and w.name == title:
            return w
    return None


SHIFT_KEYCODE = 50  # Shift_L in the X server's default keymap


def press_tab(backwards=False):
    if backwards:
        pyatspi.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(0xFF09, None, pyatspi.KEY_SYM)  # Tab
    if backwards:
        pyatspi.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, pyatspi.KEY_RELEASE)


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = subprocess.Popen([PROBE], stdout=subprocess.PIPE, text=True)
        line = cls.probe.stdout.readline()
        if line.strip() != "ready":
            cls.probe.kill()
            raise RuntimeError("the probe window did not open: %r" % line)
        cls.app = None
        pump(20, lambda: application("a11y_probe") is not None)
        cls.app = application("a11y_probe")
        if cls.app is None:
            cls.probe.kill()
            raise RuntimeError("the window is not on the accessibility bus")
        cls.frame = None
        pump(10, lambda: window_of(cls.app, TITLE) is not None)
        cls.frame = window_of(cls.app, TITLE)

    @classmethod
    def tearDownClass(cls):
        cls.probe.terminate()
        cls.probe.wait(10)

    def test_1_controls_have_chinese_names_and_descriptions(self):
        self.assertIsNotNone(self.frame, "no frame titled %s" % TITLE)
        expected = [
            (pyatspi.ROLE_TEXT, "要转换的文字"),
            (pyatspi.ROLE_PUSH_BUTTON, "转换发音"),
            (pyatspi.ROLE_PUSH_BUTTON, "普通话"),
            (pyatspi.ROLE_PUSH_BUTTON, "官方论坛"),
            (pyatspi.ROLE_PUSH_BUTTON, "播放"),
            (pyatspi.ROLE_PUSH_BUTTON, "停止"),
            (pyatspi.ROLE_SLIDER, "播放进度"),
            (pyatspi.ROLE_SLIDER, "音量"),
        ]
        for role, name in expected:
            with self.subTest(name=name):
                obj = find(self.frame, role, name)
                self.assertIsNotNone(obj, "no %s named %s" % (role, name))
        for name in ["要转换的文字", "转换发音", "普通话", "官方论坛"]:
            with self.subTest(description_of=name):
                obj = next(o for o in descendants(self.frame) if o.name == name)
                self.assertRegex(obj.description, HAN)

        # Everything a person can reach, menus included, has a Chinese name: all but the two
        # products of the "官方推荐" menu, whose names are their own.
        menubar = find(self.frame, pyatspi.ROLE_MENU_BAR)
        self.assertIsNotNone(menubar)
        menus = [m.name for m in menubar]
        for menu in ["程序菜单", "官方推荐", "访问官网", "访问论坛", "在线反馈", "发音"]:
            self.assertIn(menu, menus)
        reachable = [
            o for o in descendants(self.frame)
            if o.getRole() in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU)
            or o.getState().contains(pyatspi.STATE_FOCUSABLE)
        ]
        self.assertTrue(reachable)
        for o in reachable:
            if o.getRole() == pyatspi.ROLE_SEPARATOR:
                continue
            if o.name in PRODUCTS and o.parent.name == "官方推荐":
                continue
            with self.subTest(obj=o.name):
                self.assertRegex(o.name or "", HAN,
                                 "%s %r has no Chinese name" % (o.getRoleName(), o.name))

    def test_2_tab_follows_the_layout(self):
        start = focused(self.frame)
        self.assertIsNotNone(start, "nothing has the focus")
        self.assertEqual(start.name, "要转换的文字")

        def walk(steps, backwards=False):
            seen = []
            for _ in range(steps):
                before = focused(self.frame)
                press_tab(backwards)
                pump(5, lambda: focused(self.frame) not in (None, before))
                now = focused(self.frame)
                seen.append(now.name if now else "(nothing)")
            return seen

        # No audio yet: play, stop and the seek bar are off and skipped.
        self.assertEqual(walk(5), ["普通话", "转换发音", "官方论坛", "音量", "要转换的文字"])
        self.assertEqual(walk(5, backwards=True),
                         ["音量", "官方论坛", "转换发音", "普通话", "要转换的文字"])

    def test_3_a_new_status_message_is_announced(self):
        heard = []

        def listener(event):
            source = event.source
            try:
                role = source.getRole()
                name = source.name
                in_status_bar = pyatspi.findAncestor(
                    source, lambda x: x and x.getRole() == pyatspi.ROLE_STATUS_BAR) is not None
            except Exception:
                return
            heard.append((event.type, role, name, event.detail1, in_status_bar))

        pyatspi.Registry.registerEventListener(
            listener, "object:state-changed:showing", "object:property-change:accessible-name")
        try:
            button = find(self.frame, pyatspi.ROLE_PUSH_BUTTON, "普通话")
            button.queryAction().doAction(0)

            # What Orca speaks: a notification in a status bar that shows, named by the message.
            def announced():
                return any(t.startswith("object:state-changed:showing")
                           and role == pyatspi.ROLE_NOTIFICATION and detail and in_bar
                           and name == "当前切换为粤语.."
                           for t, role, name, detail, in_bar in heard)

            self.assertTrue(pump(5, announced), heard)
            self.assertTrue(any(t.startswith("object:property-change:accessible-name")
                                and name == "当前切换为粤语.." for t, _, name, _, _ in heard))
            # The button now says Cantonese, and what a press does.
            self.assertEqual(button.name, "粤语")
            self.assertIn("普通话", button.description)
            button.queryAction().doAction(0)
            self.assertTrue(pump(5, lambda: button.name == "普通话"))
        finally:
            pyatspi.Registry.deregisterEventListener(
                listener, "object:state-changed:showing",
                "object:property-change:accessible-name")

    def test_4_the_voice_dialog_opens_on_its_first_value(self):
        item = find(self.frame, pyatspi.ROLE_MENU_ITEM, "语速与音调..")
        self.assertIsNotNone(item)
        item.queryAction().doAction(0)
        dialog = None

        def opened():
            nonlocal dialog
            dialog = window_of(self.app, "语速与音调")
            return dialog is not None and focused(dialog) is not None

        self.assertTrue(pump(10, opened), "the dialog did not open with a focused control")
        first = focused(dialog)
        self.assertEqual(first.name, "语速")
        self.assertRegex(first.description, HAN)
        for name in ["音调", "音量"]:
            box = find(dialog, pyatspi.ROLE_SPIN_BUTTON, name)
            self.assertIsNotNone(box, name)
            self.assertRegex(box.description, HAN)
        pyatspi.Registry.generateKeyboardEvent(0xFF1B, None, pyatspi.KEY_SYM)  # Escape
        self.assertTrue(pump(5, lambda: window_of(self.app, "语速与音调") is None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
