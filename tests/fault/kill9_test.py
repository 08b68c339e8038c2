"""kill -9 loop: the installed agent is started, commands fire at it through host-state-ctl, and it is
killed with SIGKILL at a moment of the loop's choosing, round after round on one agent root. After each
kill the sequence number file must load and hold a number above every seq_id already sent; over all the
rounds no seq_id may repeat and no outbox line may be anything but strict JSON. The one partial line allowed is
a segment's torn tail: a kill that lands inside the append's write leaves part of that line (the kernel stops
a write between pages for a fatal signal), its append was never answered, and each start writes a segment
of its own, so nothing is ever appended after it (the sender puts it aside as torn).

Rounds: 100 (10 under Wine, where each start costs more); NOX_FAULT_ROUNDS=N for more."""

import os
import subprocess
import time

import fault_lib as fl

COMMANDS = [["cmd", "2001", "5"], ["status"], ["cmd", "2001", "3"], ["cmd", "2001", "1"], ["run-status"]]


def main():
    build = fl.build_dir()
    root = fl.AgentRoot(build)
    failures = fl.Failures()
    rounds = int(os.environ.get("NOX_FAULT_ROUNDS", "10" if root.windows else "100"))
    r = fl.rng()
    seq_bad_rounds = 0
    started = time.monotonic()
    try:
        for n in range(rounds):
            proc = root.start("--assets", root.native(root.fixtures))
            t0 = time.monotonic()
            kill_at = r.uniform(0.05, 0.4) * (10 if root.windows else 1)
            fire_at = sorted(r.uniform(0, kill_at) for _ in range(3))
            ctls = []
            for at in fire_at:
                delay = t0 + at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                ctls.append(subprocess.Popen(root.ctl_cmd + ["--root", root.native(root.dir), "--timeout", "5"]
                                             + r.choice(COMMANDS),
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            delay = t0 + kill_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            fl.kill_hard(proc)
            for c in ctls:
                try:
                    c.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()

            env = fl.Envelopes(root.outbox)
            stored = fl.stored_seq(root.seq_file)
            sent = max(env.seq_ids) if env.seq_ids else 0
            if sent > 0 and (stored is None or stored <= sent):
                seq_bad_rounds += 1
                failures.check(False, "round %d: the sequence file holds %s, not above the %d sent"
                               % (n + 1, stored, sent))
        elapsed = time.monotonic() - started

        env = fl.Envelopes(root.outbox)
        stored = fl.stored_seq(root.seq_file)
        dup = env.duplicates()
        fl.figure("rounds", rounds)
        fl.figure("seconds", "%.1f" % elapsed)
        fl.figure("envelopes", env.lines)
        fl.figure("distinct_seq_ids", len(set(env.seq_ids)))
        fl.figure("duplicate_seq_ids", dup)
        fl.figure("torn_segment_tails", env.partial)
        fl.figure("not_strict_json", len(env.bad))
        fl.figure("max_seq_sent", max(env.seq_ids) if env.seq_ids else 0)
        fl.figure("seq_stored", stored)
        fl.figure("rounds_seq_file_not_above_sent", seq_bad_rounds)
        failures.check(env.lines > 0, "no envelope reached the outbox in %d rounds" % rounds)
        failures.check(not env.bad, "outbox lines that are not strict JSON: %s" % env.bad[:3])
        failures.check(fl.log_partial_lines(root.log) == 0, "partial log lines")
        failures.check(dup == 0, "%d duplicate seq_id(s)" % dup)
    finally:
        if failures.count:
            print("agent root kept in " + root.dir)
        else:
            root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
