#!/usr/bin/env python3
"""A fleet of simulated agents posting their envelopes into a store (deploy/clickhouse).

Each simulated host is one of two kinds, taken from a real run of the agent made now: this machine's own
live collection and the sample Windows host of fixtures/ (the agent's --assets). Every host has its own
host_uuid, addresses and sequence numbers, and sends on the agent's schedule: at each start the start-up
collection in the order the real run sent it (the simple process list first), then from that start
listening ports every 4 hours, processes and users every 12 hours, and the other types every 24 hours.
Hosts restart now and then (a new start-up collection, the schedule counted from there) and change now
and then (a port opened or closed, a package installed or upgraded, an account added or removed), so that
the change queries have something to find.

    fleet_load.py --url URL --hosts N [--days D] [--mode drain|day] [--posters 8] [--agent-root ROOT]

  drain  every host's history of D days (default 7) posted as after an outage: one request per host and
         week (--request-days)
  day    the last day of the D days, each collection run of each host one request, in time order

URL is the store's insert url (that of upload.conf.example); the store's size is read from the same
server's system.parts. It prints envelopes/s, MB/s, the answers by HTTP code, and the size of each table
once merges are done (--optimize merges them all first).

Why Python: the work is assembling text and posting it; the server's parsing and splitting of documents
is what takes the time, and python3 is on every machine that runs the store's tests.
"""
import argparse
import base64
import collections
import http.client
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HOUR = 3600
DAY = 86400
PORTS_EVERY = 4 * HOUR
HALF_DAY_TYPES = ("HOST_PROCESS", "HOST_USER", "HOST_CRON")
DAY_TYPES = ("HOST_INFO", "HOST_STATUS", "HOST_DATABASE", "HOST_SOFTWARE", "HOST_WEB_SITE", "HOST_WEB_APP",
             "HOST_WEB_SERVICE", "HOST_WEB_FRAME")
TIME_MARK = "@@TIME@@"
STAMP_MARK = 987654321012


# ---- the two kinds of host, from a real run -----------------------------------------------------------------

