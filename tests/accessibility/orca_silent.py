"""Starts Orca, Debian's screen reader, with its speech written to its debug file only.

What Orca would say is what the test reads: the speech server is left out (the test machine has
no sound and speech-dispatcher may wait for one), and the debug file is written line by line so
that it can be read while Orca runs. usage: orca_silent.py DEBUG_FILE PREFS_DIR
"""

import builtins
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")

debug_file, prefs = sys.argv[1], sys.argv[2]
_open = builtins.open


def line_buffered(file, mode="r", *args, **kwargs):
    if file == debug_file:
        return _open(file, mode, 1, encoding="utf-8")
    return _open(file, mode, *args, **kwargs)


builtins.open = line_buffered

import orca.settings  # noqa: E402  (before Orca reads its defaults)

orca.settings.speechServerFactory = "none"
orca.settings.speechFactoryModules = []

sys.argv = ["/usr/bin/orca", "-u", prefs, "--debug-file", debug_file]
with _open("/usr/bin/orca", encoding="utf-8") as f:
    exec(compile(f.read(), "/usr/bin/orca", "exec"))
