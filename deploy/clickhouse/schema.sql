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
-- Ordered by type, then the day its document was sent, then host: the items of the snapshots a query
-- names (the newest of each host, mostly of the last day) lie together, and a query reads them by the
-- snapshot's identity through the primary key, never the whole table.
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
ORDER BY (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time, item_index);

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

-- One row per envelope without its document: its identity, type, level and addresses. What the snapshot
-- views below read, ordered by day, then host, type and time, so that the last days are read alone.
CREATE TABLE IF NOT EXISTS inventory.snapshots
(
    host_uuid String,
    event_id String,
    seq_id UInt64,
    send_time String,
    send_timestamp UInt64,
    host_ip String,
    ip_list String,
    item_count UInt32,
    collection_level String
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(toDateTime(intDiv(send_timestamp, 1000)))
ORDER BY (toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, event_id, send_timestamp, seq_id, send_time);

CREATE MATERIALIZED VIEW IF NOT EXISTS inventory.snapshots_mv TO inventory.snapshots AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count, collection_level
FROM inventory.envelopes;

-- The documents without a list (HOST_INFO, HOST_STATUS, ...), ordered by type and host: a query reads the
-- newest HOST_INFO of every host without reading the large documents beside it in inventory.envelopes.
CREATE TABLE IF NOT EXISTS inventory.documents
(
    host_uuid String,
    event_id String,
    seq_id UInt64,
    send_time String,
    send_timestamp UInt64,
    message String
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(toDateTime(intDiv(send_timestamp, 1000)))
ORDER BY (event_id, host_uuid, send_timestamp, seq_id, send_time);

CREATE MATERIALIZED VIEW IF NOT EXISTS inventory.documents_mv TO inventory.documents AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, message
FROM inventory.envelopes
WHERE position(message, '"list":[') = 0;

-- Per host and type, what the fleet's overview needs without reading every envelope: the address of the
-- newest envelope and its time. One row per host and type once parts merge (read with the -Merge
-- functions and GROUP BY).
CREATE TABLE IF NOT EXISTS inventory.heads
(
    host_uuid String,
    event_id String,
    last_ip AggregateFunction(argMax, String, UInt64),
    last_timestamp AggregateFunction(max, UInt64)
)
ENGINE = AggregatingMergeTree
PARTITION BY tuple()
ORDER BY (host_uuid, event_id);

CREATE MATERIALIZED VIEW IF NOT EXISTS inventory.heads_mv TO inventory.heads AS
SELECT host_uuid, event_id, argMaxState(host_ip, send_timestamp) AS last_ip, maxState(send_timestamp) AS last_timestamp
FROM inventory.envelopes
GROUP BY host_uuid, event_id;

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
        FROM inventory.snapshots
        WHERE event_id IN ('HOST_PROCESS', 'HOST_PORT_LISTENING')
        GROUP BY host_uuid
    )
)
ARRAY JOIN evs AS e, processes_before AS k
WHERE e.4 = 1 AND k > 0 AND process_simple[k] = 1;

-- The snapshots the views below compare: every envelope but the reduced process lists and the ports of a
-- start's simple round (both stay stored and queryable in inventory.envelopes and inventory.items). It
-- reads every envelope's row of inventory.snapshots: the views below read only recent ones where they can.
CREATE VIEW IF NOT EXISTS inventory.full_snapshots AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count
FROM inventory.snapshots
WHERE collection_level != 'simple'
  AND (event_id != 'HOST_PORT_LISTENING' OR (host_uuid, seq_id, send_time) NOT IN
       (SELECT host_uuid, seq_id, send_time FROM inventory.start_up_ports));

-- The snapshots of the last 3 days that are known to be full there, one row each: a port list is known
-- once a process list came before it in those days (the ones not known are older than every one known).
CREATE VIEW IF NOT EXISTS inventory.recent_full_snapshots AS
SELECT DISTINCT host_uuid, e.1 AS event_id, e.2 AS seq_id, e.3 AS send_time, e.4 AS send_timestamp
FROM
(
    SELECT host_uuid, evs,
           arrayMap(e -> e.5, arrayFilter(e -> e.1 = 'HOST_PROCESS', evs)) AS process_simple,
           arrayCumSum(arrayMap(e -> toUInt32(e.1 = 'HOST_PROCESS'), evs)) AS processes_before
    FROM
    (
        SELECT host_uuid,
               arraySort(e -> (e.4, e.2), groupArray((event_id, seq_id, send_time, send_timestamp,
                   toUInt8(collection_level = 'simple')))) AS evs
        FROM inventory.snapshots
        WHERE toDate(toDateTime(intDiv(send_timestamp, 1000))) >= toDate(now() - 259200) AND send_timestamp >= (toUInt64(now()) - 259200) * 1000
        GROUP BY host_uuid
    )
)
ARRAY JOIN evs AS e, processes_before AS k
WHERE multiIf(e.5 = 1, 0, e.1 != 'HOST_PORT_LISTENING', 1, k = 0, 2, process_simple[k] = 1, 0, 1) = 1;

