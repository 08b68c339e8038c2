#!/usr/bin/env bash
# The configuration fragments of every node of a ClickHouse cluster, from the templates in cluster/:
#
#   cluster-config.sh NODES OUT
#
# NODES is a text file, one statement a line ('#' starts a comment):
#   cluster NAME             the cluster's name (cluster-schema.sh NAME); default inventory_cluster
#   user NAME                the interserver user; default cluster
#   zookeeper HOST:PORT      a node of the ZooKeeper ensemble (one line each)
#   node SHARD HOST:PORT     a ClickHouse node of shard SHARD (1, 2, ...) and its native (tcp) port; the
#                            nodes of a shard are its replicas
# For each node OUT/HOST_PORT/ gets config.d/ (remote_servers.xml, macros.xml, zookeeper.xml,
# distributed_ddl.xml) and users.d/ (interserver_user.xml, profile.xml): copy them next to the node's
# config.xml and users.xml. The interserver user's password is read from the file $INTERSERVER_PASSWORD_FILE when that is
# set, else made here from /dev/urandom into OUT/interserver.password; remote_servers.xml holds it in the
# clear (the nodes log in with it), so OUT and every copy of remote_servers.xml stay owner-only (0600 here).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 NODES OUT" >&2; exit 2; }
templates=$(cd "$(dirname "$0")/cluster" && pwd)
nodes=$1 out=$2
(umask 077 && mkdir -p "$out")
if [ -n "${INTERSERVER_PASSWORD_FILE:-}" ]; then
  password=$(cat "$INTERSERVER_PASSWORD_FILE")
else
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s' "$password" >"$out/interserver.password")
fi
[ -n "$password" ] || { echo "$0: the interserver password is empty" >&2; exit 1; }
umask 077
INTERSERVER_PASSWORD=$password exec python3 - "$templates" "$nodes" "$out" <<'PY'
import hashlib, html, ipaddress, os, re, sys

templates, nodes_path, out = sys.argv[1:]
password = os.environ["INTERSERVER_PASSWORD"]
cluster, user, zookeeper, nodes = "inventory_cluster", "cluster", [], []
ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
endpoint = re.compile(r"([A-Za-z0-9_.:\[\]-]+):([0-9]{1,5})")


def die(lineno, why):
    sys.exit("%s:%d: %s" % (nodes_path, lineno, why))


for lineno, line in enumerate(open(nodes_path, encoding="utf-8"), 1):
    words = line.split("#", 1)[0].split()
    if not words:
        continue
    if words[0] in ("cluster", "user") and len(words) == 2 and ident.fullmatch(words[1]):
        if words[0] == "cluster":
            cluster = words[1]
        else:
            user = words[1]
    elif words[0] == "zookeeper" and len(words) == 2 and endpoint.fullmatch(words[1]):
        zookeeper.append(endpoint.fullmatch(words[1]).groups())
    elif words[0] == "node" and len(words) == 3 and words[1].isdigit() and int(words[1]) > 0 and endpoint.fullmatch(words[2]):
        nodes.append((int(words[1]),) + endpoint.fullmatch(words[2]).groups())
    else:
        die(lineno, "not 'cluster NAME', 'user NAME', 'zookeeper HOST:PORT' or 'node SHARD HOST:PORT': %s" % line.strip())
if not zookeeper or not nodes:
    sys.exit("%s: no zookeeper or no node" % nodes_path)
shards = sorted({n[0] for n in nodes})
if shards != list(range(1, len(shards) + 1)):
    sys.exit("%s: shards must be numbered 1 to N: %s" % (nodes_path, shards))
hosts = [n[1] for n in nodes]


def replica_name(host, port):
    # A replica's name is its host's, with the port where several nodes share a host.
    return host if hosts.count(host) == 1 else "%s_%s" % (host, port)


def fill(name, values):
    text = open(os.path.join(templates, name), encoding="utf-8").read()
    for k, v in values.items():
        text = text.replace("@%s@" % k, v)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit("cluster-config.sh: %s: no value for %s" % (name, left))
    return text


e = html.escape
shard_xml = []
for s in shards:
    replicas = "".join(
        "        <replica><host>%s</host><port>%s</port><user>%s</user><password>%s</password></replica>\n"
        % (e(h), p, user, e(password)) for (sh, h, p) in nodes if sh == s)
    shard_xml.append("      <shard>\n        <internal_replication>true</internal_replication>\n%s      </shard>" % replicas)
zk_xml = "\n".join("    <node><host>%s</host><port>%s</port></node>" % (e(h), p) for h, p in zookeeper)


def network(host):
    try:
        ipaddress.ip_address(host.strip("[]"))
        return "        <ip>%s</ip>" % host.strip("[]")
    except ValueError:
        return "        <host>%s</host>" % e(host)


networks = "\n".join(dict.fromkeys(network(h) for h in hosts))
common = {"CLUSTER": cluster, "SHARDS": "\n".join(shard_xml), "ZOOKEEPER_NODES": zk_xml, "USER": user,
          "PASSWORD_SHA256": hashlib.sha256(password.encode()).hexdigest(), "NETWORKS": networks}
for shard, host, port in nodes:
    node_dir = os.path.join(out, "%s_%s" % (host.strip("[]"), port))
    values = dict(common, SHARD=str(shard), REPLICA=replica_name(host, port), HOST=e(host.strip("[]")))
    for sub, names in (("config.d", ("remote_servers.xml", "macros.xml", "zookeeper.xml", "distributed_ddl.xml")),
                       ("users.d", ("interserver_user.xml", "profile.xml"))):
        os.makedirs(os.path.join(node_dir, sub), mode=0o700, exist_ok=True)
        for name in names:
            with open(os.path.join(node_dir, sub, name), "w", encoding="utf-8") as f:
                f.write(fill(name, values))
    print(node_dir)
PY
