"""A full disk: ROOT/var is a small tmpfs (needs root and mount; skipped with the reason where it cannot
be mounted). The agent runs there; a filler file takes the rest of the space; commands then make envelopes
and log lines that no longer fit. What is written must be whole or absent: every log line whole, every
outbox line strict JSON, the sequence file loadable; the envelopes the disk refuses are held in memory by
the upload plug-in (none is a failed upload). Once space is back they land whole, in order, before the next
one: no seq_id is missing; the log holds one line counting the lines it lost.

Under Wine too: the Windows agent writes to a tmpfs through Wine's drive Z:; there the tmpfs holds the
whole agent root, since Wine shows a mount point below the root as a reparse point, which is refused."""

import os
import re
import subprocess
import tempfile
import time

import fault_lib as fl

SIZE = "4m"
DROPPED = re.compile(r"^\S+ LOG_ERR log\.cpp:\d+ (\d+) log lines? dropped \(", re.M)


def fill(path):
    """Writes until the file system refuses; returns the bytes written."""
    total = 0
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                n = f.write(chunk)
            except OSError:
                break
            if not n:
                break
            total += n
    # Whatever is left below a page is taken too.
    with open(path + ".small", "wb", buffering=0) as f:
        try:
            while f.write(b"\0" * 512):
                total += 512
        except OSError:
            pass
    return total


def uploads(root, counter="upload_failed_times"):
    r = root.ctl("run-status", timeout=30)
    if r is None or r.returncode != 0:
        return None
    return sum(int(n) for n in re.findall(counter.encode() + rb": (\d+)", r.stdout))


def failed_uploads(root):
    return uploads(root)


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    if os.geteuid() != 0:
        fl.skip("mounting a small file system needs root")
    # Wine shows a folder that is a mount point as a reparse point, which the agent refuses below its root:
    # there the small file system is the whole agent root instead of ROOT/var.
    windows = os.path.exists(os.path.join(build, "bin", "host-state-agent.exe"))
    if windows:
        mounted = tempfile.mkdtemp(prefix="nox_fault_root.")
        size = "64m"
    else:
        mounted = None
        size = SIZE
    target = mounted
    if not windows:
        root = fl.AgentRoot(build)
        target = root.path("var")
        os.makedirs(target)
    m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", target],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if m.returncode != 0:
        if windows:
            os.rmdir(mounted)
        else:
            root.remove()
        fl.skip("cannot mount a tmpfs here: %s" % m.stdout.decode("utf-8", "replace").strip())
    if windows:
        root = fl.AgentRoot(build, inside=mounted)
    var = root.path("var")
    os.makedirs(var, exist_ok=True)
    proc = None
    try:
        proc = root.start("--assets", root.native(root.fixtures), "--stop-after", "120")
        failures.check(root.wait_for_log("work_thread_func init suc.", 60, proc), "agent did not start")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len({m.get("event_id") for m in fl.Envelopes(root.outbox).messages}) < 11:
            time.sleep(0.1)
        before = fl.Envelopes(root.outbox)
        failed_before = failed_uploads(root)
        handed_before = uploads(root, "upload_times")

        filled = fill(os.path.join(var, "filler"))
        fl.figure("filler_bytes", filled)
        answered = 0
        for _ in range(3):
            # --wait 0: the tool would otherwise follow the log for lines that the full disk keeps out of it.
            for cmd in (["cmd", "2001", "3"], ["cmd", "2001", "5"], ["cmd", "17"], ["cmd", "2001", "1"]):
                r = root.ctl("--wait", "0", *cmd, timeout=30)
                answered += 1 if r is not None and r.returncode == 0 else 0
        full = fl.Envelopes(root.outbox)
        failed_full = failed_uploads(root)
        handed_full = uploads(root, "upload_times")
        log_bad = fl.log_partial_lines(root.log)
        fl.figure("commands_answered_on_full_disk", "%d/12" % answered)
        fl.figure("envelopes_before_full", before.lines)
        fl.figure("envelopes_on_full_disk", full.lines - before.lines)
        fl.figure("failed_uploads_on_full_disk",
                  None if failed_full is None or failed_before is None else failed_full - failed_before)
        fl.figure("partial_outbox_lines", full.partial)
        fl.figure("partial_log_lines", log_bad)
        failures.check(full.partial == 0, "%d partial outbox line(s)" % full.partial)
        failures.check(not full.bad, "outbox lines that are not strict JSON: %s" % full.bad[:3])
        failures.check(log_bad == 0, "%d partial log line(s)" % log_bad)
        failures.check(failed_full is not None and failed_before is not None and failed_full == failed_before,
                       "envelopes refused on the full disk, not held in memory (failed uploads %s -> %s)" %
                       (failed_before, failed_full))

        # Space again: the next envelope lands whole.
        os.unlink(os.path.join(var, "filler"))
        os.unlink(os.path.join(var, "filler.small"))
        r = root.ctl("cmd", "2001", "5", timeout=30)
        after = fl.Envelopes(root.outbox)
        fl.figure("envelopes_after_space_returns", after.lines - full.lines)
        failures.check(r is not None and r.returncode == 0, "command after space returned: not answered")
        failures.check(after.lines > full.lines, "no envelope once space returned")
        failures.check(after.partial == 0 and not after.bad, "partial or bad lines after space returned")
        handed_after = uploads(root, "upload_times")
        handed = None if None in (handed_before, handed_full, handed_after) else handed_after - handed_before
        fl.figure("envelopes_handed_over_since_full", handed)
        failures.check(handed is not None and after.lines - before.lines == handed,
                       "%s envelopes handed over since the disk filled, %d in the outbox once space returned" %
                       (handed, after.lines - before.lines))
        failures.check(after.seq_ids == sorted(after.seq_ids), "envelopes stored out of order")
        failures.check(fl.log_partial_lines(root.log) == 0, "partial log lines after space returned")
        # The lines the full disk kept out are counted, and the count is the first line in once there is room.
        counts = [int(n) for n in DROPPED.findall(fl.read_text(root.log))]
        fl.figure("log_lines_dropped", sum(counts))
        failures.check(len(counts) == 1 and counts[0] > 0,
                       "the log has %d line(s) counting dropped lines (%s), not one" % (len(counts), counts))
        stored = fl.stored_seq(root.seq_file)
        failures.check(stored is not None or not os.path.exists(root.seq_file),
                       "the sequence file does not load: %r" % fl.read_bytes(root.seq_file))
    finally:
        if proc is not None:
            fl.kill_hard(proc)
        root.remove()
        subprocess.run(["umount", "-l", target])
        if mounted:
            os.rmdir(mounted)
    failures.finish()


if __name__ == "__main__":
    main()