-- Per host and type, how many of those: where a host holds two of each of its types, the last 3 days
-- settle its newest two.
CREATE VIEW IF NOT EXISTS inventory.recent_full_counts AS
SELECT host_uuid, event_id, count() AS full_count
FROM inventory.recent_full_snapshots
GROUP BY host_uuid, event_id;

-- The hosts that the last 3 days do not settle (a host silent for days, a type sent once): their newest
-- snapshots are worked out from their whole history.
CREATE VIEW IF NOT EXISTS inventory.unsettled_hosts AS
SELECT DISTINCT host_uuid
FROM inventory.heads
WHERE (host_uuid, event_id) NOT IN (SELECT host_uuid, event_id FROM inventory.recent_full_counts WHERE full_count >= 2);

-- The newest two full snapshots of each type from each host (newest by send time, then by sequence
-- number), rank 1 the newest and 2 the one before, one row each however often they were delivered: from
-- the last 3 days of the hosts they settle, from the whole history of the others (read from
-- inventory.envelopes, ordered by host: its columns without the documents), the same answer as
-- inventory.full_snapshots gives.
CREATE VIEW IF NOT EXISTS inventory.last_two_snapshots AS
SELECT host_uuid, event_id, rank, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp,
       toDateTime(intDiv(s.3, 1000)) AS send_at, s.4 AS host_ip, s.5 AS ip_list, s.6 AS item_count
FROM
(
    -- A host worked out from its whole history (whole = 1) is worked out from its last days as well: the
    -- whole history holds.
    SELECT host_uuid, event_id, argMax(top, whole) AS top, arrayEnumerate(top) AS ranks
    FROM
    (
    SELECT host_uuid, e.1 AS event_id, whole,
           arraySlice(arrayReverseSort(y -> (y.3, y.1), groupUniqArrayIf((e.2, e.3, e.4, e.5, e.6, e.7),
               multiIf(e.8 = 1, 0, e.1 != 'HOST_PORT_LISTENING', 1, k = 0, if(whole, 1, 2), process_simple[k] = 1, 0, 1) = 1)),
               1, 2) AS top
    FROM
    (
        SELECT host_uuid, whole, evs,
               arrayMap(e -> e.8, arrayFilter(e -> e.1 = 'HOST_PROCESS', evs)) AS process_simple,
               arrayCumSum(arrayMap(e -> toUInt32(e.1 = 'HOST_PROCESS'), evs)) AS processes_before
        FROM
        (
            SELECT host_uuid, whole,
                   arraySort(e -> (e.4, e.2), groupArray((event_id, seq_id, send_time, send_timestamp,
                       host_ip, ip_list, item_count, toUInt8(collection_level = 'simple')))) AS evs
            FROM
            (
                SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count,
                       collection_level, 0 AS whole
                FROM inventory.snapshots
                WHERE toDate(toDateTime(intDiv(send_timestamp, 1000))) >= toDate(now() - 259200) AND send_timestamp >= (toUInt64(now()) - 259200) * 1000
                UNION ALL
                SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count,
                       collection_level, 1 AS whole
                FROM inventory.envelopes
                ANY INNER JOIN (SELECT host_uuid FROM inventory.unsettled_hosts) USING host_uuid
            )
            GROUP BY host_uuid, whole
        )
    )
    ARRAY JOIN evs AS e, processes_before AS k
    GROUP BY host_uuid, event_id, whole
    )
    GROUP BY host_uuid, event_id
)
ARRAY JOIN top AS s, ranks AS rank;

-- The newest full snapshot of each type from each host.
CREATE VIEW IF NOT EXISTS inventory.latest_snapshots AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, send_at, host_ip, ip_list, item_count
FROM inventory.last_two_snapshots
WHERE rank = 1;

-- The full snapshot before it (none for a type a host has sent once): what the change queries compare with.
CREATE VIEW IF NOT EXISTS inventory.previous_snapshots AS
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, send_at, host_ip, ip_list, item_count
FROM inventory.last_two_snapshots
WHERE rank = 2;

-- The items of the newest snapshots: what each host has now, one row per item however often its envelope
-- was delivered. Read through the key of inventory.items: for one type, name it inside, as queries.sql
-- does, rather than filtering this view's rows.
CREATE VIEW IF NOT EXISTS inventory.latest_items AS
SELECT *
FROM inventory.items
WHERE (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
    (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.latest_snapshots)
LIMIT 1 BY host_uuid, event_id, seq_id, send_time, item_index;

-- The items of the newest two full snapshots of each type, marked: is_new 1 for the newest, 0 for the one
-- before. Only hosts and types with two snapshots.
CREATE VIEW IF NOT EXISTS inventory.last_two_items AS
SELECT *, (host_uuid, event_id, seq_id, send_time) IN
    (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots) AS is_new
FROM inventory.items
WHERE (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
    (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.last_two_snapshots
     WHERE (host_uuid, event_id) IN (SELECT host_uuid, event_id FROM inventory.previous_snapshots))
LIMIT 1 BY host_uuid, event_id, seq_id, send_time, item_index;
