-- The previous queries.sql, kept as it was: tests/store/fleet_queries_store_test.sh compares the answers
-- of deploy/clickhouse/queries.sql with these, on the same envelopes.
-- The questions an operator asks of the inventory (inventory.* from schema.sql), one query each. Each
-- answers for every host; for one host add `AND host_uuid = '...'` to its WHERE. The values to look for
-- (a port, a package and version, MD5 digests) are examples: change them. Run one with
--   clickhouse-client --query "$(sed -n '/^-- 2\./,/;$/p' queries.sql)"
-- or all with clickhouse-client --multiquery < queries.sql.

-- 1. Hosts and their last report: name, OS and address from the newest HOST_INFO, the time of the newest
-- envelope, and how many envelopes the host sent in the last day.
SELECT host_uuid, host_name, os_name, host_ip, last_report, envelopes_last_day
FROM
(
    SELECT host_uuid,
           argMax(host_ip, send_timestamp) AS host_ip,
           max(send_at) AS last_report,
           uniqExactIf(seq_id, send_time, send_at > now() - 86400) AS envelopes_last_day
    FROM inventory.envelopes
    GROUP BY host_uuid
)
ANY LEFT JOIN
(
    SELECT host_uuid,
           visitParamExtractString(message, 'host_name') AS host_name,
           visitParamExtractString(message, 'os_name') AS os_name
    FROM inventory.envelopes
    WHERE event_id = 'HOST_INFO' AND (host_uuid, event_id, seq_id, send_time) IN
        (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.latest_snapshots WHERE event_id = 'HOST_INFO')
) USING host_uuid
ORDER BY last_report DESC, host_uuid;

-- 2. Which hosts listen on a given port now (here the remote logins: ssh and remote desktop), with the
-- owning process where the agent could see it.
SELECT host_uuid, protocol, local_ip, port, process_name, pid
FROM inventory.latest_items
WHERE event_id = 'HOST_PORT_LISTENING' AND port IN (22, 3389)
ORDER BY host_uuid, port, protocol, local_ip;

-- 3. Which hosts run a given software and version now (here OpenSSL 3.0 from Debian's package, and the
-- Windows builds of SQL Server 2019).
SELECT host_uuid, name, version, architecture
FROM inventory.latest_items
WHERE event_id = 'HOST_SOFTWARE'
  AND ((name = 'openssl' AND version LIKE '3.0.%') OR (name LIKE '%SQL Server 2019%' AND version LIKE '15.0.%'))
ORDER BY host_uuid, name, version;

-- 4. Processes running now whose executable's MD5 is in a given list (lower-case hex digests; here the
-- EICAR test file's, and Debian 12's /usr/bin/bash 5.2.15-2+b8, so that a Debian host answers).
SELECT host_uuid, pid, name, visitParamExtractString(item, 'user') AS user, path, md5
FROM inventory.latest_items
WHERE event_id = 'HOST_PROCESS'
  AND md5 IN ('44d88612fea8a8f36de82e1278abb02f', '7210080490f9fd139c1b44fa0f730988')
ORDER BY host_uuid, pid;

-- 5. Users added on any host in the last day: accounts first seen in a full HOST_USER snapshot of the last
-- 24 hours on a host that had reported its users before (a host's first report adds no one), and whether
-- the account is still there in the newest snapshot. send_timestamp counts whole seconds, so two reports of one
-- second are told apart by the host's sequence number.
SELECT host_uuid, name, first_seen,
       (host_uuid, name) IN (SELECT host_uuid, name FROM inventory.latest_items WHERE event_id = 'HOST_USER') AS present_now
FROM
(
    SELECT host_uuid, name, toDateTime(intDiv(min(send_timestamp), 1000)) AS first_seen,
           min((send_timestamp, seq_id)) AS first_report
    FROM inventory.items
    WHERE event_id = 'HOST_USER' AND (host_uuid, event_id, seq_id, send_time) IN
        (SELECT host_uuid, event_id, seq_id, send_time FROM inventory.full_snapshots WHERE event_id = 'HOST_USER')
    GROUP BY host_uuid, name
)
ANY INNER JOIN
(
    SELECT host_uuid, min((send_timestamp, seq_id)) AS host_first_report
    FROM inventory.full_snapshots
    WHERE event_id = 'HOST_USER'
    GROUP BY host_uuid
) USING host_uuid
WHERE first_report > host_first_report AND first_seen > now() - 86400
ORDER BY host_uuid, first_seen, name;

-- 6. What changed on each host between its last two full snapshots of a type: listening ports opened and
-- closed, software installed, removed and upgraded (any change of version, down as well as up), users
-- added and removed. `before` and `after` hold the owning process of a port and the versions of a package.
-- The ports and process list that an agent's start sends first are left out, so that across a restart
-- this shows what changed while the agent was stopped.
SELECT host_uuid, change, what, before, after
FROM
(
    SELECT host_uuid,
           if(min(is_new) = 1, 'port opened', 'port closed') AS change,
           concat(protocol, ' ', local_ip, ' ', toString(port)) AS what,
           if(min(is_new) = 1, '', any(process_name)) AS before,
           if(min(is_new) = 1, any(process_name), '') AS after
    FROM inventory.last_two_items
    WHERE event_id = 'HOST_PORT_LISTENING'
    GROUP BY host_uuid, protocol, local_ip, port
    HAVING min(is_new) = max(is_new)
    UNION ALL
    SELECT host_uuid,
           multiIf(min(is_new) = 1, 'software installed', max(is_new) = 0, 'software removed', 'software upgraded') AS change,
           if(architecture = '', name, concat(name, ' (', architecture, ')')) AS what,
           arrayStringConcat(arraySort(groupUniqArrayIf(version, is_new = 0)), ', ') AS before,
           arrayStringConcat(arraySort(groupUniqArrayIf(version, is_new = 1)), ', ') AS after
    FROM inventory.last_two_items
    WHERE event_id = 'HOST_SOFTWARE'
    GROUP BY host_uuid, name, architecture
    HAVING min(is_new) = 1 OR max(is_new) = 0 OR before != after
    UNION ALL
    SELECT host_uuid,
           if(min(is_new) = 1, 'user added', 'user removed') AS change,
           name AS what,
           '' AS before,
           '' AS after
    FROM inventory.last_two_items
    WHERE event_id = 'HOST_USER'
    GROUP BY host_uuid, name
    HAVING min(is_new) = max(is_new)
)
ORDER BY host_uuid, change, what;
