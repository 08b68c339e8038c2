"""Three urls in upload.conf, all on loopback: the first refuses every connection, the second answers 500
with a long ClickHouse body that echoes the request's path (whose query holds the password), the third
takes everything. The agent moves on after two failures in a row of each, sticks to the third for every
later batch, never has a batch at two receivers at once, and delivers each envelope once. delivery.json
names the url in use and all three (without the password), and shows the store's answer: its head after
"HTTP 500: ", on one line, at most 200 bytes cut on a character boundary, the password never."""

import json
import os
import socket
import sys

import fault_lib as fl

sys.path.insert(0, os.path.dirname(fl.RECEIVER))
from receiver import ch500_body  # noqa: E402  the busy store's answer, as tests/upload/receiver.py gives it

ENVELOPES = 13  # the sample host's start-up collection
PASSWORD = "hunter2-f41l0ver"


def status(root):
    try:
        return json.loads(fl.read_text(os.path.join(root.outbox, "delivery.json")))
    except ValueError:
        return {}


def requests_of(receiver):
    if not os.path.exists(receiver.requests):
        return []
    return [json.loads(l) for l in fl.read_text(receiver.requests).splitlines() if l.strip()]


def refusing_port():
    """A loopback port nobody listens on: bound, then closed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def shown_head(body):
    """The store's answer as the status must show it: computed here apart from the agent's code."""
    text = body.decode("utf-8").replace(PASSWORD, "***").replace("\n", " ").strip()
    return text.encode("utf-8")[:200].decode("utf-8", "ignore").rstrip()


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    dirs = [os.path.join(root.dir, d) for d in ("busy", "good")]
    for d in dirs:
        os.mkdir(d)
    busy = fl.Receiver(dirs[0], mode="ch500")
    good = fl.Receiver(dirs[1], mode="200")
    proc = None
    try:
        query = "/ingest?user=u&password=" + PASSWORD
        urls = ["http://127.0.0.1:%d/ingest" % refusing_port(), "http://127.0.0.1:%d%s" % (busy.port, query),
                "http://127.0.0.1:%d/ingest" % good.port]
        with open(root.path("etc/upload.conf"), "w") as f:
            f.write("".join("url = %s\n" % u for u in urls) + "batch_max_envelopes = 4\n")
        proc = root.start("--assets", root.native(root.fixtures))
        delivered = fl.wait_until(lambda: good.lines() >= ENVELOPES and status(root).get("state") == "idle", 120)
        st = status(root)
        failures.check(delivered, "%d of %d delivered through the third url; status %s" % (good.lines(), ENVELOPES, st))
        got = [json.loads(l)["seq_id"] for l in fl.read_text(good.got).splitlines() if l.strip()]
        failures.check(len(got) == len(set(got)) == ENVELOPES, "delivered seq_ids %s" % sorted(got, key=int))
        failures.check(busy.lines() == 0, "the busy store took %d lines" % busy.lines())

        # Two 500s, then never again: the agent sticks to the url that works, and the busy store's last
        # answer came before the good one's first request (one batch, one url at a time).
        at_busy, at_good = requests_of(busy), requests_of(good)
        failures.check(len(at_busy) == 2, "the busy store was asked %d times, not twice" % len(at_busy))
        if at_busy and at_good:
            failures.check(max(r["time"] for r in at_busy) < min(r["time"] for r in at_good),
                           "the busy and the good receiver had requests at the same time")
        failures.check(all(r["lines"] == at_busy[0]["lines"] for r in at_busy), "the busy store got different batches")

        shown = [u.replace(PASSWORD, "***") for u in urls]
        failures.check(st.get("url") == shown[2] and st.get("url_in_use") == shown[2],
                       "url %s, url_in_use %s, not the third" % (st.get("url"), st.get("url_in_use")))
        failures.check(st.get("urls") == shown, "urls %s, not %s" % (st.get("urls"), shown))
        want = "HTTP 500: " + shown_head(ch500_body(query))
        failures.check(st.get("last_error") == want, "last_error %r, not %r" % (st.get("last_error"), want))
        text = fl.read_text(os.path.join(root.outbox, "delivery.json")) + fl.read_text(root.log)
        failures.check(PASSWORD not in text, "the password shows in delivery.json or the log")
        moves = [l for l in fl.read_text(root.log).splitlines() if "delivery goes on to" in l]
        failures.check(len([l for l in moves if "LOG_WARNING" in l]) == 1,
                       "the moves are not one warning (rate-limited): %s" % moves)
        fl.figure("requests_to_the_busy_store", len(at_busy))
        fl.figure("requests_to_the_good_store", len(at_good))
    finally:
        if proc is not None:
            fl.kill_hard(proc)
        busy.stop()
        good.stop()
        root.remove()
    failures.finish()


if __name__ == "__main__":
    main()
