"""A FIFO in place of a file the agent opens under its root: the sequence file and its temp, the next
outbox segment, the position, the delivery status and their temps, a settings file, the plug-in's log.
Anyone who may write one of those folders can leave one there, and a plain open of a FIFO blocks until a
writer comes. The agent must never block on one. Where it writes the file itself (the sequence file, the
next segment, the position) it refuses the FIFO with a line naming it and goes on: its envelopes are
delivered to a local receiver, it answers `status` and stops on SIGTERM within the usual time. A temp name,
the status files and the pid file beside the root's lock are only ever replaced by a rename (a leftover at the temp name is removed first), so
there the FIFO simply goes. A FIFO at the log is refused at start with a line naming it.

Windows has no FIFOs; its counterpart (reparse points, devices) is refused by the folder and file checks
tested elsewhere, so a Windows build skips this scenario."""

import os
import signal
import subprocess
import time

import fault_lib as fl

# (path below the root, what follows): "named" the agent runs and delivers, and names the path; "replaced"
# it runs and delivers; "no_url" it runs and names the settings file (so it has no url); "refused" it exits
# at once naming the path.
CASES = [
    ("var/data/seq_temp.log", "named"),
    ("var/data/seq_temp.log.tmp", "replaced"),
    ("var/outbox/segment-00000000000000000001.jsonl", "named"),
    ("var/outbox/position", "named"),
    ("var/outbox/position.tmp", "replaced"),
    ("var/outbox/delivery.json", "replaced"),
    ("var/outbox/delivery.json.tmp", "replaced"),
    ("etc/upload.conf", "no_url"),
    ("var/log/agent/host_state/host_state.log", "refused"),
    ("var/run/agent.lock", "replaced"),
]

FOLDERS = ["var", "var/data", "var/log", "var/log/agent", "var/log/agent/host_state", "var/outbox", "var/run"]


def run_case(build, rel, outcome, failures):
    root = fl.AgentRoot(build)
    receiver = fl.Receiver(root.dir)
    proc = None
    try:
        for folder in FOLDERS:
            os.makedirs(root.path(folder), mode=0o750, exist_ok=True)
            os.chmod(root.path(folder), 0o750 if folder != "var/run" else 0o700)
        if rel != "etc/upload.conf":
            with open(root.path("etc/upload.conf"), "w") as f:
                f.write("url = http://127.0.0.1:%d/ingest\n" % receiver.port)
        os.mkfifo(root.path(rel), 0o640)
        stderr = os.path.join(root.dir + ".stderr")
        with open(stderr, "wb") as err:
            proc = subprocess.Popen(root.agent + ["--root", root.dir, "--assets", root.fixtures],
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        started = time.monotonic()
        if outcome == "refused":
            try:
                code = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                code = None
            failures.check(code not in (None, 0), "%s: the agent did not exit non-zero at once (%s)" % (rel, code))
            failures.check(root.path(rel) in fl.read_text(stderr), "%s: stderr does not name the FIFO" % rel)
            fl.figure("fifo_%s_seconds" % rel.replace("/", "_"), "%.1f" % (time.monotonic() - started))
            return

        def answers():
            r = root.ctl("status", timeout=10)
            return r is not None and r.returncode == 0

        failures.check(fl.wait_until(answers, 60), "%s: the agent does not answer status" % rel)
        if outcome in ("named", "replaced"):
            failures.check(fl.wait_until(lambda: receiver.lines() >= 13, 90),
                           "%s: %d envelope(s) delivered, not the 13 of the start-up collection"
                           % (rel, receiver.lines()))
        fl.figure("fifo_%s_delivered" % rel.replace("/", "_"), receiver.lines())
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
            stopped = True
        except subprocess.TimeoutExpired:
            stopped = False
        failures.check(stopped, "%s: the agent did not stop on SIGTERM within 30 s" % rel)
        fl.figure("fifo_%s_seconds" % rel.replace("/", "_"), "%.1f" % (time.monotonic() - started))
        if outcome in ("named", "no_url"):
            said = fl.read_text(stderr) + fl.read_text(root.log)
            failures.check(root.path(rel) in said, "%s: neither the log nor stderr names the FIFO" % rel)
    finally:
        if proc is not None and proc.poll() is None:
            fl.kill_hard(proc)
        receiver.stop()
        try:
            os.unlink(root.dir + ".stderr")
        except OSError:
            pass
        root.remove()


def main():
    build = fl.build_dir()
    if os.path.exists(os.path.join(build, "bin", "host-state-agent.exe")):
        fl.skip("Windows has no FIFOs; reparse points and devices are refused by the folder and file checks")
    failures = fl.Failures()
    for rel, outcome in CASES:
        run_case(build, rel, outcome, failures)
    failures.finish()


if __name__ == "__main__":
    main()
