"""A speech-dispatcher of its own for tests and benchmarks: private configuration, socket,
module folder and logs, and ALSA's file plugin in place of a sound card, so every sample the
server plays lands in a file. Also a bare driver of an output module's protocol."""

import os
import re
import shutil
import subprocess
import tempfile
import time

import speechd

SPEECHD_MODULES = "/usr/lib/speech-dispatcher-modules"


class PrivateSpeechd:
    def __init__(self, sd_kantova, kantova_conf, extra_modules=("espeak-ng",)):
        self.dir = tempfile.mkdtemp(prefix="kantova-speechd-test-")
        conf = os.path.join(self.dir, "conf")
        mods = os.path.join(self.dir, "modules")
        os.makedirs(os.path.join(conf, "modules"))
        os.makedirs(mods)
        os.makedirs(os.path.join(self.dir, "log"))
        # Found the way speech-dispatcher finds installed modules: by name in its module folder,
        # with their configuration in <config>/modules.
        os.symlink(os.path.abspath(sd_kantova), os.path.join(mods, "sd_kantova"))
        shutil.copy(os.path.abspath(kantova_conf), os.path.join(conf, "modules", "kantova.conf"))
        for name in extra_modules:
            os.symlink(os.path.join(SPEECHD_MODULES, "sd_" + name), os.path.join(mods, "sd_" + name))
        self.raw = os.path.join(self.dir, "played.raw")
        with open(os.path.join(conf, "speechd.conf"), "w") as f:
            f.write('AudioOutputMethod "alsa"\nAudioALSADevice "kantova_file"\n'
                    'DefaultModule kantova\nDefaultLanguage "zh"\nDefaultPunctuationMode "none"\n'
                    'LogLevel 3\n')
        asoundrc = os.path.join(self.dir, "asoundrc")
        with open(asoundrc, "w") as f:
            f.write('pcm.kantova_file {\n  type file\n  slave.pcm "null"\n  file "%s"\n  format "raw"\n}\n'
                    % self.raw)
        self.socket = os.path.join(self.dir, "speechd.sock")
        env = dict(os.environ)
        env.update({
            "ALSA_CONFIG_PATH": "/usr/share/alsa/alsa.conf:" + asoundrc,
            "HOME": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "xdg"),
            "XDG_RUNTIME_DIR": self.dir,
        })
        self.env = env
        self.stderr = open(os.path.join(self.dir, "log", "stderr"), "w")
        self.process = subprocess.Popen(
            ["speech-dispatcher", "-s", "-t", "0", "-C", conf, "-m", mods, "-c", "unix_socket",
             "-S", self.socket, "-L", os.path.join(self.dir, "log"), "-P", os.path.join(self.dir, "pid")],
            env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("speech-dispatcher did not start; see " + self.dir)
            time.sleep(0.05)
        self.client_env = dict(os.environ, SPEECHD_ADDRESS="unix_socket:" + self.socket)

    def client(self, name="kantova-test"):
        return speechd.SSIPClient(name, address="unix_socket:" + self.socket, autospawn=False)

    def spd_say(self, *args, timeout=60):
        return subprocess.run(["spd-say", *args], env=self.client_env, capture_output=True, text=True,
                              timeout=timeout)

    def played_bytes(self):
        try:
            return os.path.getsize(self.raw)
        except FileNotFoundError:
            return 0

    def wait_played_settles(self, quiet=0.5, timeout=30):
        """Bytes played once the file stops growing."""
        deadline = time.monotonic() + timeout
        last, since = self.played_bytes(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.played_bytes()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def module_rss_kb(self, module="sd_kantova"):
        """Resident memory of the running module, and its peak, in KB."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/status" % pid) as f:
                    status = f.read()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if os.path.basename(cmd) == module and status_ppid(status) == self.process.pid:
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
                return rss, hwm
        return None

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def status_ppid(status):
    return int(re.search(r"PPid:\s+(\d+)", status).group(1))


class ModuleDriver:
    """An output module spoken to directly over its protocol, as the server does."""

    def __init__(self, program, config="/dev/null"):
        self.process = subprocess.Popen([program, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        bufsize=0)
        self.buffer = b""

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def line(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("module ended")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def message(self):
        """(code, lines, samples) of the next reply or event."""
        lines, samples = [], 0
        while True:
            line = self.line()
            code = int(line[:3])
            if code == 705 and line[4:10] == b"AUDIO\0":
                data = line[10:]
                samples += (len(data) - data.count(b"\x7d")) // 2
            lines.append(line[4:])
            if line[3:4] == b" ":
                return code, lines, samples

    def start(self, settings="language=zh\n"):
        self.send("INIT\n")
        code, _, _ = self.message()
        assert code == 299, code
        self.send("AUDIO\naudio_output_method=server\n.\n")
        self.message()
        self.message()
        self.send("SET\n" + settings + ".\n")
        self.message()
        self.message()

    def speak(self, data):
        self.send("SPEAK\n")
        self.message()
        self.send(data + "\n.\n")
        return self.message()[0]

    def samples_of(self, data):
        """All the audio of one message, in samples."""
        assert self.speak(data) == 200
        total = 0
        while True:
            code, _, samples = self.message()
            total += samples
            if code in (702, 703, 704):
                return total

    def close(self):
        try:
            self.send("QUIT\n")
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()
