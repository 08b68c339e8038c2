#!/usr/bin/env bash
# The statements of a ClickHouse cluster, derived from schema.sql (the one source of the table definitions):
#
#   cluster-schema.sh CLUSTER [SCHEMA] | clickhouse-client --multiquery --host ANY_NODE
#
# CLUSTER is the name in the servers' remote_servers (cluster/remote_servers.xml); SCHEMA defaults to the
# schema.sql beside this script. Every statement runs ON CLUSTER CLUSTER (on every node, once), and:
#   - a table of the MergeTree family, DB.T, becomes the node's local table DB.T_local with the engine's
#     Replicated form ('/clickhouse/tables/{shard}/DB/T', '{replica}', then the engine's own arguments),
#     and DB.T becomes a Distributed table over the DB.T_local of every shard: the queries read DB.T as on
#     one server, so queries.sql and the plain views run unchanged;
#   - a materialized view of a node reads and writes the node's local tables (it fires on the replica that
#     took the insert; its rows replicate like any other); one with an engine of its own gets the Replicated
#     form and a Distributed table of the view's name, like a table;
#   - a table that no materialized view writes (the one the agents post into) gets a Distributed table
#     DB.T_insert for the inserts, declaring only the columns an insert gives (a shard refuses a column its
#     table computes itself), sharded by cityHash64(host_uuid): a host's envelopes, their repeats and the
#     items made of them all live on one shard.
# A table without host_uuid is sharded by rand(). Plain views and drops of views only gain ON CLUSTER. Any
# other statement (an ALTER, a table made AS another) stops the script with the statement: its cluster form
# is to be written here first. The output is plain SQL: read it before applying it.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 CLUSTER [SCHEMA]" >&2; exit 2; }
schema=${2:-$(dirname "$0")/schema.sql}
exec python3 - "$1" "$schema" <<'PY'
import re, sys

cluster, schema_path = sys.argv[1:]
if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", cluster):
    sys.exit("cluster-schema.sh: the cluster's name must be a plain identifier: %r" % cluster)
text = open(schema_path, encoding="utf-8").read()


def statements(text):
    """The statements of TEXT without their comments, split at the semicolons outside quotes."""
    out, cur, i, n = [], [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "'\"`":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("--", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif c == ";":
            out.append("".join(cur).strip())
            cur, i = [], i + 1
        else:
            cur.append(c)
            i += 1
    out.append("".join(cur).strip())
    return [s for s in out if s]


def closing(s, start):
    """The index of the parenthesis closing the one at START, quotes skipped."""
    depth, i = 0, start
    while i < len(s):
        c = s[i]
        if c in "'\"`":
            j = i + 1
            while s[j] != c:
                j += 2 if s[j] == "\\" else 1
            i = j
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise ValueError("unbalanced parentheses")


def split_top(s):
    """S split at its commas outside parentheses and quotes."""
    parts, depth, cur, i = [], 0, [], 0
    while i < len(s):
        c = s[i]
        if c in "'\"`":
            j = i + 1
            while s[j] != c:
                j += 2 if s[j] == "\\" else 1
            cur.append(s[i:j + 1])
            i = j + 1
            continue
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur).strip())
    return [p for p in parts if p]


NAME = r"([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)"
IFNE = r"(?:IF\s+NOT\s+EXISTS\s+)?"
ENGINE = re.compile(r"\bENGINE\s*=\s*([A-Za-z]*MergeTree)\b", re.I)


def replicated(stmt, db, table):
    """STMT with its MergeTree family engine in the Replicated form for DB.TABLE."""
    m = ENGINE.search(stmt)
    path = "'/clickhouse/tables/{shard}/%s/%s', '{replica}'" % (db, table)
    engine = "ENGINE = Replicated" + m.group(1)
    rest = stmt[m.end():]
    lead = re.match(r"\s*\(", rest)
    if lead:
        end = closing(rest, lead.end() - 1)
        args = rest[lead.end():end].strip()
        return stmt[:m.start()] + engine + "(" + path + (", " + args if args else "") + ")" + rest[end + 1:]
    return stmt[:m.start()] + engine + "(" + path + ")" + rest


def on_cluster(stmt, m):
    """STMT with ON CLUSTER after the name its match M ends with."""
    return stmt[:m.end()] + " ON CLUSTER " + cluster + stmt[m.end():]


