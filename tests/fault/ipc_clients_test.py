"""Slow and idle IPC clients beside a timed good client, against the installed agent:

- the IPC tests' crowd program (ipc_slow_clients, also under Wine): 50 connections sending one byte at a
  time, 100 sending nothing, and a good client timing 20 status requests in-process; each is answered
  while the whole crowd still waits, and every crowd connection gets its time limit's answer;
- POSIX also: a crowd of this script's own (one byte a second, and idle) while host-state-ctl asks for
  the status, timed from the tool's start to its exit (a process start included).

What passes is order and outcome; the times are FIGURE lines (their goals are bench_ipc_crowd's: under
100 ms for a good round trip in the crowd), so a loaded machine slows the figures, not the verdict.
"""

import os
import re
import select
import socket
import subprocess
import threading
import time

import fault_lib as fl

SLOW, IDLE, GOOD = 50, 100, 5
# Bounds on waiting, far beyond any answer: they end a run that hangs, they are not goals.
OPEN_BOUND_S, CTL_TIMEOUT_S = 30, 30


def crowd_program(build, root, failures):
    exe = os.path.join(build, "tests", "ipc_slow_clients" + (".exe" if root.windows else ""))
    if not os.path.exists(exe):
        failures.check(False, "no crowd program at " + exe)
        return
    cmd = (["wine"] if root.windows else []) + [exe, "--root", root.native(root.dir), "--slow", str(SLOW),
                                                 "--idle", str(IDLE), "--calls", "20"]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode("utf-8", "replace")
    print(out.strip(), flush=True)
    m = re.search(r"median ([0-9.]+) ms, worst ([0-9.]+) ms, (\d+) unanswered", out)
    if m:
        fl.figure("crowd_program_good_median_ms", m.group(1))
        fl.figure("crowd_program_good_worst_ms", m.group(2))
        fl.figure("crowd_program_good_unanswered", m.group(3))
    failures.check(p.returncode == 0 and m is not None, "the crowd program failed (%d)" % p.returncode)


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    proc = root.start("--assets", root.native(root.fixtures), *(["--stop-after", "90"] if root.windows else []))
    crowd = []
    stop = threading.Event()
    try:
        failures.check(root.wait_for_log("work_thread_func init suc.", 60, proc), "agent did not start")
        crowd_program(build, root, failures)
        if root.windows:
            print("own crowd not run: the Windows endpoint is a named pipe, which this script cannot open under "
                  "Wine", flush=True)
            return
        sock_path = root.path("var/run/agent.sock")
        # Connections the endpoint's backlog cannot take yet are tried again (up to OPEN_BOUND_S), then counted.
        t_open = time.monotonic()
        while len(crowd) < SLOW + IDLE and time.monotonic() - t_open < OPEN_BOUND_S:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(sock_path)
            except (BlockingIOError, InterruptedError):
                s.close()
                time.sleep(0.01)
                continue
            crowd.append(s)
        refused = SLOW + IDLE - len(crowd)
        fl.figure("crowd_connections_open", len(crowd))
        fl.figure("crowd_connections_not_taken", refused)
        fl.figure("crowd_open_ms", "%.0f" % ((time.monotonic() - t_open) * 1000))
        slow = crowd[:SLOW]

        def dribble():
            while not stop.wait(1.0):
                for s in slow:
                    try:
                        s.send(b"\0")
                    except OSError:
                        pass

        t = threading.Thread(target=dribble, daemon=True)
        t.start()
        times = []
        answered = 0
        for _ in range(GOOD):
            t0 = time.monotonic()
            r = root.ctl("--timeout", str(CTL_TIMEOUT_S), "status", timeout=CTL_TIMEOUT_S + 30)
            times.append((time.monotonic() - t0) * 1000)
            answered += 1 if r is not None and r.returncode == 0 else 0
        # Whether the good requests met the crowd: crowd connections the agent had answered (or closed) by then.
        early = len(select.select(crowd, [], [], 0)[0]) if crowd else 0
        stop.set()
        t.join()
        fl.figure("crowd_answered_before_ctl_done", early)
        fl.figure("slow_clients", SLOW)
        fl.figure("idle_clients", IDLE)
        fl.figure("ctl_requests_answered", "%d/%d" % (answered, GOOD))
        fl.figure("ctl_request_ms_max", "%.0f" % max(times))
        fl.figure("ctl_request_ms_mean", "%.0f" % (sum(times) / len(times)))
        failures.check(refused == 0, "%d crowd connections not taken" % refused)
        failures.check(answered == GOOD, "%d of %d good requests answered" % (answered, GOOD))
    finally:
        stop.set()
        for s in crowd:
            s.close()
        fl.kill_hard(proc)
        root.remove()
        failures.finish()


if __name__ == "__main__":
    main()
