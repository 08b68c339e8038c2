"""What the fault tests share: a temporary agent root installed from the build tree, the agent host and
the control tool run in it (under Wine for a Windows build), and strict readers of what a user would
look at: the envelopes in the outbox, the sequence number file and the log.

Every scenario prints its figures as "FIGURE name value" lines and exits 0 (passed), 1 (failed) or 77
(skipped, with the reason on the line before)."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "upload", "receiver.py")

# An empty environment (env -i) has no PATH: the programs run here (cmake, mount, wine) and cmake's own
# search for its files need one.
os.environ.setdefault("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, ok, what):
        if not ok:
            print("FAIL: " + what, flush=True)
            self.count += 1
        return ok

    def finish(self):
        if self.count:
            print("%d check(s) failed" % self.count, flush=True)
            sys.exit(1)
        print("all checks passed", flush=True)
        sys.exit(0)


def figure(name, value):
    print("FIGURE %s %s" % (name, value), flush=True)


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


class AgentRoot:
    """A fresh agent root; removed at the end unless keep() was called."""

    def __init__(self, build, inside=None):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="nox_fault.", dir=inside)
        subprocess.run(["cmake", "--install", build, "--prefix", self.dir], check=True,
                       stdout=subprocess.DEVNULL)
        self.windows = os.path.exists(self.path("bin/host-state-agent.exe"))
        ext = ".exe" if self.windows else ""
        wine = ["wine"] if self.windows else []
        self.agent = wine + [self.path("bin/host-state-agent" + ext)]
        self.ctl_cmd = wine + [self.path("bin/host-state-ctl" + ext)]
        self.fixtures = self.path("share/host_state/fixtures")
        self.log = self.path("var/log/agent/host_state/host_state.log")
        self.seq_file = self.path("var/data/seq_temp.log")
        self.outbox = self.path("var/outbox")

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def native(self, path):
        """A path as the agent's programs take it (Z:\\... under Wine)."""
        if not self.windows:
            return path
        return "Z:" + path.replace("/", "\\")

    def start(self, *args, stderr=None):
        return subprocess.Popen(self.agent + ["--root", self.native(self.dir)] + list(args),
                                stdout=subprocess.DEVNULL, stderr=stderr or subprocess.DEVNULL,
                                start_new_session=True)

    def ctl(self, *args, timeout=30):
        try:
            return subprocess.run(self.ctl_cmd + ["--root", self.native(self.dir)] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_for_log(self, text, seconds=60, proc=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in read_text(self.log):
                return True
            if proc is not None and proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def read_text(path):
    return read_bytes(path).decode("utf-8", "replace")


def _no_constants(name):
    raise ValueError("not JSON: " + name)


def strict_json(text_bytes):
    """The value of one JSON text that must be UTF-8 and standard JSON (no NaN or Infinity); raises."""
    return json.loads(text_bytes.decode("utf-8"), parse_constant=_no_constants)


def outbox_files(outbox):
    out = []
    for top, _, files in os.walk(outbox):
        for name in sorted(files):
            if ".jsonl" in name:
                out.append(os.path.join(top, name))
    return sorted(out)


class Envelopes:
    """Every line of every outbox file: whole lines, partial ones, those that are not strict JSON, and the
    seq_ids of the good ones."""

    def __init__(self, outbox):
        self.lines = 0
        self.partial = 0
        self.bad = []
        self.seq_ids = []
        self.messages = []
        for path in outbox_files(outbox):
            data = read_bytes(path)
            if data and not data.endswith(b"\n"):
                self.partial += 1
                data = data[: data.rfind(b"\n") + 1]
            for line in data.split(b"\n")[:-1]:
                self.lines += 1
                try:
                    env = strict_json(line)
                    message = env["message"]
                    if not isinstance(message, str):
                        raise ValueError("message is not text")
                    self.messages.append(strict_json(message.encode("utf-8")))
                    self.seq_ids.append(int(env["seq_id"]))
                except (ValueError, KeyError, TypeError) as e:
                    self.bad.append("%s: %s: %r" % (os.path.basename(path), e, line[:120]))

    def duplicates(self):
        seen = set()
        dup = 0
        for s in self.seq_ids:
            if s in seen:
                dup += 1
            seen.add(s)
        return dup


def stored_seq(seq_file):
    """The number the sequence file holds as the plug-in loads it (decimal digits), or None."""
    m = re.match(rb"\s*([0-9]+)", read_bytes(seq_file))
    if not m:
        return None
    value = int(m.group(1))
    return value if 0 < value < 2 ** 64 - 1 else None


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z LOG_[A-Z0-9]+ \S+:\d+ ")


def log_partial_lines(path):
    """Lines of the log that are not whole: cut short at the end, or not starting with a stamp."""
    data = read_bytes(path)
    bad = 0
    if data and not data.endswith(b"\n"):
        bad += 1
        data = data[: data.rfind(b"\n") + 1]
    for line in data.split(b"\n")[:-1]:
        if not LOG_LINE.match(line.decode("utf-8", "replace")):
            bad += 1
    return bad


def kill_hard(proc):
    """SIGKILL to the process and its group (Wine's helpers too), then reaped."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass


def build_dir():
    if len(sys.argv) < 2:
        print("usage: %s BUILD_DIR" % sys.argv[0])
        sys.exit(2)
    return sys.argv[1]


def rng():
    # The same timings every run (on a given machine), so the figures come from the same test.
    return random.Random(int(os.environ.get("NOX_FAULT_SEED", "12")))


class Receiver:
    """tests/upload/receiver.py on 127.0.0.1, recording what it takes; `mode` is written to its mode file
    (see set_mode) before it starts."""

    def __init__(self, where, mode="200"):
        self.port_file = os.path.join(where, "receiver.port")
        self.got = os.path.join(where, "receiver.got")
        self.mode_file = os.path.join(where, "receiver.mode")
        self.requests = os.path.join(where, "receiver.requests")
        self.set_mode(mode)
        self.proc = subprocess.Popen([sys.executable, RECEIVER, "--port-file", self.port_file, "--record", self.got,
                                      "--mode-file", self.mode_file, "--requests", self.requests],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            try:
                with open(self.port_file) as f:
                    text = f.read().strip()
                self.port = int(text) if text else None
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise RuntimeError("the receiver did not start")

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode + "\n")

    def lines(self):
        return len([l for l in read_bytes(self.got).split(b"\n") if l.strip()])

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


def wait_until(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return what()
