"""Folder links under the agent root. A link to a folder that others may change (here: below /tmp, which
anyone may write) is refused: the agent does not start, names the folder and what it is, and nothing is
written through the link. A link put in place of var/data while the agent runs is refused at the stop's save
of the sequence number, and the log says so. A link an administrator makes to another disk (the link and
every folder of its target belong to root or the agent's user, none writable by others) is followed:
var/data and var/outbox on the other disk, numbering goes on across restarts.

Under Wine the links are Unix symbolic links made from outside, which Wine shows the Windows agent as
reparse points, with owners and DACLs made from the Unix owners and modes."""

import os
import shutil
import subprocess
import tempfile
import time

import fault_lib as fl

FOLDERS = ["var", "var/data", "var/log", "var/log/agent/host_state", "var/run", "var/outbox"]


def remove(path):
    if os.path.islink(path):
        os.unlink(path)
    else:
        shutil.rmtree(path, ignore_errors=True)


def main():
    build = fl.build_dir()
    root = fl.AgentRoot(build)
    failures = fl.Failures()
    outside = root.dir + ".outside"
    refused = 0
    try:
        for rel in FOLDERS:
            remove(root.path("var"))
            shutil.rmtree(outside, ignore_errors=True)
            os.makedirs(outside)
            os.makedirs(os.path.dirname(root.path(rel)), exist_ok=True)
            os.symlink(outside, root.path(rel))
            p = subprocess.run(root.agent + ["--root", root.native(root.dir), "--assets", root.native(root.fixtures),
                                             "--stop-after", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            err = "\n".join(l for l in p.stderr.decode("utf-8", "replace").splitlines()
                            if not l.startswith("wine: "))  # Wine's own notes on a first start
            if root.windows:
                # Wine shows /tmp, which anyone may write, with Everyone's write entry.
                want = "%s is a link to %s: refused, Z:\\tmp lets S-1-1-0" % (root.native(root.path(rel)),
                                                                           root.native(outside))
            else:
                want = "%s is a link to %s: refused, /tmp may be written by others" % (root.path(rel), outside)
            ok = failures.check(p.returncode != 0, "%s a link: the agent exited 0" % rel)
            ok &= failures.check(want in err, "%s a link: expected '%s', got: %s" % (rel, want, err.strip()))
            ok &= failures.check(len(err.strip().splitlines()) == 1, "%s a link: not one line: %s" % (rel, err))
            ok &= failures.check(os.listdir(outside) == [], "%s a link: written through it: %s"
                                 % (rel, os.listdir(outside)))
            refused += 1 if ok else 0

        # Swapped while running: the save at the stop is refused and logged, nothing lands outside.
        remove(root.path("var"))
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(outside)
        # The stop's save: SIGTERM here; under Wine, where no signal reaches the Windows program's stop
        # handling, the agent's own --stop-after.
        proc = root.start("--assets", root.native(root.fixtures), *(["--stop-after", "15"] if root.windows else []))
        failures.check(root.wait_for_log("work_thread_func init suc.", 60, proc), "agent did not start")
        os.rename(root.path("var/data"), root.path("var/data.real"))
        os.symlink(outside, root.path("var/data"))
        if not root.windows:
            proc.terminate()
        proc.wait(timeout=60)
        log = fl.read_text(root.log)
        if root.windows:
            want = "folder refused: %s is a link to %s: refused" % (root.native(root.path("var/data")),
                                                                    root.native(outside))
        else:
            want = "folder refused: %s is a link to %s: refused" % (root.path("var/data"), outside)
        swapped_ok = failures.check(want in log, "swapped var/data: no line '%s' in the log" % want)
        swapped_ok &= failures.check(os.listdir(outside) == [], "swapped var/data: written through the link: %s"
                                     % os.listdir(outside))
        fl.figure("folder_links_refused", "%d/%d" % (refused, len(FOLDERS)))
        fl.figure("swapped_link_refused", 1 if swapped_ok else 0)
        trusted_links(build, failures)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
        root.remove()
    failures.finish()


def trusted_chain(path):
    """Every folder from / down to path belongs to root or this user and no one else may write it."""
    while True:
        st = os.stat(path)
        if st.st_uid not in (0, os.geteuid()) or st.st_mode & 0o022:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def trusted_links(build, failures):
    """var/data and var/outbox as links to folders on "another disk" (a folder of the build tree, whose
    folders only root or this user may write): the agent runs, keeps its number and its envelopes there, and
    the numbers go on from one run to the next."""
    disk = tempfile.mkdtemp(prefix="nox_fault.disk.", dir=os.path.abspath(build))
    os.chmod(disk, 0o755)
    root = fl.AgentRoot(build)
    try:
        if not trusted_chain(disk):
            print("SKIP (trusted links): %s or a folder above it may be written by others" % disk, flush=True)
            return
        os.makedirs(root.path("var"), exist_ok=True)
        os.chmod(root.path("var"), 0o750)
        for rel in ("var/data", "var/outbox"):
            target = os.path.join(disk, os.path.basename(rel))
            os.makedirs(target, mode=0o750)
            os.symlink(target, root.path(rel))
        last = 0
        runs_ok = 0
        for run in range(2):
            # Stopped by SIGTERM; under Wine, where no signal reaches the Windows program, by --stop-after.
            proc = root.start("--assets", root.native(root.fixtures), *(["--stop-after", "8"] if root.windows else []),
                              stderr=subprocess.PIPE)
            started = root.wait_for_log("work_thread_func init suc.", 60, proc)
            deadline = time.monotonic() + 60
            ids = []
            while started and time.monotonic() < deadline:
                ids = fl.Envelopes(os.path.join(disk, "outbox")).seq_ids
                if len(ids) > last:
                    break
                time.sleep(0.1)
            if not root.windows:
                proc.terminate()
            err = proc.communicate(timeout=60)[1].decode("utf-8", "replace")
            err = "\n".join(l for l in err.splitlines() if not l.startswith("wine: "))
            new = ids[last:]
            ok = failures.check(started and proc.returncode == 0,
                                "trusted links, run %d: agent failed (%s): %s" % (run, proc.returncode, err.strip()))
            ok &= failures.check(len(new) > 0, "trusted links, run %d: no envelope on the other disk" % run)
            ok &= failures.check(all(b > a for a, b in zip(ids, ids[1:])),
                                 "trusted links, run %d: seq_ids not increasing: %s" % (run, ids))
            stored = fl.stored_seq(os.path.join(disk, "data", "seq_temp.log"))
            ok &= failures.check(stored is not None and ids and stored > ids[-1],
                                 "trusted links, run %d: stored %s, sent up to %s" % (run, stored, ids[-1:]))
            runs_ok += 1 if ok else 0
            last = len(ids)
        failures.check(os.path.islink(root.path("var/data")) and os.path.islink(root.path("var/outbox")),
                       "trusted links: a link was replaced")
        fl.figure("trusted_links_runs_ok", "%d/2" % runs_ok)
    finally:
        root.remove()
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
