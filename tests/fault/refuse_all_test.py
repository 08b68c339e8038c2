"""A receiver that answers 400 to everything (a store whose table is gone, a schema that no longer fits) is
a receiver problem, not a queue of bad lines: the agent stops splitting, puts nothing in rejected/, keeps
its envelopes and backs off, with the state "receiver_rejects_everything" and the receiver's answer in
delivery.json. Once the receiver takes envelopes again, every one of them is delivered, none twice, and
none is left in rejected/. A bad line among good ones still goes to rejected/ alone (the delivery tests)."""

import json
import os
import time

import fault_lib as fl

ENVELOPES = 13  # the sample host's start-up collection


def status(root):
    try:
        return json.loads(fl.read_text(os.path.join(root.outbox, "delivery.json")))
    except ValueError:
        return {}


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    receiver = fl.Receiver(root.dir, mode="400")
    proc = None
    try:
        with open(root.path("etc/upload.conf"), "w") as f:
            f.write("url = http://127.0.0.1:%d/ingest\nbatch_max_envelopes = 4\n" % receiver.port)
        proc = root.start("--assets", root.native(root.fixtures))
        refusing = fl.wait_until(lambda: status(root).get("state") == "receiver_rejects_everything", 120)
        failures.check(refusing, "the state never said receiver_rejects_everything: %s" % status(root))
        st = status(root)
        failures.check("HTTP 400" in st.get("last_error", ""), "the receiver's answer is not shown: %s" % st)
        rejected = os.path.join(root.outbox, "rejected")
        kept = os.listdir(rejected) if os.path.isdir(rejected) else []
        failures.check(kept == [], "envelopes put aside for the receiver's fault: %s" % kept)
        failures.check(st.get("queued_envelopes") == ENVELOPES,
                       "queued %s, not the %d made" % (st.get("queued_envelopes"), ENVELOPES))
        refused_requests = len(fl.read_text(receiver.requests).splitlines()) if os.path.exists(receiver.requests) else -1
        fl.figure("requests_until_blamed", refused_requests)

        receiver.set_mode("200")
        delivered = fl.wait_until(lambda: receiver.lines() >= ENVELOPES and status(root).get("state") == "idle", 120)
        failures.check(delivered, "%d of %d delivered once the receiver took them; state %s" %
                       (receiver.lines(), ENVELOPES, status(root).get("state")))
        got = [json.loads(l)["seq_id"] for l in fl.read_text(receiver.got).splitlines() if l.strip()]
        failures.check(len(got) == len(set(got)) == ENVELOPES, "delivered seq_ids %s" % sorted(got, key=int))
        kept = os.listdir(rejected) if os.path.isdir(rejected) else []
        failures.check(kept == [], "left in rejected/: %s" % kept)
        fl.figure("envelopes_delivered", len(got))
        fl.figure("envelopes_rejected", len(kept))
    finally:
        if proc is not None:
            fl.kill_hard(proc)
        receiver.stop()
        root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