def capture(agent_root, assets, work):
    """The envelopes of one start-up of the agent installed in agent_root (a copy of it is run)."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(agent_root, root, symlinks=True,
                    ignore=shutil.ignore_patterns("var", "outbox", "*.log"))
    cmd = [os.path.join(root, "bin", "host-state-agent"), "--root", root, "--stop-after", "8"]
    if assets:
        cmd += ["--assets", assets]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    outbox = os.path.join(root, "var", "outbox")
    lines = []
    for name in sorted(os.listdir(outbox)):
        if name.startswith("segment-") and name.endswith(".jsonl"):
            with open(os.path.join(outbox, name), encoding="utf-8", errors="surrogateescape") as f:
                lines += [json.loads(l) for l in f if l.strip()]
    shutil.rmtree(root, ignore_errors=True)
    if not lines:
        raise SystemExit("the agent in %s sent nothing" % agent_root)
    return lines


def kind_of(envelopes, name):
    """A kind: its start-up sequence (type, level, offset in seconds) and one document of each type."""
    t0 = envelopes[0]["send_timestamp"]
    start_up, docs = [], {}
    for e in envelopes:
        doc = json.loads(e["message"])
        level = doc.get("collection_level", "full")
        if "fixture_source" in doc:
            doc["fixture_source"] = "fixtures"
        start_up.append((doc["event_id"], level, (e["send_timestamp"] - t0) / 1000.0))
        docs[(doc["event_id"], level)] = doc
    return {"name": name, "start_up": start_up, "docs": docs}


# ---- one host ------------------------------------------------------------------------------------------------

def change_item(kind, event_id, n):
    linux = kind == "linux"
    if event_id == "HOST_PORT_LISTENING":
        return {"protocol": "tcp", "local_ip": "0.0.0.0", "local_port": 20000 + n, "pid": 30000 + n,
                "process_name": "fleet-daemon", "process_path": "/usr/sbin/fleet-daemon" if linux else
                "C:\\Program Files\\Fleet\\fleet-daemon.exe"}
    if event_id == "HOST_USER":
        return {"name": "fleet-user-%d" % n, "full_name": "", "home_dir": "/home/fleet-user-%d" % n,
                "groups": ["users"]}
    return {"name": "fleet-package-%d" % n, "version": "1.%d" % n, "architecture": "amd64" if linux else "",
            "publisher": "Fleet", "install_date": "", "install_location": ""}


class Host:
    def __init__(self, index, kind, end, days, rng_seed, restart_rate, change_rate, cut_start=False):
        self.kind = kind
        self.cut_start = cut_start
        self.uuid = str(1000000000 + index)
        a, b = divmod(index, 250)
        self.ip = "10.%d.%d.%d" % (a // 250 % 250, a % 250, b + 1)
        self.ip_list = self.ip + ",fd00::%x" % (index + 1)
        self.rng = random.Random(rng_seed * 1000003 + index)
        self.seq = self.rng.randint(1, 5000)
        self.begin = end - days * DAY + self.rng.uniform(0, HOUR)
        self.end = end
        self.restart_rate = restart_rate
        self.change_rate = change_rate
        self.extra = collections.defaultdict(dict)  # type -> {n: item} added by changes
        self.upgraded = {}  # index of a software item -> version

    def changes_until(self, t, pending):
        while pending and pending[0][0] <= t:
            _, event_id, n, add = pending.pop(0)
            if event_id == "upgrade":
                self.upgraded[n] = self.upgraded.get(n, 0) + 1
            elif add:
                self.extra[event_id][n] = change_item(self.kind["name"], event_id, n)
            else:
                self.extra[event_id].pop(n, None)

    def document(self, event_id, level):
        doc = self.kind["docs"].get((event_id, level))
        if doc is None:
            return None
        if isinstance(doc.get("list"), list) and level == "full":
            items = list(doc["list"])
            if event_id == "HOST_SOFTWARE" and self.upgraded:
                for i, times in self.upgraded.items():
                    if i < len(items):
                        items[i] = dict(items[i], version="%s+fleet%d" % (items[i].get("version", ""), times))
            items += [self.extra[event_id][n] for n in sorted(self.extra[event_id])]
            doc = dict(doc, list=items, count=len(items))
        doc = dict(doc)
        if "record_timestamp" in doc:
            doc["record_timestamp"] = STAMP_MARK
        if "record_time" in doc:
            doc["record_time"] = TIME_MARK
        return json.dumps(json.dumps(doc, ensure_ascii=False, separators=(",", ":")), ensure_ascii=False)

    def schedule(self):
        """(time, type, level) of every envelope, in sending order; changes applied as they come."""
        pending = []
        t = self.begin
        while t < self.end:
            t += self.rng.expovariate(self.change_rate / DAY) if self.change_rate > 0 else self.end
            what = self.rng.choice(("HOST_PORT_LISTENING", "HOST_USER", "HOST_SOFTWARE", "upgrade"))
            pending.append((t, what, self.rng.randint(1, 40), self.rng.random() < 0.7))
        starts = [self.begin]
        t = self.begin
        while self.restart_rate > 0:
            t += self.rng.expovariate(self.restart_rate / DAY)
            if t >= self.end:
                break
            starts.append(t)
        if self.cut_start:
            # The agent stopped during its last start, right after the ports of the simple round.
            starts = sorted(t for t in starts if t < self.end - 600) + [self.end - 600]
        starts.append(self.end)
        for start, stop in zip(starts, starts[1:]):
            self.changes_until(start, pending)
            for event_id, level, offset in self.kind["start_up"]:
                yield start + offset, event_id, level
                if self.cut_start and stop == self.end and event_id == "HOST_PORT_LISTENING":
                    return
            tick = 1
            while True:
                t = start + tick * PORTS_EVERY
                if t >= stop:
                    break
                self.changes_until(t, pending)
                run = ["HOST_PORT_LISTENING"]
                if tick % 3 == 0:
                    run += HALF_DAY_TYPES
                if tick % 6 == 0:
                    run += DAY_TYPES
                for i, event_id in enumerate(run):
                    yield t + 0.01 * i, event_id, "full"
                tick += 1

    def runs(self, since=None):
        """Lists of envelope lines, one list per collection run (envelopes less than 2 s apart)."""
        cache = {}
        run, last = [], None
        for t, event_id, level in self.schedule():
            key = (event_id, level, len(self.extra[event_id]), tuple(self.extra[event_id]),
                   tuple(sorted(self.upgraded.items())) if event_id == "HOST_SOFTWARE" else ())
            if key not in cache:
                cache[key] = self.document(event_id, level)
            message = cache[key]
            if message is None:
                continue
            self.seq += 1
            if since is not None and t < since:
                continue
            if last is not None and t - last > 2:
                yield run
                run = []
            last = t
            ms = int(t * 1000)
            send_time = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)
            stamp = ms // 1000 * 1000
            run.append('{"send_time":"%s","send_timestamp":%d,"host_uuid":"%s","host_ip":"%s","ip_list":"%s",'
                       '"seq_id":"%d","app_name":"brim-windows","message":%s}\n'
                       % (send_time, stamp, self.uuid, self.ip, self.ip_list, self.seq,
                          message.replace(TIME_MARK, send_time).replace(str(STAMP_MARK), str(stamp))))
        if run:
            yield run


# ---- posting -------------------------------------------------------------------------------------------------

class Poster:
    def __init__(self, url, auth):
        u = urllib.parse.urlsplit(url)
        if u.hostname not in ("127.0.0.1", "localhost", "::1") and u.scheme != "https":
            raise SystemExit("a store that is not on this machine is reached over https only")
        self.https = u.scheme == "https"
        self.host, self.port = u.hostname, u.port or (443 if self.https else 80)
        self.path = u.path + ("?" + u.query if u.query else "")
        self.auth = auth
        self.conn = None

    def post(self, body):
        for attempt in range(2):
            try:
                if self.conn is None:
                    cls = http.client.HTTPSConnection if self.https else http.client.HTTPConnection
                    self.conn = cls(self.host, self.port, timeout=600)
                headers = {"Content-Type": "application/x-ndjson"}
                if self.auth:
                    headers["Authorization"] = "Basic " + self.auth
                self.conn.request("POST", self.path, body=body, headers=headers)
                r = self.conn.getresponse()
                r.read()
                return r.status
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt:
                    return "connection failed"
        return "connection failed"


def worker(args):
    (slot, count, opts, kinds) = args
    poster = Poster(opts["url"], opts["auth"])
    codes = collections.Counter()
    envelopes = nbytes = 0
    for index in range(opts["first_host"] + slot, opts["first_host"] + opts["hosts"], count):
        kind = kinds[0] if index % 2 == 0 or len(kinds) == 1 else kinds[1]
        host = Host(index, kind, opts["end"], opts["days"], opts["seed"], opts["restart_rate"],
                    opts["change_rate"], index % 5 == 4 and opts["cut_start"])
        if opts["mode"] == "drain":
            chunk, chunk_start = [], None
            for run in host.runs():
                t = int(run[0].split('"send_timestamp":', 1)[1].split(",", 1)[0]) / 1000
                if chunk and t - chunk_start >= opts["request_days"] * DAY:
                    body = "".join(chunk).encode("utf-8", "surrogateescape")
                    codes[poster.post(body)] += 1
                    if opts["repeat"]:
                        codes[poster.post(body)] += 1
                    envelopes += len(chunk)
                    nbytes += len(body)
                    chunk = []
                if not chunk:
                    chunk_start = t
                chunk += run
            if chunk:
                body = "".join(chunk).encode("utf-8", "surrogateescape")
                codes[poster.post(body)] += 1
                envelopes += len(chunk)
                nbytes += len(body)
        else:
            for run in host.runs(since=opts["end"] - DAY):
                body = "".join(run).encode("utf-8", "surrogateescape")
                codes[poster.post(body)] += 1
                envelopes += len(run)
                nbytes += len(body)
    return envelopes, nbytes, codes


def day_worker(args):
    """Day mode: the posters take the fleet's runs in time order from one queue."""
    queue, results, opts = args
    poster = Poster(opts["url"], opts["auth"])
    codes = collections.Counter()
    envelopes = nbytes = 0
    while True:
        item = queue.get()
        if item is None:
            break
        n, body = item
        codes[poster.post(body)] += 1
        envelopes += n
        nbytes += len(body)
    results.put((envelopes, nbytes, codes))


