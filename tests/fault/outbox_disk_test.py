"""The upload plug-in's outbox on a disk that refuses writes: ROOT/var/outbox is a 256 KiB tmpfs made by the
test (full) or a read-only bind mount of itself (needs root and mount; skipped with the reason where it
cannot be mounted). upload_driver, a host of the upload plug-in alone, hands over far more envelopes than
the disk holds while the receiver (tests/upload/receiver.py on 127.0.0.1) refuses them or the disk is
read-only; then the receiver takes them again, or the disk is made writable. The same process, never
restarted, must deliver every envelope that `_upload2mgr` answered 0 for; what memory_hold_max_bytes
cannot hold is refused, counted and logged. Figures per case: envelopes sent, accepted, held in memory,
dropped, delivered, lost, repeats. Last, a clean stop while the outbox is still read-only: the LOG_ERR line
counts what is held and lost with the process.

Under Wine, the Windows driver writes through drive Z: into a tmpfs that holds the whole agent root (Wine
shows a mount point below the root as a reparse point, which the outbox refuses): a filler leaves the
outbox as much room as the small disk would. The read-only case is left out there: Wine answers a write on
a read-only file system with "access denied", not as a write-protected volume."""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import fault_lib as fl

HERE = os.path.dirname(os.path.abspath(__file__))
RECEIVER = os.path.join(HERE, "..", "upload", "receiver.py")

# label, how the disk refuses, envelopes handed over, extra upload.conf lines
CASES = [
    ("full disk, one segment, receiver down then up", "full", 1000, ""),
    ("full disk, small segments, receiver down then up", "full", 1000, "segment_max_bytes = 16K\n"),
    ("full disk, memory bound reached", "full", 1000, "memory_hold_max_bytes = 128K\n"),
    ("read-only outbox, then writable", "ro", 600, ""),
]
DISK = "256k"


def envelope_seq(line):
    return int(json.loads(line)["seq_id"])


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def stored_lines(outbox):
    n = 0
    for name in os.listdir(outbox):
        if name.endswith(".jsonl"):
            n += fl.read_bytes(os.path.join(outbox, name)).count(b"\n")
    return n


