"""sd_kantova beside sd_espeak-ng as a client of speech-dispatcher sees them: a private server
playing into ALSA's file plugin, python3-speechd's events. Speak to BEGIN for short sentences
(median), stop to CANCEL in the middle of a long text (median), the module's memory meanwhile.

usage: through_speechd.py SD_KANTOVA KANTOVA_CONF [rounds]
Prints "RESULT <name> <value>" lines.
"""

import os
import statistics
import sys
import threading
import time

import speechd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "module"))
from private_speechd import PrivateSpeechd  # noqa: E402

SENTENCES = ["你好。", "今天天气很好。", "我们一起去公园吧。", "请打开文件。", "明天早上八点见。",
             "这本书很有意思。", "电脑已经关机了。", "谢谢你的帮助。", "现在几点了？", "会议推迟到下午。"]
LONG = "今天天气很好，我们一起去公园散步，看看湖边的柳树和花。" * 300
B = speechd.CallbackType


class Events:
    """One message's events and when they came; a callback of its own, so a late event of the
    message before cannot be taken for this one's."""

    def __init__(self):
        self.begun, self.done, self.at = threading.Event(), threading.Event(), {}

    def __call__(self, kind, index_mark=None):
        self.at.setdefault(kind, time.monotonic())
        if kind == B.BEGIN:
            self.begun.set()
        if kind in (B.END, B.CANCEL):
            self.done.set()


def run(server, module, rounds):
    client = server.client("kantova-bench")
    client.set_output_module(module)
    client.set_language("zh")
    begins, cancels, rss = [], [], 0
    for round_ in range(rounds + 1):
        for text in SENTENCES:
            events = Events()
            sent = time.monotonic()
            client.speak(text, callback=events, event_types=(B.BEGIN, B.END, B.CANCEL))
            if not events.done.wait(60):
                raise RuntimeError(module + " did not speak " + text)
            # speech-dispatcher now and then reports a message's END without its BEGIN (seen
            # with both modules); such a message gives no figure.
            if round_ > 0 and events.begun.is_set():
                begins.append((events.at[B.BEGIN] - sent) * 1000)
    for _ in range(rounds):
        events = Events()
        client.speak(LONG, callback=events, event_types=(B.BEGIN, B.END, B.CANCEL))
        # Started once BEGIN is reported or audio is played (the server now and then drops a
        # BEGIN after a stop).
        before = server.played_bytes()
        deadline = time.monotonic() + 60
        while not events.begun.wait(0.01) and server.played_bytes() == before and time.monotonic() < deadline:
            pass
        time.sleep(0.3)
        if module == "kantova":
            found = server.module_rss_kb("sd_kantova")
            if found:
                rss = max(rss, found[0])
        sent = time.monotonic()
        client.stop()
        if not events.done.wait(60) or B.CANCEL not in events.at:
            raise RuntimeError(module + " did not cancel")
        cancels.append((events.at[B.CANCEL] - sent) * 1000)
    client.close()
    return statistics.median(begins), statistics.median(cancels), rss


def main():
    sd_kantova, conf = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    server = PrivateSpeechd(sd_kantova, conf)
    try:
        k_begin, k_cancel, k_rss = run(server, "kantova", rounds)
        e_begin, e_cancel, _ = run(server, "espeak-ng", rounds)
    finally:
        server.close()
    print("RESULT client_module_begin_ms %.2f" % k_begin)
    print("RESULT client_espeak_module_begin_ms %.2f" % e_begin)
    print("RESULT client_module_cancel_ms %.2f" % k_cancel)
    print("RESULT client_espeak_module_cancel_ms %.2f" % e_cancel)
    print("RESULT client_module_rss_kb %d" % k_rss)


if __name__ == "__main__":
    main()
