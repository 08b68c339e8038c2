"""Folder links under the agent root: with a folder of ROOT/var made a link to a folder outside the root,
the agent refuses to start and names the folder and what it is, and nothing is written through the link.
A link put in place of var/data while the agent runs is refused at the stop's save of the sequence number,
and the log says so.

Under Wine the links are Unix symbolic links made from outside, which Wine shows the Windows agent as
reparse points."""

import os
import shutil
import subprocess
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
                want = "%s is a link or junction, not a folder" % root.native(root.path(rel))
            else:
                want = "%s is a link to %s, not a folder" % (root.path(rel), outside)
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
            want = "folder refused: %s is a link or junction" % root.native(root.path("var/data"))
        else:
            want = "folder refused: %s is a link to %s" % (root.path("var/data"), outside)
        swapped_ok = failures.check(want in log, "swapped var/data: no line '%s' in the log" % want)
        swapped_ok &= failures.check(os.listdir(outside) == [], "swapped var/data: written through the link: %s"
                                     % os.listdir(outside))
        fl.figure("folder_links_refused", "%d/%d" % (refused, len(FOLDERS)))
        fl.figure("swapped_link_refused", 1 if swapped_ok else 0)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
        root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
