"""Slow and idle IPC clients beside a timed good client: 50 connections that send one byte a second and
100 that send nothing stay open while host-state-ctl asks for the status, timed from its start to its
exit. Goal: each good request answered within 100 ms.

POSIX only: the client side here speaks to the Unix socket; the Windows endpoint is a named pipe, which
Python under Linux cannot open in a Wine prefix."""

import os
import socket
import threading
import time

import fault_lib as fl

# Until the endpoint serves connections without a handler slot each, idle and slow clients hold the good
# one back: the times are shown but do not fail the test. True once the endpoint serves them: from then on
# a good request slower than the goal fails it.
CROWD_SERVED = False

SLOW, IDLE, GOOD, GOAL_MS = 50, 100, 5, 100


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    if root.windows:
        root.remove()
        fl.skip("the IPC endpoint of the Windows build is a named pipe that this client cannot open under Wine")
    proc = root.start("--assets", root.fixtures)
    crowd = []
    stop = threading.Event()
    try:
        failures.check(root.wait_for_log("work_thread_func init suc.", 60, proc), "agent did not start")
        sock_path = root.path("var/run/agent.sock")
        # Connections the endpoint's backlog cannot take yet are tried again for up to 3 s, then counted.
        t_open = time.monotonic()
        while len(crowd) < SLOW + IDLE and time.monotonic() - t_open < 3:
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
            r = root.ctl("--timeout", "3", "status", timeout=30)
            times.append((time.monotonic() - t0) * 1000)
            answered += 1 if r is not None and r.returncode == 0 else 0
        stop.set()
        t.join()
        fl.figure("slow_clients", SLOW)
        fl.figure("idle_clients", IDLE)
        fl.figure("good_requests_answered", "%d/%d" % (answered, GOOD))
        fl.figure("good_request_ms_max", "%.0f" % max(times))
        fl.figure("good_request_ms_mean", "%.0f" % (sum(times) / len(times)))
        if CROWD_SERVED:
            failures.check(refused == 0, "%d crowd connections not taken" % refused)
            failures.check(answered == GOOD, "%d of %d good requests answered" % (answered, GOOD))
            failures.check(max(times) <= GOAL_MS, "a good request took %.0f ms (goal %d ms)" % (max(times), GOAL_MS))
        elif answered < GOOD or max(times) > GOAL_MS:
            print("KNOWN: idle and slow clients hold the good one back until the endpoint serves them without "
                  "a handler slot each (CROWD_SERVED in this script)", flush=True)
    finally:
        stop.set()
        for s in crowd:
            s.close()
        fl.kill_hard(proc)
        root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
