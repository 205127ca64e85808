"""sd_kantova through a real speech-dispatcher: found in its module folder, listed by spd-say,
spoken to by spd-say and by python3-speechd, with the server playing the audio into a file.

usage: speechd_test.py SD_KANTOVA KANTOVA_CONF
"""

import os
import sys
import threading
import time
import unittest

import speechd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from private_speechd import ModuleDriver, PrivateSpeechd  # noqa: E402

SD_KANTOVA, KANTOVA_CONF = sys.argv[1], sys.argv[2]
BYTES_PER_SAMPLE = 2  # 16-bit mono, as the module sends it


def close_to(played_samples, expected_samples):
    # espeak-ng's own length varies by a few percent from one run to the next; ALSA may round
    # the end up to a period.
    return abs(played_samples - expected_samples) <= 0.06 * expected_samples + 2048


class Events:
    """What python3-speechd reports for one message."""

    def __init__(self):
        self.seen = []
        self.done = threading.Event()
        self.begun = threading.Event()

    def __call__(self, kind, index_mark=None):
        self.seen.append(index_mark if kind == speechd.CallbackType.INDEX_MARK else kind)
        if kind == speechd.CallbackType.BEGIN:
            self.begun.set()
        if kind in (speechd.CallbackType.END, speechd.CallbackType.CANCEL):
            self.done.set()


class ThroughSpeechDispatcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PrivateSpeechd(SD_KANTOVA, KANTOVA_CONF, extra_modules=())
        cls.direct = ModuleDriver(SD_KANTOVA)
        cls.direct.start()

    @classmethod
    def tearDownClass(cls):
        cls.direct.close()
        cls.server.close()

    def expected_samples(self, ssml, language="zh"):
        self.direct.send("SET\nlanguage=%s\n.\n" % language)
        self.direct.message()
        self.direct.message()
        return self.direct.samples_of(ssml)

    def test_spd_say_lists_and_speaks(self):
        modules = self.server.spd_say("-O")
        self.assertEqual(modules.returncode, 0, modules.stderr)
        self.assertIn("kantova", modules.stdout.split())
        voices = self.server.spd_say("-o", "kantova", "-L")
        self.assertIn("Kantova Mandarin", voices.stdout)
        self.assertIn("Kantova Cantonese", voices.stdout)

        before = self.server.wait_played_settles()
        said = self.server.spd_say("-w", "-o", "kantova", "-l", "zh", "你好")
        self.assertEqual(said.returncode, 0, said.stderr)
        played = (self.server.wait_played_settles() - before) // BYTES_PER_SAMPLE
        expected = self.expected_samples("<speak>你好</speak>")
        self.assertTrue(close_to(played, expected), "played %d samples, the module makes %d" % (played, expected))

    def test_both_voices_with_marks(self):
        client = self.server.client()
        try:
            client.set_output_module("kantova")
            client.set_data_mode(speechd.DataMode.SSML)
            lengths = {}
            for language in ("zh", "yue"):
                client.set_language(language)
                events = Events()
                before = self.server.wait_played_settles()
                text = '<speak>你好<mark name="middle"/>世界。今天天气很好<mark name="last"/></speak>'
                client.speak(text, callback=events,
                             event_types=(speechd.CallbackType.BEGIN, speechd.CallbackType.END,
                                          speechd.CallbackType.CANCEL, speechd.CallbackType.INDEX_MARK))
                self.assertTrue(events.done.wait(60), language)
                self.assertEqual(events.seen, [speechd.CallbackType.BEGIN, "middle", "last", speechd.CallbackType.END],
                                 language)
                played = (self.server.wait_played_settles() - before) // BYTES_PER_SAMPLE
                expected = self.expected_samples(text, language)
                self.assertTrue(close_to(played, expected),
                                "%s: played %d samples, the module makes %d" % (language, played, expected))
                lengths[language] = played
            self.assertFalse(close_to(lengths["yue"], lengths["zh"]), "Cantonese sounds like Mandarin")
        finally:
            client.close()

    def test_char_key_and_sound_icon(self):
        client = self.server.client()
        try:
            client.set_output_module("kantova")
            client.set_language("zh")
            for say, arg in ((client.char, "好"), (client.char, "，"), (client.key, "enter"),
                             (client.key, "shift_a"), (client.sound_icon, "no-such-icon")):
                before = self.server.wait_played_settles()
                say(arg)
                played = self.server.wait_played_settles() - before
                self.assertGreater(played, 0, "%s %s played nothing" % (say.__name__, arg))
        finally:
            client.close()

    def test_stop_in_the_middle(self):
        client = self.server.client()
        try:
            client.set_output_module("kantova")
            client.set_language("zh")
            events = Events()
            before = self.server.wait_played_settles()
            client.speak("今天天气很好，我们一起去公园散步，看看湖边的柳树和花。" * 300, callback=events,
                         event_types=(speechd.CallbackType.BEGIN, speechd.CallbackType.END,
                                      speechd.CallbackType.CANCEL))
            # Speaking has started once BEGIN is reported or audio is played: speech-dispatcher
            # 0.11.4 now and then drops a BEGIN after a stop (with sd_espeak-ng as well).
            deadline = time.monotonic() + 60
            while not events.begun.wait(0.02) and self.server.played_bytes() == before:
                self.assertLess(time.monotonic(), deadline, "nothing was spoken")
            client.stop()
            self.assertTrue(events.done.wait(30))
            self.assertEqual(events.seen[-1], speechd.CallbackType.CANCEL)
            played = (self.server.wait_played_settles() - before) // BYTES_PER_SAMPLE
            # The whole text is over twenty minutes.
            self.assertLess(played, 22050 * 120, "most of the text was played after the stop")

            # And speech goes on.
            after = Events()
            client.speak("再见", callback=after, event_types=(speechd.CallbackType.END,))
            self.assertTrue(after.done.wait(60))
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
