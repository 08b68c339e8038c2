-- Brings a store made by the previous schema.sql (items ordered by type and host, snapshot views reading
-- every envelope) up to this one: once, then schema.sql again.
--
--   clickhouse-client --multiquery < upgrade.sql && clickhouse-client --multiquery < schema.sql
--
-- Each new table is fed from now on first, then filled from what is stored: an envelope taken meanwhile
-- lands twice, and the repeat goes as parts merge (the views and queries read one row per identity). The
-- items move to a table ordered by type, day and host, under the same name: a copy of every item, which
-- takes the items' size on disk again until the old table is dropped at the end. While the copy is
-- renamed into place an insert may answer 500 (the view that splits the items has no table for an
-- instant): the agents send that batch again. Running this a second time fails at its first statement
-- (inventory.snapshots exists) and changes nothing. A store from before the column collection_level
-- takes the upgrade.sql of that schema first.

CREATE TABLE inventory.snapshots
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

INSERT INTO inventory.snapshots
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, host_ip, ip_list, item_count, collection_level
FROM inventory.envelopes;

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

INSERT INTO inventory.documents
SELECT host_uuid, event_id, seq_id, send_time, send_timestamp, message
FROM inventory.envelopes
WHERE position(message, '"list":[') = 0;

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

INSERT INTO inventory.heads
SELECT host_uuid, event_id, argMaxState(host_ip, send_timestamp), maxState(send_timestamp)
FROM inventory.envelopes
GROUP BY host_uuid, event_id;

CREATE TABLE inventory.items_rekeyed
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

CREATE MATERIALIZED VIEW inventory.items_rekeyed_mv TO inventory.items_rekeyed AS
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

INSERT INTO inventory.items_rekeyed SELECT * FROM inventory.items;

DROP TABLE IF EXISTS inventory.last_two_items;
DROP TABLE IF EXISTS inventory.latest_items;
DROP TABLE IF EXISTS inventory.previous_snapshots;
DROP TABLE IF EXISTS inventory.latest_snapshots;
DROP TABLE IF EXISTS inventory.full_snapshots;
DROP TABLE IF EXISTS inventory.start_up_ports;
DROP TABLE inventory.items_mv;
RENAME TABLE inventory.items TO inventory.items_old, inventory.items_rekeyed TO inventory.items;
DROP TABLE inventory.items_rekeyed_mv;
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

DROP TABLE inventory.items_old;
