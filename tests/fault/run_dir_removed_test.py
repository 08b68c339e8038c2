"""var/run removed under a running agent: the agent holds its root, not a file in var/run, so a second
agent started on the same root afterwards (several times, with var/run gone and with it made again) is
refused and names the first. The first then goes on; once it is killed a third agent runs on the root,
and over every envelope of the three no seq_id repeats."""

import os
import shutil
import subprocess
import time

import fault_lib as fl

ATTEMPTS = 3


def wait_for_envelopes(root, more_than, seconds, proc):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        env = fl.Envelopes(root.outbox)
        if env.lines > more_than:
            return env
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    return fl.Envelopes(root.outbox)


def main():
    build = fl.build_dir()
    root = fl.AgentRoot(build)
    failures = fl.Failures()
    first = None
    third = None
    refused = 0
    try:
        first = root.start("--assets", root.native(root.fixtures), "--stop-after", "240")
        failures.check(root.wait_for_log("work_thread_func init suc.", 90, first), "first agent did not start")
        before = wait_for_envelopes(root, 0, 60, first)
        failures.check(before.lines > 0, "the first agent sent no envelope")

        for n in range(ATTEMPTS):
            shutil.rmtree(root.path("var/run"), ignore_errors=True)
            if n == ATTEMPTS - 1:
                os.mkdir(root.path("var/run"), 0o700)  # made again, empty
            second = subprocess.run(root.agent + ["--root", root.native(root.dir), "--assets",
                                                  root.native(root.fixtures), "--stop-after", "20"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            err = second.stderr.decode("utf-8", "replace")
            ok = second.returncode != 0 and "another agent runs on this root (pid " in err
            refused += 1 if ok else 0
            failures.check(ok, "attempt %d: a second agent was not refused (exit %d): %r"
                           % (n + 1, second.returncode, err[-300:]))
        failures.check(first.poll() is None, "the first agent ended while the second was tried")
        fl.kill_hard(first)
        first = None
        after_first = fl.Envelopes(root.outbox)

        third = root.start("--assets", root.native(root.fixtures), "--stop-after", "240")
        failures.check(root.wait_for_log("work_thread_func init suc.", 90, third), "third agent did not start")
        env = wait_for_envelopes(root, after_first.lines, 60, third)
        fl.kill_hard(third)
        third = None
        env = fl.Envelopes(root.outbox)
        dup = env.duplicates()
        fl.figure("second_agents_refused", "%d/%d" % (refused, ATTEMPTS))
        fl.figure("envelopes_first_agent", after_first.lines)
        fl.figure("envelopes_third_agent", env.lines - after_first.lines)
        fl.figure("duplicate_seq_ids", dup)
        failures.check(env.lines > after_first.lines, "the third agent sent no envelope")
        failures.check(not env.bad, "outbox lines that are not strict JSON: %s" % env.bad[:3])
        failures.check(dup == 0, "%d duplicate seq_id(s)" % dup)
    finally:
        for p in (first, third):
            if p is not None:
                fl.kill_hard(p)
        if failures.count:
            print("agent root kept in " + root.dir)
        else:
            root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