def run_day(opts, kinds):
    hosts = []
    for index in range(opts["first_host"], opts["first_host"] + opts["hosts"]):
        kind = kinds[0] if index % 2 == 0 or len(kinds) == 1 else kinds[1]
        hosts.append(Host(index, kind, opts["end"], opts["days"], opts["seed"], opts["restart_rate"],
                          opts["change_rate"]))
    # Each host's runs of the day come lazily; the fleet's are merged by time.
    import heapq
    streams = [h.runs(since=opts["end"] - DAY) for h in hosts]
    heap = []
    for i, s in enumerate(streams):
        run = next(s, None)
        if run:
            heap.append((run_time(run), i, run))
    heapq.heapify(heap)
    queue = multiprocessing.Queue(maxsize=opts["posters"] * 4)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=day_worker, args=((queue, results, opts),))
             for _ in range(opts["posters"])]
    for p in procs:
        p.start()
    while heap:
        _, i, run = heapq.heappop(heap)
        queue.put((len(run), "".join(run).encode("utf-8", "surrogateescape")))
        nxt = next(streams[i], None)
        if nxt:
            heapq.heappush(heap, (run_time(nxt), i, nxt))
    for _ in procs:
        queue.put(None)
    out = [results.get() for _ in procs]
    for p in procs:
        p.join()
    return out


