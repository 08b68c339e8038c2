"""host-state-ctl health in each state of a real agent, with its exit status: not running (2), no url (1),
healthy (0), delivery failing for a short while (still 0) and for longer than ten minutes (1), the sequence
store failing (1), and stopped again (2, with the last error kept from the status file). `metrics` prints
the same figures in Prometheus' text format, every sample line well formed."""

import json
import os
import re
import shutil
import time

import fault_lib as fl

ENVELOPES = 13  # the sample host's start-up collection


def status(root):
    try:
        return json.loads(fl.read_text(os.path.join(root.outbox, "delivery.json")))
    except ValueError:
        return {}


def health(root):
    """(exit status, the --json document, the screen)."""
    js = root.ctl("health", "--json")
    screen = root.ctl("health")
    if js is None or screen is None:
        return None, {}, ""
    try:
        doc = json.loads(js.stdout.decode("utf-8"))
    except ValueError:
        doc = {}
    return js.returncode, doc, screen.stdout.decode("utf-8", "replace").replace("\r", "")


SAMPLE = re.compile(r'^[a-z_]+(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? -?[0-9]+$')


def metrics(root):
    """The samples of `metrics` by name (labels kept in the key), or None when a line is malformed."""
    r = root.ctl("metrics")
    if r is None or r.returncode != 0:
        return None
    out = {}
    for line in r.stdout.decode("utf-8").replace("\r", "").splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        if not SAMPLE.match(line):
            print("malformed metrics line: %r" % line)
            return None
        key, value = line.rsplit(" ", 1)
        out[key] = int(value)
    return out


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    receiver = fl.Receiver(root.dir, mode="200")
    proc = None
    upload_conf = root.path("etc/upload.conf")

    def check_state(name, want_exit, want_problem=None, absent=None):
        code, doc, screen = health(root)
        fl.figure("health_%s_exit" % name, code)
        print("---- health, %s:\n%s" % (name, screen), flush=True)
        failures.check(code == want_exit, "%s: health exit %s, not %d: %s" % (name, code, want_exit, doc))
        failures.check(doc.get("exit") == want_exit, "%s: the JSON says exit %s" % (name, doc.get("exit")))
        problems = " | ".join(doc.get("problems", []))
        if want_problem:
            failures.check(want_problem in problems, "%s: no problem '%s' in '%s'" % (name, want_problem, problems))
            failures.check(want_problem in screen, "%s: the screen does not list '%s'" % (name, want_problem))
        if absent:
            failures.check(absent not in problems, "%s: '%s' listed: %s" % (name, absent, problems))
        return doc

    def start():
        p = root.start("--assets", root.native(root.fixtures))
        started = root.wait_for_log("work_thread_func init suc.", 60, p)
        failures.check(started, "the agent did not start")
        return p

    def stop(p):
        if p is not None:
            fl.kill_hard(p)

    try:
        check_state("not_running", 2, "the agent is not running")

        # No url: the agent runs, and says what is missing.
        proc = start()
        fl.wait_until(lambda: status(root).get("state") == "no_url" and
                      status(root).get("queued_envelopes") == ENVELOPES, 60)
        doc = check_state("no_url", 1, "no url")
        agent = doc.get("agent", {})
        failures.check(agent.get("running") is True and agent.get("version"), "agent: %s" % agent)
        if not root.windows:
            failures.check(agent.get("pid") == proc.pid, "pid %s, not %d" % (agent.get("pid"), proc.pid))
        failures.check(doc.get("plugin", {}).get("alive") is True, "plug-in: %s" % doc.get("plugin"))
        runs = {c.get("type"): c for c in doc.get("collections", [])}
        for t in ("HOST_INFO", "HOST_PROCESS", "HOST_SOFTWARE", "HOST_WEB_APP"):
            failures.check(runs.get(t, {}).get("outcome") == "ok" and runs[t].get("time"),
                           "last collection of %s: %s" % (t, runs.get(t)))
        failures.check(doc.get("delivery", {}).get("queued_envelopes") == ENVELOPES,
                       "queued: %s" % doc.get("delivery"))
        m = metrics(root)
        failures.check(m is not None and m.get("host_state_up") == 1 and m.get("host_state_health") == 1 and
                       m.get("host_state_queue_envelopes") == ENVELOPES,
                       "metrics while no url: %s" % m)
        stop(proc)

        # A receiver that takes everything: healthy once the queue is delivered.
        with open(upload_conf, "w") as f:
            f.write("url = http://127.0.0.1:%d/ingest\n" % receiver.port)
        proc = start()
        fl.wait_until(lambda: status(root).get("state") == "idle" and status(root).get("queued_envelopes") == 0, 120)
        doc = check_state("healthy", 0)
        failures.check(doc.get("problems") == [], "problems while healthy: %s" % doc.get("problems"))
        failures.check(doc.get("sequence_store", {}).get("state") == "ok", "store: %s" % doc.get("sequence_store"))
        m = metrics(root)
        failures.check(m is not None and m.get("host_state_health") == 0 and
                       m.get("host_state_envelopes_delivered_total", 0) >= ENVELOPES and
                       m.get("host_state_last_success_time_seconds", 0) > time.time() - 600 and
                       m.get('host_state_last_collection_failed{type="HOST_INFO"}') == 0,
                       "metrics while healthy: %s" % m)

        # The receiver fails: a short failure is not yet a problem.
        receiver.set_mode("503")
        root.ctl("cmd", "1")
        fl.wait_until(lambda: status(root).get("state") == "retrying", 120)
        check_state("failing_briefly", 0, absent="delivery failing")
        stop(proc)

        # Failing since 20 minutes: the mark survives the stop, and the agent is degraded.
        st = status(root)
        failures.check(st.get("failing_since_timestamp", 0) > 0, "no failing_since in %s" % st)
        long_ago = int(time.time() * 1000) - 20 * 60 * 1000
        st["failing_since_timestamp"] = long_ago
        st["failing_since_time"] = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(long_ago / 1000))
        with open(os.path.join(root.outbox, "delivery.json"), "w") as f:
            json.dump(st, f)
        proc = start()
        root.ctl("cmd", "1")
        fl.wait_until(lambda: status(root).get("state") == "retrying", 120)
        check_state("failing_long", 1, "delivery failing for 20 min")
        stop(proc)

        # Stopped: not running, and the last error is still shown from the status file.
        doc = check_state("stopped", 2, "the agent is not running")
        failures.check(doc.get("delivery", {}).get("last_error"), "no last error after the stop: %s" %
                       doc.get("delivery"))

        # The sequence store fails: a folder stands where its store writes first.
        receiver.set_mode("200")
        blocker = root.seq_file + ".tmp"
        os.makedirs(blocker, exist_ok=True)
        proc = start()
        failing = fl.wait_until(lambda: "sequence store failing" in (root.ctl("status").stdout.decode()
                                                                     if root.ctl("status") else ""), 120)
        failures.check(failing, "the store never failed")
        # Delivery works again meanwhile, so that the store is the one problem left.
        fl.wait_until(lambda: status(root).get("state") == "idle" and status(root).get("queued_envelopes") == 0, 120)
        doc = check_state("store_failing", 1, "sequence store failing since")
        failures.check(len(doc.get("problems", [])) == 1, "problems besides the store: %s" % doc.get("problems"))
        stop(proc)
        shutil.rmtree(blocker, ignore_errors=True)
        proc = None
    finally:
        stop(proc)
        receiver.stop()
        root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
