"""Orca itself, Debian's screen reader, meets the window: what it says when the window opens and
when the status line changes. Run by run_atspi.sh; argv[1] is the probe window.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import pyatspi
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = sys.argv.pop(1)
TITLE = "VelquinKantova V1.0【Mini版】"


def pump(seconds, until):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if until():
            return True
        time.sleep(0.05)
    return until()


def find(obj, role, name):
    for child in obj:
        if child is None:
            continue
        if child.getRole() == role and child.name == name:
            return child
        found = find(child, role, name)
        if found:
            return found
    return None


class OrcaSpeaks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.dir.name, "orca.debug")
        cls.probe = subprocess.Popen([PROBE], stdout=subprocess.PIPE, text=True)
        if cls.probe.stdout.readline().strip() != "ready":
            cls.probe.kill()
            raise RuntimeError("the probe window did not open")
        env = dict(os.environ, HOME=cls.dir.name,
                   XDG_CONFIG_HOME=os.path.join(cls.dir.name, "config"))
        cls.orca = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "orca_silent.py"), cls.log,
             os.path.join(cls.dir.name, "prefs")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.orca, cls.probe):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        cls.dir.cleanup()

    def spoken(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return re.findall(r"SPEECH OUTPUT: '(.*?)'", f.read())
        except FileNotFoundError:
            return []

    def test_the_window_opens_on_the_named_text_box_and_a_new_status_is_spoken(self):
        # Orca greets the window with the focused control: its name, text and description.
        self.assertTrue(pump(60, lambda: "要转换的文字 text." in self.spoken()), self.spoken())
        self.assertTrue(any("Tab键" in s for s in self.spoken()), self.spoken())

        app = next(a for a in pyatspi.Registry.getDesktop(0)
                   if a is not None and a.name == "a11y_probe")
        frame = next(w for w in app if w is not None and w.name == TITLE)
        button = find(frame, pyatspi.ROLE_PUSH_BUTTON, "普通话")
        before = len(self.spoken())
        button.queryAction().doAction(0)
        # The focus stays in the text box; the status line is spoken all the same.
        self.assertTrue(pump(30, lambda: "当前切换为粤语.." in self.spoken()[before:]),
                        self.spoken()[before:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