def run_time(run):
    return int(run[0].split('"send_timestamp":', 1)[1].split(",", 1)[0])


# ---- the store's size -----------------------------------------------------------------------------------------

def store_query(opts, sql):
    u = urllib.parse.urlsplit(opts["url"])
    cls = http.client.HTTPSConnection if u.scheme == "https" else http.client.HTTPConnection
    conn = cls(u.hostname, u.port or 80, timeout=3600)
    headers = {"Authorization": "Basic " + opts["size_auth"]} if opts["size_auth"] else {}
    conn.request("POST", "/", body=sql.encode(), headers=headers)
    r = conn.getresponse()
    text = r.read().decode("utf-8", "replace")
    if r.status != 200:
        raise RuntimeError("%s: HTTP %d %s" % (sql, r.status, text[:200]))
    return text


def report_size(opts):
    if opts["optimize"]:
        for table in store_query(opts, "SELECT name FROM system.tables WHERE database = 'inventory' AND "
                                 "engine LIKE '%MergeTree'").split():
            t0 = time.time()
            store_query(opts, "OPTIMIZE TABLE inventory.%s FINAL" % table)
            print("OPTIMIZE TABLE inventory.%s FINAL: %.1f s" % (table, time.time() - t0))
    deadline = time.time() + opts["merge_wait"]
    while time.time() < deadline and store_query(
            opts, "SELECT count() FROM system.merges WHERE database = 'inventory'").strip() != "0":
        time.sleep(1)
    print(store_query(opts, "SELECT table, sum(rows) AS rows, count() AS parts, "
                      "formatReadableSize(sum(bytes_on_disk)) AS on_disk, sum(bytes_on_disk) AS bytes "
                      "FROM system.parts WHERE active AND database = 'inventory' GROUP BY table "
                      "WITH TOTALS ORDER BY table FORMAT PrettyCompactMonoBlock"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--url", required=True, help="the store's insert url (upload.conf.example's)")
    ap.add_argument("--hosts", type=int, default=1000)
    ap.add_argument("--first-host", type=int, default=0, help="the first host's number (host_uuid 1000000000 + it)")
    ap.add_argument("--cut-start", action="store_true",
                    help="every fifth host stopped 10 minutes before the end, during its start-up collection")
    ap.add_argument("--repeat", action="store_true", help="drain: every request but each host's last sent twice")
    ap.add_argument("--days", type=float, default=7)
    ap.add_argument("--mode", choices=("drain", "day"), default="drain")
    ap.add_argument("--posters", type=int, default=8, help="requests under way at once (32 overloads 18.16)")
    ap.add_argument("--request-days", type=float, default=7, help="drain: days of one host in one request")
    ap.add_argument("--restart-rate", type=float, default=0.05, help="restarts a host a day")
    ap.add_argument("--change-rate", type=float, default=0.2, help="changes a host a day")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--end", type=float, default=None, help="epoch seconds of the history's end (now)")
    ap.add_argument("--agent-root", default=None,
                    help="an installed agent root to take the documents from (default: cmake --install of "
                         "build/default into a temporary folder)")
    ap.add_argument("--kinds", default="linux,fixture", help="linux (this machine), fixture, or both")
    ap.add_argument("--user", default=None)
    ap.add_argument("--password-file", default=None)
    ap.add_argument("--size-user", default="default", help="the user that reads system.parts")
    ap.add_argument("--optimize", action="store_true", help="OPTIMIZE ... FINAL every table before sizing")
    ap.add_argument("--merge-wait", type=float, default=600, help="seconds to wait for merges before sizing")
    ap.add_argument("--no-size", action="store_true")
    a = ap.parse_args()
    if a.posters < 1 or a.posters > 64:
        raise SystemExit("--posters: 1 to 64")
    auth = None
    if a.user:
        with open(a.password_file) as f:
            auth = base64.b64encode(("%s:%s" % (a.user, f.read().strip())).encode()).decode()
    opts = {"url": a.url, "auth": auth, "hosts": a.hosts, "days": a.days, "mode": a.mode, "posters": a.posters,
            "request_days": a.request_days, "restart_rate": a.restart_rate, "change_rate": a.change_rate,
            "seed": a.seed, "first_host": a.first_host, "cut_start": a.cut_start,
            "repeat": a.repeat, "end": a.end if a.end is not None else time.time(), "optimize": a.optimize,
            "merge_wait": a.merge_wait, "size_auth": base64.b64encode((a.size_user + ":").encode()).decode()}

    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as work:
        agent_root = a.agent_root
        if agent_root is None:
            agent_root = os.path.join(work, "agent")
            subprocess.run(["cmake", "--install", os.path.join(src, "build", "default"), "--prefix", agent_root],
                           check=True, stdout=subprocess.DEVNULL)
        kinds = []
        for name in a.kinds.split(","):
            assets = os.path.join(agent_root, "share", "host_state", "fixtures") if name == "fixture" else None
            kinds.append(kind_of(capture(agent_root, assets, work), name))
    for k in kinds:
        print("kind %s: start-up %s" % (k["name"], " ".join(t + ("(simple)" if l == "simple" else "")
                                                            for t, l, _ in k["start_up"])))

    t0 = time.time()
    if a.mode == "drain":
        with multiprocessing.Pool(a.posters) as pool:
            out = pool.map(worker, [(i, a.posters, opts, kinds) for i in range(a.posters)])
    else:
        out = run_day(opts, kinds)
    elapsed = time.time() - t0
    envelopes = sum(o[0] for o in out)
    nbytes = sum(o[1] for o in out)
    codes = collections.Counter()
    for o in out:
        codes.update(o[2])
    print("%s: %d hosts, %g days: %d envelopes, %.1f MB in %d requests, %.1f s: %.0f envelopes/s, %.1f MB/s"
          % (a.mode, a.hosts, a.days, envelopes, nbytes / 1e6, sum(codes.values()), elapsed,
             envelopes / elapsed, nbytes / 1e6 / elapsed))
    print("answers: " + ", ".join("%s: %d" % (c, n) for c, n in sorted(codes.items(), key=str)))
    if not a.no_size:
        report_size(opts)
    bad = sum(n for c, n in codes.items() if not (isinstance(c, int) and 200 <= c < 300))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