stmts = statements(text)
# The tables of the MergeTree family (they get a local form) and the tables materialized views write into.
local, targets = {}, set()
for s in stmts:
    m = re.match(r"CREATE\s+TABLE\s+" + IFNE + NAME, s, re.I)
    if m and ENGINE.search(s):
        local[(m.group(1), m.group(2))] = None
    m = re.match(r"CREATE\s+MATERIALIZED\s+VIEW\s+" + IFNE + NAME + r"(?:\s+TO\s+" + NAME + ")?", s, re.I)
    if m and m.group(3):
        targets.add((m.group(3), m.group(4)))
    elif m and ENGINE.search(s):
        local[(m.group(1), m.group(2))] = None


def to_local(s):
    """S reading and writing the node's local tables."""
    for db, t in local:
        s = re.sub(r"(?<![\w.`])%s\.%s(?![\w`])" % (re.escape(db), re.escape(t)), "%s.%s_local" % (db, t), s)
    return s


def key(cols):
    return "cityHash64(host_uuid)" if "host_uuid" in cols else "rand()"


header = "-- Made by cluster-schema.sh %s from %s: do not edit, edit the schema and make it again." % (cluster, schema_path)
out = []
for s in stmts:
    m = re.match(r"CREATE\s+DATABASE\s+" + IFNE + r"([A-Za-z_][A-Za-z0-9_]*)", s, re.I)
    if m:
        out.append(on_cluster(s, m))
        continue
    m = re.match(r"CREATE\s+TABLE\s+" + IFNE + NAME, s, re.I)
    if m and (m.group(1), m.group(2)) in local:
        db, t = m.group(1), m.group(2)
        body_start = m.end() + len(s[m.end():]) - len(s[m.end():].lstrip())
        if not s.startswith("(", body_start):
            sys.exit("cluster-schema.sh: %s.%s: a MergeTree table is derived from its own column list only:\n%s"
                     % (db, t, s[:300]))
        body_end = closing(s, body_start)
        cols = split_top(s[body_start + 1:body_end])
        names = [c.split()[0].strip("`") for c in cols]
        head = "CREATE TABLE IF NOT EXISTS %s.%s_local ON CLUSTER %s " % (db, t, cluster)
        out.append(head + replicated(s[body_start:], db, t))
        out.append("CREATE TABLE IF NOT EXISTS %s.%s ON CLUSTER %s AS %s.%s_local\nENGINE = Distributed(%s, %s, %s_local, %s)"
                   % (db, t, cluster, db, t, cluster, db, t, key(names)))
        if (db, t) not in targets:
            sent = [c for c in cols if not re.match(r"\S+\s+.*?\b(MATERIALIZED|ALIAS)\b", c, re.I | re.S)]
            out.append("CREATE TABLE IF NOT EXISTS %s.%s_insert ON CLUSTER %s\n(\n    %s\n)\nENGINE = Distributed(%s, %s, %s_local, %s)"
                       % (db, t, cluster, ",\n    ".join(sent), cluster, db, t, key(names)))
        continue
    if m:
        out.append(on_cluster(s, m))
        continue
    m = re.match(r"CREATE\s+MATERIALIZED\s+VIEW\s+" + IFNE + NAME, s, re.I)
    if m:
        db, v = m.group(1), m.group(2)
        if (db, v) in local:
            rest = to_local(s[m.end():])
            sel = re.search(r"\bAS\s+SELECT\b", rest, re.I)
            out.append("CREATE MATERIALIZED VIEW IF NOT EXISTS %s.%s_local ON CLUSTER %s" % (db, v, cluster)
                       + replicated(rest[:sel.start()], db, v) + rest[sel.start():])
            out.append("CREATE TABLE IF NOT EXISTS %s.%s ON CLUSTER %s AS %s.%s_local\nENGINE = Distributed(%s, %s, %s_local, rand())"
                       % (db, v, cluster, db, v, cluster, db, v))
        else:
            out.append(on_cluster(s[:m.end()], m) + to_local(s[m.end():]))
        continue
    m = re.match(r"(?:CREATE|ATTACH)\s+VIEW\s+" + IFNE + NAME, s, re.I) or \
        re.match(r"DROP\s+(?:TABLE|VIEW)\s+(?:IF\s+EXISTS\s+)?" + NAME, s, re.I)
    if m and (m.group(1), m.group(2)) not in local:
        out.append(on_cluster(s, m))
        continue
    sys.exit("cluster-schema.sh: no cluster form known for this statement of %s:\n%s" % (schema_path, s[:300]))
print(header + "\n\n" + ";\n\n".join(re.sub(r"[ \t]+\n", "\n", o) for o in out) + ";")
PY