def wait_for(pred, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class Receiver:
    def __init__(self, work, mode):
        self.mode_file = os.path.join(work, "mode")
        self.record = os.path.join(work, "got")
        self.set_mode(mode)
        port_file = os.path.join(work, "port")
        self.proc = subprocess.Popen([sys.executable, RECEIVER, "--port-file", port_file, "--record",
                                      self.record, "--mode-file", self.mode_file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(port_file), 10):
            raise RuntimeError("the receiver did not start")
        with open(port_file) as f:
            self.port = int(f.read())

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)

    def seqs(self):
        return [envelope_seq(l) for l in fl.read_bytes(self.record).split(b"\n") if l]

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


def one_case(build, windows, label, refusal, count, conf, failures):
    print("--- " + label, flush=True)
    mounted = None
    if windows:
        mounted = tempfile.mkdtemp(prefix="nox_fault_outbox.")
        m = run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", mounted])
        if m.returncode != 0:
            os.rmdir(mounted)
            return "cannot mount a tmpfs here: %s" % m.stdout.decode("utf-8", "replace").strip()
    root = fl.AgentRoot(build, inside=mounted)
    outbox = root.outbox
    os.makedirs(outbox)
    work = tempfile.mkdtemp(prefix="nox_fault_outbox_work.")
    target = None
    driver = None
    receiver = None
    try:
        if windows:
            # The whole root is on the tmpfs: what the agent does not need goes, and a filler leaves the
            # outbox about as much room as the small disk would.
            shutil.rmtree(root.path("share"), ignore_errors=True)
            st = os.statvfs(mounted)
            left = max(0, st.f_bavail * st.f_frsize - 256 * 1024)
            with open(os.path.join(mounted, "filler"), "wb") as f:
                while left > 0:
                    left -= f.write(b"\0" * min(left, 1 << 20))
        elif refusal == "full":
            target = outbox
            m = run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0750" % DISK, "tmpfs", outbox])
        else:
            target = outbox
            m = run(["mount", "--bind", outbox, outbox])
            if m.returncode == 0:
                m = run(["mount", "-o", "remount,bind,ro", outbox])
        if target is not None and m.returncode != 0:
            return "cannot mount here: %s" % m.stdout.decode("utf-8", "replace").strip()

        receiver = Receiver(work, "503" if refusal == "full" else "200")
        os.makedirs(root.path("etc"), exist_ok=True)
        with open(root.path("etc/upload.conf"), "w") as f:
            f.write("url = http://127.0.0.1:%d/ingest\nbatch_max_envelopes = 100\n%s" % (receiver.port, conf))
        exe = os.path.join(build, "tests", "upload_driver" + (".exe" if windows else ""))
        out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            driver = subprocess.Popen((["wine"] if windows else []) +
                                      [exe, root.native(root.dir), "1", str(count), "--drain", "150"],
                                      stdout=out, stderr=err, start_new_session=True)
        handed = wait_for(lambda: b"handed over" in fl.read_bytes(err_path), 60)
        failures.check(handed, "%s: the driver did not hand everything over" % label)
        accepted = [int(l) for l in fl.read_bytes(out_path).split() if l.isdigit()]
        on_disk = stored_lines(outbox)
        held = len(accepted) - on_disk
        st = os.statvfs(outbox)
        shown = root.ctl("delivery", timeout=60)
        shown_text = (shown.stdout + shown.stderr).decode("utf-8", "replace") if shown is not None else ""
        fl.figure("case", label)
        fl.figure("envelopes_sent", count)
        fl.figure("envelopes_accepted", len(accepted))
        fl.figure("envelopes_on_disk_while_refused", on_disk)
        fl.figure("envelopes_held_in_memory", held)
        fl.figure("outbox_free_bytes_while_refused", st.f_bavail * st.f_frsize)
        word = "full" if refusal == "full" else "read-only"
        failures.check(held > 0, "%s: nothing was held in memory (the disk did not refuse?)" % label)
        failures.check("disk is " + word in shown_text,
                       "%s: host-state-ctl delivery does not say the disk is %s: %r" % (label, word, shown_text[-400:]))
        # Under Wine the log shares the full disk with the outbox: its lines are checked on Linux only.
        log = fl.read_text(root.log)
        cause = "no space left on the disk" if refusal == "full" else "read-only"
        failures.check(windows or (re.search(r"LOG_ERR .*envelopes are held in memory", log) and cause in log),
                       "%s: no LOG_ERR line saying envelopes are held, naming '%s'" % (label, cause))

        # The disk or the receiver is back: the same process delivers everything.
        if refusal == "full":
            receiver.set_mode("200")
        elif target is not None:
            m = run(["mount", "-o", "remount,bind,rw", target])
            failures.check(m.returncode == 0, "%s: cannot make the outbox writable again" % label)
        try:
            rc = driver.wait(timeout=170)
        except subprocess.TimeoutExpired:
            rc = None
        failures.check(rc == 0, "%s: the driver did not drain the outbox (exit %s): %s" %
                       (label, rc, fl.read_text(err_path)[-300:]))
        got = collections.Counter(receiver.seqs())
        lost = [i for i in accepted if got[i] == 0]
        dropped = count - len(accepted)
        repeats = sum(n - 1 for n in got.values() if n > 1)
        fl.figure("envelopes_dropped", dropped)
        fl.figure("envelopes_delivered", len([i for i in accepted if got[i] > 0]))
        fl.figure("envelopes_lost", len(lost))
        fl.figure("envelopes_repeated", repeats)
        failures.check(not lost, "%s: %d accepted envelopes never arrived, e.g. %s" % (label, len(lost), lost[:5]))
        order = [i for i in receiver.seqs()]
        firsts = []
        seen = set()
        for i in order:
            if i not in seen:
                firsts.append(i)
                seen.add(i)
        failures.check(firsts == sorted(firsts), "%s: envelopes arrived out of order" % label)
        status = json.loads(fl.read_bytes(os.path.join(outbox, "delivery.json")) or b"{}")
        failures.check(status.get("held_envelopes") == 0, "%s: still held after the drain: %s" %
                       (label, status.get("held_envelopes")))
        failures.check(status.get("hold_dropped_envelopes") == dropped,
                       "%s: delivery.json counts %s dropped, the driver saw %d refused" %
                       (label, status.get("hold_dropped_envelopes"), dropped))
        if "memory_hold_max_bytes" in conf:
            failures.check(dropped > 0, "%s: the bound dropped nothing" % label)
            log = fl.read_text(root.log)
            failures.check(windows or re.search(r"LOG_ERR .*reach memory_hold_max_bytes", log),
                           "%s: no LOG_ERR line for the dropped envelopes" % label)
            shown = root.ctl("delivery", timeout=60)
            failures.check(shown is not None and ("dropped: %d envelopes" % dropped).encode() in shown.stdout,
                           "%s: host-state-ctl delivery does not show the %d dropped envelopes" % (label, dropped))
        else:
            failures.check(dropped == 0, "%s: %d envelopes refused within the bound" % (label, dropped))
        failures.check(os.path.getsize(os.path.join(outbox, "position")) == 128, "%s: the position is not a record" % label)
    finally:
        if driver is not None and driver.poll() is None:
            fl.kill_hard(driver)
        if receiver is not None:
            receiver.stop()
        if target is not None:
            run(["umount", "-l", target])
        root.remove()
        shutil.rmtree(work, ignore_errors=True)
        if mounted:
            run(["umount", "-l", mounted])
            os.rmdir(mounted)
    return None


def stop_while_refused(build, failures):
    """A clean stop while the outbox is still read-only: what is held cannot be written, and the LOG_ERR
    line says how many envelopes are lost with it."""
    label = "clean stop while the outbox is read-only"
    print("--- " + label, flush=True)
    root = fl.AgentRoot(build)
    outbox = root.outbox
    os.makedirs(outbox)
    mounted = False
    try:
        m = run(["mount", "--bind", outbox, outbox])
        mounted = m.returncode == 0
        if mounted:
            m = run(["mount", "-o", "remount,bind,ro", outbox])
        if m.returncode != 0:
            failures.check(False, "%s: cannot mount here: %s" % (label, m.stdout.decode("utf-8", "replace")))
            return
        exe = os.path.join(build, "tests", "upload_driver")
        try:
            r = subprocess.run([exe, root.dir, "1", "50", "--drain", "1", "--quiet"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            rc = r.returncode
        except subprocess.TimeoutExpired:
            rc = None
        failures.check(rc == 3, "%s: the driver did not time out its drain (exit %s)" % (label, rc))
        log = fl.read_text(root.log)
        said = re.search(r"LOG_ERR .*delivery stops with (\d+) envelopes held in memory .*read-only", log)
        fl.figure("envelopes_lost_at_a_stop_on_a_read_only_disk", said.group(1) if said else None)
        failures.check(said is not None and said.group(1) == "50",
                       "%s: no LOG_ERR line counting the 50 envelopes lost at the stop" % label)
    finally:
        if mounted:
            run(["umount", "-l", outbox])
        root.remove()


def main():
    build = fl.build_dir()
    if os.geteuid() != 0:
        fl.skip("mounting a small file system needs root")
    windows = os.path.exists(os.path.join(build, "bin", "host-state-agent.exe"))
    failures = fl.Failures()
    ran = 0
    for label, refusal, count, conf in CASES:
        if windows and refusal == "ro":
            # Wine answers a write on a read-only file system with "access denied", as Windows answers a
            # folder the agent may not write; only a write-protected volume says so. The unit tests cover it.
            print("--- %s: left out under Wine (a read-only file system reads as access denied there)" % label)
            continue
        why = one_case(build, windows, label, refusal, count, conf, failures)
        if why is not None:
            if ran == 0:
                fl.skip(why)
            failures.check(False, "%s: %s" % (label, why))
        ran += 1
    if not windows:
        stop_while_refused(build, failures)
    failures.finish()


if __name__ == "__main__":
    main()
