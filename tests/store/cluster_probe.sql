-- A schema of other shapes than schema.sql's, for the cluster's derivation (cluster-schema.sh): an engine
-- with an argument, computed, defaulted and alias columns, an aggregating table written by a materialized
-- view, a materialized view with an engine of its own, a table without host_uuid, a view over an
-- aggregating table, and a drop. probe.events is what the test inserts into (probe.events_insert).
CREATE DATABASE IF NOT EXISTS probe;

CREATE TABLE IF NOT EXISTS probe.events
(
    host_uuid String,
    seq_id UInt64,
    version UInt32,
    body String,                                      -- "a;b", 'quoted' -- in a comment
    weight UInt32 DEFAULT 1,
    kind String MATERIALIZED substring(body, 1, 1),
    twice UInt64 ALIAS seq_id * 2
)
ENGINE = ReplacingMergeTree(version)
ORDER BY (host_uuid, seq_id);

CREATE TABLE IF NOT EXISTS probe.newest
(
    host_uuid String,
    top AggregateFunction(max, UInt64)
)
ENGINE = AggregatingMergeTree()
ORDER BY host_uuid;

CREATE MATERIALIZED VIEW IF NOT EXISTS probe.newest_mv TO probe.newest AS
SELECT host_uuid, maxState(seq_id) AS top FROM probe.events GROUP BY host_uuid;

CREATE MATERIALIZED VIEW IF NOT EXISTS probe.kinds ENGINE = SummingMergeTree ORDER BY kind AS
SELECT kind, toUInt64(count()) AS c FROM probe.events GROUP BY kind;

CREATE TABLE IF NOT EXISTS probe.notes (k String, v String) ENGINE = MergeTree ORDER BY k;

DROP TABLE IF EXISTS probe.newest_per_host;
CREATE VIEW IF NOT EXISTS probe.newest_per_host AS
SELECT host_uuid, maxMerge(top) AS top FROM probe.newest GROUP BY host_uuid;
