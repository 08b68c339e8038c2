-- Brings a store made by an earlier schema.sql up to this one: once, then schema.sql again.
--
--   clickhouse-client --multiquery < upgrade.sql && clickhouse-client --multiquery < schema.sql
--
-- The new column is computed from the stored documents on read until parts merge, so envelopes stored
-- before the upgrade get it too. The views are made again by schema.sql (they read the new column).
-- Running this a second time fails at the ALTER (the column exists) and changes nothing.

ALTER TABLE inventory.envelopes ADD COLUMN collection_level String MATERIALIZED if(visitParamHas(message, 'collection_level'),
    visitParamExtractString(message, 'collection_level'),
    if(visitParamExtractString(message, 'event_id') = 'HOST_PROCESS' AND position(message, '"list":[{') > 0
       AND NOT visitParamHas(message, 'cmdline'), 'simple', 'full'));

DROP TABLE IF EXISTS inventory.last_two_items;
DROP TABLE IF EXISTS inventory.latest_items;
DROP TABLE IF EXISTS inventory.previous_snapshots;
DROP TABLE IF EXISTS inventory.latest_snapshots;
