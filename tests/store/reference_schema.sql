-- The previous schema.sql, kept as it was: tests/store/fleet_queries_store_test.sh makes a store of it,
-- upgrades it with deploy/clickhouse/upgrade.sql and compares the answers.
-- The host state inventory in ClickHouse (works on 18.16, Debian's package, and later versions).
--
--   clickhouse-client --multiquery < schema.sql
--
-- The agent's upload plug-in POSTs its outbox as NDJSON, one envelope a line, to
--   http://HOST:8123/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1
-- (see upload.conf.example). Delivery is at least once: a batch may arrive twice after a crash or a lost
-- answer. Every envelope carries its identity (host_uuid, seq_id, send_time); both tables below are
-- ReplacingMergeTree on it, so repeats disappear when parts merge. Until then, read with FINAL, LIMIT 1 BY
-- the identity, or count distinct identities (the views below do).

CREATE DATABASE IF NOT EXISTS inventory;

-- One row per envelope, every member of the envelope as sent, plus what is derived from it once.
CREATE TABLE IF NOT EXISTS inventory.envelopes
(
    send_time String,                   -- "2026-12-22T16:26:00.000Z", the agent's clock when it sent
    send_timestamp UInt64,              -- the same instant in epoch milliseconds, whole seconds (x1000)
    host_uuid String,                   -- the host's id
    host_ip String,                     -- its primary IPv4 address
    ip_list String,                     -- every address but loopback, comma-separated
    seq_id UInt64,                      -- the host's sequence number (a decimal text in the envelope)
    app_name String,                    -- "brim-windows"
    message String,                     -- the asset document, one line of JSON text
    stored_at DateTime MATERIALIZED now(),  -- when this store took the envelope
    -- Derived once on insert (never sent): the document's type and collection time, its item count.
    event_id String MATERIALIZED visitParamExtractString(message, 'event_id'),
    record_timestamp UInt64 MATERIALIZED visitParamExtractUInt(message, 'record_timestamp'),
    item_count UInt32 MATERIALIZED if(position(message, '"list":[') > 0, toUInt32(visitParamExtractUInt(message, 'count')), 0),
    send_at DateTime MATERIALIZED toDateTime(intDiv(send_timestamp, 1000)),
    -- 'simple' for the reduced process list of an agent's start (the document's "collection_level"; an
    -- agent that does not write it is known by a process list without command lines), else 'full'.
    collection_level String MATERIALIZED if(visitParamHas(message, 'collection_level'),
        visitParamExtractString(message, 'collection_level'),
        if(visitParamExtractString(message, 'event_id') = 'HOST_PROCESS' AND position(message, '"list":[{') > 0
           AND NOT visitParamHas(message, 'cmdline'), 'simple', 'full'))
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(send_at)
ORDER BY (host_uuid, seq_id, send_time);

-- One row per item of a list document (processes, ports, users, software, databases, web services, sites,
-- frameworks, applications): the item as JSON text and the keys the queries look at as typed columns, so
-- that no query parses a whole document again. Other keys: visitParamExtractString(item, 'KEY').
CREATE TABLE IF NOT EXISTS inventory.items
(
    host_uuid String,
    event_id String,                    -- HOST_PROCESS, HOST_PORT_LISTENING, HOST_USER, HOST_SOFTWARE, ...
    seq_id UInt64,
    send_time String,
    send_timestamp UInt64,
    item_index UInt32,                  -- 1-based place in the document's list
    item String,                        -- the item, JSON text as the agent sent it
    name String,                        -- name (process, user, software, database, site, ...)
    version String,                     -- software, database, web service, framework, application
    architecture String,                -- software
    pid UInt32,                         -- process, port owner, database, web service
    port UInt16,                        -- listening port's local_port; database, web service, site port
    protocol String,                    -- tcp, tcp6, udp, udp6 (ports); http, https (sites)
    local_ip String,                    -- listening ports
    process_name String,                -- owner of a listening port, database, web service
    path String,                        -- process_path
    md5 String                          -- process_md5: MD5 of the executable, filled by the plug-in
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(toDateTime(intDiv(send_timestamp, 1000)))
ORDER BY (event_id, host_uuid, seq_id, send_time, item_index);

-- The items of each list document, written on every insert into inventory.envelopes. An item is a JSON
-- object inside the document's "list": the pattern takes whole objects (strings with braces, escaped
-- quotes or bytes that are not UTF-8 inside them, and objects nested two deep inside an item, as sites'
-- bindings and virtual paths). Outside strings JSON is ASCII; inside one, \C takes any other byte.
CREATE MATERIALIZED VIEW IF NOT EXISTS inventory.items_mv TO inventory.items AS
SELECT
    host_uuid,
    event_id,
    seq_id,
    send_time,
    send_timestamp,
    toUInt32(n) AS item_index,
    item,
    visitParamExtractString(item, 'name') AS name,
    visitParamExtractString(item, 'version') AS version,
    visitParamExtractString(item, 'architecture') AS architecture,
    toUInt32(visitParamExtractUInt(item, 'pid')) AS pid,
    toUInt16(if(visitParamHas(item, 'local_port'), visitParamExtractUInt(item, 'local_port'), visitParamExtractUInt(item, 'port'))) AS port,
    visitParamExtractString(item, 'protocol') AS protocol,
    visitParamExtractString(item, 'local_ip') AS local_ip,
    visitParamExtractString(item, 'process_name') AS process_name,
    visitParamExtractString(item, 'process_path') AS path,
    lower(visitParamExtractString(item, 'process_md5')) AS md5
FROM inventory.envelopes
ARRAY JOIN
    extractAll(if(position(message, '"list":[') > 0, substring(message, position(message, '"list":[') + 8), ''),
        '\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?"|\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?"|\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?")*\\})*\\})*\\}') AS item,
    arrayEnumerate(extractAll(if(position(message, '"list":[') > 0, substring(message, position(message, '"list":[') + 8), ''),
        '\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?"|\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?"|\\{(?:[^{}"]|"(?:[^"\\\\]|\\\\.|\\C)*?")*\\})*\\})*\\}')) AS n;

-- The listening ports an agent sends at its start before its full process list: the start collects the
-- ports twice, once in its simple round (after the reduced process list) and again after the full process
-- list, a fraction of a second later. The first is a repeat of the second, not a snapshot of its own.
-- Per host, its process lists and ports in sending order; a port whose last process list before it is a
-- simple one belongs to a start's simple round.
CREATE VIEW IF NOT EXISTS inventory.start_up_ports AS
SELECT host_uuid, e.2 AS seq_id, e.3 AS send_time
FROM
(
    SELECT host_uuid, evs,
           arrayMap(x -> x.5, arrayFilter(x -> x.4 = 0, evs)) AS process_simple,
           arrayCumSum(arrayMap(x -> 1 - x.4, evs)) AS processes_before
    FROM
    (
        SELECT host_uuid,
               arraySort(x -> (x.1, x.2), groupArray((send_timestamp, seq_id, send_time,
                   toUInt8(event_id = 'HOST_PORT_LISTENING'), toUInt8(collection_level = 'simple')))) AS evs
        FROM inventory.envelopes
        WHERE event_id IN ('HOST_PROCESS', 'HOST_PORT_LISTENING')
        GROUP BY host_uuid
    )
)
ARRAY JOIN evs AS e, processes_before AS k
WHERE e.4 = 1 AND k > 0 AND process_simple[k] = 1;

-- The snapshots the views below compare: every envelope but the reduced process lists and the ports of a
-- start's simple round (both stay stored and queryable in inventory.envelopes and inventory.items).
CREATE VIEW IF NOT EXISTS inventory.full_snapshots AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count
FROM inventory.envelopes
WHERE collection_level != 'simple'
  AND (event_id != 'HOST_PORT_LISTENING' OR (host_uuid, seq_id, send_time) NOT IN
       (SELECT host_uuid, seq_id, send_time FROM inventory.start_up_ports));

-- The newest full snapshot of each type from each host (newest by send time, then by sequence number), one
-- row each however often it was delivered. A GROUP BY, not a sort: it reads the few key columns only.
CREATE VIEW IF NOT EXISTS inventory.latest_snapshots AS
SELECT host_uuid, event_id, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp,
       toDateTime(intDiv(s.3, 1000)) AS send_at, s.4 AS host_ip, s.5 AS ip_list, s.6 AS item_count
FROM
(
    SELECT host_uuid, event_id,
           argMax(tuple(seq_id, send_time, send_timestamp, host_ip, ip_list, item_count), tuple(send_timestamp, seq_id)) AS s
    FROM inventory.full_snapshots
    GROUP BY host_uuid, event_id
);

-- The full snapshot before it (none for a type a host has sent once): what the change queries compare with.
CREATE VIEW IF NOT EXISTS inventory.previous_snapshots AS
SELECT host_uuid, event_id, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp,
       toDateTime(intDiv(s.3, 1000)) AS send_at, s.4 AS host_ip, s.5 AS ip_list, s.6 AS item_count
FROM
(
    SELECT host_uuid, event_id,
           argMax(tuple(seq_id, send_time, send_timestamp, host_ip, ip_list, item_count), tuple(send_timestamp, seq_id)) AS s
    FROM inventory.full_snapshots
    WHERE (host_uuid, event_id, seq_id, send_time) NOT IN
        (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots)
    GROUP BY host_uuid, event_id
);

-- The items of the newest snapshots: what each host has now.
CREATE VIEW IF NOT EXISTS inventory.latest_items AS
SELECT *
FROM inventory.items FINAL
WHERE (host_uuid, event_id, seq_id, send_time) IN
    (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots);

-- The items of the newest two full snapshots of each type, marked: is_new 1 for the newest, 0 for the one
-- before. Only hosts and types with two snapshots.
CREATE VIEW IF NOT EXISTS inventory.last_two_items AS
SELECT *, (host_uuid, event_id, seq_id, send_time) IN
    (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots) AS is_new
FROM inventory.items FINAL
WHERE (host_uuid, event_id, seq_id, send_time) IN
    (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots
     WHERE (host_uuid, event_id) IN (SELECT host_uuid, event_id FROM inventory.previous_snapshots)
     UNION ALL
     SELECT host_uuid, event_id, seq_id, send_time FROM inventory.previous_snapshots);
