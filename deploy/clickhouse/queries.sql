-- The questions an operator asks of the inventory (inventory.* from schema.sql), one query each. Each
-- answers for every host; for one host add `AND host_uuid = '...'` to its WHERE. The values to look for
-- (a port, a package and version, MD5 digests) are examples: change them. Run one with
--   clickhouse-client --query "$(sed -n '/^-- 2\./,/;$/p' queries.sql)"
-- or all with clickhouse-client --multiquery < queries.sql. The items of a snapshot are read through the key of
-- inventory.items, by (event_id, day, host_uuid, seq_id, send_time): a query names its type inside.

-- 1. Hosts and their last report: name, OS and address from the newest HOST_INFO, the time of the newest
-- envelope, and how many envelopes the host sent in the last day.
SELECT host_uuid, host_name, os_name, host_ip, last_report, envelopes_last_day
FROM
(
    SELECT host_uuid, host_ip, last_report, envelopes_last_day
    FROM
    (
        SELECT host_uuid,
               argMaxMerge(last_ip) AS host_ip,
               toDateTime(intDiv(maxMerge(last_timestamp), 1000)) AS last_report
        FROM inventory.heads
        GROUP BY host_uuid
    )
    ANY LEFT JOIN
    (
        SELECT host_uuid, uniqExact(seq_id, send_time) AS envelopes_last_day
        FROM inventory.snapshots
        WHERE toDateTime(intDiv(send_timestamp, 1000)) > now() - 86400
        GROUP BY host_uuid
    ) USING host_uuid
)
ANY LEFT JOIN
(
    SELECT host_uuid,
           visitParamExtractString(message, 'host_name') AS host_name,
           visitParamExtractString(message, 'os_name') AS os_name
    FROM inventory.documents
    WHERE event_id = 'HOST_INFO' AND (host_uuid, seq_id, send_time) IN
        (SELECT host_uuid, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_INFO')
) USING host_uuid
ORDER BY last_report DESC, host_uuid;

-- 2. Which hosts listen on a given port now (here the remote logins: ssh and remote desktop), with the
-- owning process where the agent could see it.
SELECT host_uuid, protocol, local_ip, port, process_name, pid
FROM
(
    SELECT host_uuid, protocol, local_ip, port, process_name, pid
    FROM inventory.items
    WHERE event_id = 'HOST_PORT_LISTENING' AND port IN (22, 3389)
      AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN 
        (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_PORT_LISTENING')
    LIMIT 1 BY host_uuid, seq_id, send_time, item_index
)
ORDER BY host_uuid, port, protocol, local_ip;

-- 3. Which hosts run a given software and version now (here OpenSSL 3.0 from Debian's package, and the
-- Windows builds of SQL Server 2019).
SELECT host_uuid, name, version, architecture
FROM
(
    SELECT host_uuid, name, version, architecture
    FROM inventory.items
    WHERE event_id = 'HOST_SOFTWARE'
      AND ((name = 'openssl' AND version LIKE '3.0.%') OR (name LIKE '%SQL Server 2019%' AND version LIKE '15.0.%'))
      AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN 
        (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_SOFTWARE')
    LIMIT 1 BY host_uuid, seq_id, send_time, item_index
)
ORDER BY host_uuid, name, version;

-- 4. Processes running now whose executable's MD5 is in a given list (lower-case hex digests; here the
-- EICAR test file's, and Debian 12's /usr/bin/bash 5.2.15-2+b8, so that a Debian host answers).
SELECT host_uuid, pid, name, user, path, md5
FROM
(
    SELECT host_uuid, pid, name, visitParamExtractString(item, 'user') AS user, path, md5
    FROM inventory.items
    WHERE event_id = 'HOST_PROCESS'
      AND md5 IN ('44d88612fea8a8f36de82e1278abb02f', '7210080490f9fd139c1b44fa0f730988')
      AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN 
        (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_PROCESS')
    LIMIT 1 BY host_uuid, seq_id, send_time, item_index
)
ORDER BY host_uuid, pid;

-- 5. Users added on any host in the last day: accounts first seen in a full HOST_USER snapshot of the last
-- 24 hours on a host that had reported its users before (a host's first report adds no one), and whether
-- the account is still there in the newest snapshot. send_timestamp counts whole seconds, so two reports of one
-- second are told apart by the host's sequence number. It reads the user lists of every report (they
-- are small), no other type.
SELECT host_uuid, name, first_seen,
       (host_uuid, name) IN (SELECT host_uuid, name FROM inventory.items WHERE event_id = 'HOST_USER'
                             AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN 
        (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_USER')) AS present_now
FROM
(
    SELECT host_uuid, name, toDateTime(intDiv(min(send_timestamp), 1000)) AS first_seen,
           min((send_timestamp, seq_id)) AS first_report
    FROM inventory.items
    WHERE event_id = 'HOST_USER' AND (host_uuid, seq_id, send_time) IN
        (SELECT host_uuid, seq_id, send_time FROM inventory.snapshots WHERE event_id = 'HOST_USER' AND collection_level != 'simple')
    GROUP BY host_uuid, name
)
ANY INNER JOIN
(
    SELECT host_uuid, min((send_timestamp, seq_id)) AS host_first_report
    FROM inventory.snapshots
    WHERE event_id = 'HOST_USER' AND collection_level != 'simple'
    GROUP BY host_uuid
) USING host_uuid
WHERE first_report > host_first_report AND first_seen > now() - 86400
ORDER BY host_uuid, first_seen, name;

-- 6. What changed on each host between its last two full snapshots of a type: listening ports opened and
-- closed, software installed, removed and upgraded (any change of version, down as well as up), users
-- added and removed. `before` and `after` hold the owning process of a port and the versions of a package.
-- The ports and process list that an agent's start sends first are left out, so that across a restart
-- this shows what changed while the agent was stopped. The three types are read together, each item once.
SELECT host_uuid, change, what, before, after
FROM
(
    SELECT host_uuid, event_id,
           multiIf(event_id = 'HOST_PORT_LISTENING', if(lo = 1, 'port opened', 'port closed'),
                   event_id = 'HOST_USER', if(lo = 1, 'user added', 'user removed'),
                   lo = 1, 'software installed', hi = 0, 'software removed', 'software upgraded') AS change,
           what,
           multiIf(event_id = 'HOST_PORT_LISTENING', if(lo = 1, '', owner), event_id = 'HOST_USER', '', versions_before) AS before,
           multiIf(event_id = 'HOST_PORT_LISTENING', if(lo = 1, owner, ''), event_id = 'HOST_USER', '', versions_after) AS after
    FROM
    (
        SELECT host_uuid, event_id,
               any(multiIf(event_id = 'HOST_PORT_LISTENING', concat(protocol, ' ', local_ip, ' ', toString(port)),
                           event_id = 'HOST_SOFTWARE', if(architecture = '', name, concat(name, ' (', architecture, ')')), name)) AS what,
               min(is_new) AS lo, max(is_new) AS hi, any(process_name) AS owner,
               arrayStringConcat(arraySort(groupUniqArrayIf(version, is_new = 0)), ', ') AS versions_before,
               arrayStringConcat(arraySort(groupUniqArrayIf(version, is_new = 1)), ', ') AS versions_after
        FROM
        (
            SELECT host_uuid, event_id, protocol, local_ip, port, process_name, name, architecture, version, rank = 1 AS is_new
            FROM
            (
                SELECT host_uuid, event_id, seq_id, send_time, protocol, local_ip, port, process_name, name, architecture, version
                FROM inventory.items
                WHERE event_id IN ('HOST_PORT_LISTENING', 'HOST_SOFTWARE', 'HOST_USER') AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
                    (SELECT event_id, toDate(send_at), host_uuid, seq_id, send_time FROM inventory.last_two_snapshots
                     WHERE event_id IN ('HOST_PORT_LISTENING', 'HOST_SOFTWARE', 'HOST_USER'))
            )
            ANY INNER JOIN
            (
                SELECT host_uuid, event_id, s.1 AS seq_id, s.2 AS send_time, s.3 AS rank
                FROM
                (
                    SELECT host_uuid, event_id, groupArray((seq_id, send_time, rank)) AS two
                    FROM inventory.last_two_snapshots
                    WHERE event_id IN ('HOST_PORT_LISTENING', 'HOST_SOFTWARE', 'HOST_USER')
                    GROUP BY host_uuid, event_id
                    HAVING count() = 2
                )
                ARRAY JOIN two AS s
            ) USING (host_uuid, event_id, seq_id, send_time)
        )
        GROUP BY host_uuid, event_id,
                 if(event_id = 'HOST_PORT_LISTENING', protocol, name),
                 if(event_id = 'HOST_PORT_LISTENING', local_ip, if(event_id = 'HOST_SOFTWARE', architecture, '')),
                 if(event_id = 'HOST_PORT_LISTENING', port, 0)
    )
    WHERE if(event_id = 'HOST_SOFTWARE', lo = 1 OR hi = 0 OR versions_before != versions_after, lo = hi)
)
ORDER BY host_uuid, change, what;

-- 7. What changed across the fleet in the last hour, with when each change was first seen: for each host
-- and type (listening ports, software, users) with a full snapshot in the last hour, its newest full
-- snapshot against the newest from before the hour (the state an hour ago), with the changes of query 6.
-- first_seen is the send time of the first snapshot of the hour that showed the change as it is now (the
-- port listening, the package at its new version; for what went away, the first without it). What came
-- and went within the hour is not listed. A host whose snapshot before the hour is more than 3 days older
-- than the hour is not compared here (query 6 shows what changed).
SELECT host_uuid, change, what, before, after, first_seen
FROM
(
    SELECT host_uuid, if(in_base = 0, 'port opened', 'port closed') AS change, what, '' AS before, '' AS after,
           toDateTime(intDiv(if(in_base = 0, arrayReduce('min', seen),
               arrayReduce('min', arrayFilter(t -> NOT has(seen, t), hour_times))), 1000)) AS first_seen
    FROM
    (
    SELECT host_uuid, concat(protocol, ' ', local_ip, ' ', toString(port)) AS what, max(is_base) AS in_base, max(is_current) AS in_current,
           groupUniqArrayIf(send_timestamp, is_base = 0) AS seen, any(hour_times) AS hour_times
    FROM (
        SELECT host_uuid, seq_id, send_time, protocol, local_ip, port
        FROM inventory.items
        WHERE event_id = 'HOST_PORT_LISTENING' AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
            (SELECT event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time
             FROM inventory.recent_full_snapshots WHERE event_id = 'HOST_PORT_LISTENING'
               AND toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 - 259200)
    )
    ANY INNER JOIN (
            SELECT host_uuid, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp, s.4 AS is_base,
                   (s.1, s.2) = (newest.2, newest.3) AS is_current, hour_times
            FROM
            (
                SELECT host_uuid,
                       groupArrayIf((seq_id, send_time, send_timestamp), in_hour) AS hour_snaps,
                       argMaxIf((seq_id, send_time, send_timestamp), (send_timestamp, seq_id), in_hour = 0) AS base,
                       countIf(in_hour = 0) AS bases,
                       arrayMap(x -> x.3, hour_snaps) AS hour_times,
                       arrayReverseSort(arrayMap(x -> (x.3, x.1, x.2), hour_snaps))[1] AS newest
                FROM
                (
                    SELECT host_uuid, seq_id, send_time, send_timestamp,
                           toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 AS in_hour
                    FROM inventory.recent_full_snapshots
                    WHERE event_id = 'HOST_PORT_LISTENING'
                )
                GROUP BY host_uuid
                HAVING length(hour_snaps) > 0 AND bases > 0
            )
            ARRAY JOIN arrayPushBack(arrayMap(x -> (x.1, x.2, x.3, 0), hour_snaps), (base.1, base.2, base.3, 1)) AS s
        ) USING (host_uuid, seq_id, send_time)
    GROUP BY host_uuid, protocol, local_ip, port
    )
    WHERE in_base != in_current
    UNION ALL
    SELECT host_uuid,
           multiIf(empty(before_versions), 'software installed', empty(now_versions), 'software removed', 'software upgraded') AS change,
           what,
           arrayStringConcat(arraySort(before_versions), ', ') AS before,
           arrayStringConcat(arraySort(now_versions), ', ') AS after,
           toDateTime(intDiv(if(empty(now_versions),
               arrayReduce('min', arrayFilter(t -> NOT has(arrayMap(x -> x.1, versions_seen), t), hour_times)),
               arrayReduce('min', arrayMap(x -> x.1, arrayFilter(x -> has(now_versions, x.2) AND NOT has(before_versions, x.2), versions_seen)))
                   ), 1000)) AS first_seen
    FROM
    (
    SELECT host_uuid, if(architecture = '', name, concat(name, ' (', architecture, ')')) AS what, max(is_base) AS in_base, max(is_current) AS in_current,
           groupUniqArrayIf(send_timestamp, is_base = 0) AS seen, any(hour_times) AS hour_times,
           groupUniqArrayIf(version, is_base = 1) AS before_versions, groupUniqArrayIf(version, is_current = 1) AS now_versions,
           groupArrayIf((send_timestamp, version), is_base = 0) AS versions_seen
    FROM (
        SELECT host_uuid, seq_id, send_time, name, architecture, version
        FROM inventory.items
        WHERE event_id = 'HOST_SOFTWARE' AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
            (SELECT event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time
             FROM inventory.recent_full_snapshots WHERE event_id = 'HOST_SOFTWARE'
               AND toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 - 259200)
    )
    ANY INNER JOIN (
            SELECT host_uuid, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp, s.4 AS is_base,
                   (s.1, s.2) = (newest.2, newest.3) AS is_current, hour_times
            FROM
            (
                SELECT host_uuid,
                       groupArrayIf((seq_id, send_time, send_timestamp), in_hour) AS hour_snaps,
                       argMaxIf((seq_id, send_time, send_timestamp), (send_timestamp, seq_id), in_hour = 0) AS base,
                       countIf(in_hour = 0) AS bases,
                       arrayMap(x -> x.3, hour_snaps) AS hour_times,
                       arrayReverseSort(arrayMap(x -> (x.3, x.1, x.2), hour_snaps))[1] AS newest
                FROM
                (
                    SELECT host_uuid, seq_id, send_time, send_timestamp,
                           toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 AS in_hour
                    FROM inventory.recent_full_snapshots
                    WHERE event_id = 'HOST_SOFTWARE'
                )
                GROUP BY host_uuid
                HAVING length(hour_snaps) > 0 AND bases > 0
            )
            ARRAY JOIN arrayPushBack(arrayMap(x -> (x.1, x.2, x.3, 0), hour_snaps), (base.1, base.2, base.3, 1)) AS s
        ) USING (host_uuid, seq_id, send_time)
    GROUP BY host_uuid, name, architecture
    )
    WHERE arraySort(before_versions) != arraySort(now_versions)
    UNION ALL
    SELECT host_uuid, if(in_base = 0, 'user added', 'user removed') AS change, what, '' AS before, '' AS after,
           toDateTime(intDiv(if(in_base = 0, arrayReduce('min', seen),
               arrayReduce('min', arrayFilter(t -> NOT has(seen, t), hour_times))), 1000)) AS first_seen
    FROM
    (
    SELECT host_uuid, name AS what, max(is_base) AS in_base, max(is_current) AS in_current,
           groupUniqArrayIf(send_timestamp, is_base = 0) AS seen, any(hour_times) AS hour_times
    FROM (
        SELECT host_uuid, seq_id, send_time, name
        FROM inventory.items
        WHERE event_id = 'HOST_USER' AND (event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time) IN
            (SELECT event_id, toDate(toDateTime(intDiv(send_timestamp, 1000))), host_uuid, seq_id, send_time
             FROM inventory.recent_full_snapshots WHERE event_id = 'HOST_USER'
               AND toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 - 259200)
    )
    ANY INNER JOIN (
            SELECT host_uuid, s.1 AS seq_id, s.2 AS send_time, s.3 AS send_timestamp, s.4 AS is_base,
                   (s.1, s.2) = (newest.2, newest.3) AS is_current, hour_times
            FROM
            (
                SELECT host_uuid,
                       groupArrayIf((seq_id, send_time, send_timestamp), in_hour) AS hour_snaps,
                       argMaxIf((seq_id, send_time, send_timestamp), (send_timestamp, seq_id), in_hour = 0) AS base,
                       countIf(in_hour = 0) AS bases,
                       arrayMap(x -> x.3, hour_snaps) AS hour_times,
                       arrayReverseSort(arrayMap(x -> (x.3, x.1, x.2), hour_snaps))[1] AS newest
                FROM
                (
                    SELECT host_uuid, seq_id, send_time, send_timestamp,
                           toDateTime(intDiv(send_timestamp, 1000)) > now() - 3600 AS in_hour
                    FROM inventory.recent_full_snapshots
                    WHERE event_id = 'HOST_USER'
                )
                GROUP BY host_uuid
                HAVING length(hour_snaps) > 0 AND bases > 0
            )
            ARRAY JOIN arrayPushBack(arrayMap(x -> (x.1, x.2, x.3, 0), hour_snaps), (base.1, base.2, base.3, 1)) AS s
        ) USING (host_uuid, seq_id, send_time)
    GROUP BY host_uuid, name
    )
    WHERE in_base != in_current
)
ORDER BY host_uuid, change, what;
