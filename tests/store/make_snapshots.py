#!/usr/bin/env python3
"""Two asset folders for --assets from the sample host's fixtures: A, and B = A a little later.

B against A: tcp 0.0.0.0 22 (sshd.exe) listening, udp 0.0.0.0 123 no longer; "Wireshark 4.2.2 x64" removed,
"Git" 2.43.0 -> 2.44.0, "openssl" 3.0.13-1~deb12u1 installed; user "intruder" added, "svc_backup" removed.
Both hold a process whose executable is BEACON (a file of the test, for the MD5 query) and one whose
command line carries braces, quotes, backslashes and non-ASCII text (for the split of the items).

    make_snapshots.py FIXTURES A B BEACON
"""
import copy, json, os, sys

fixtures, out_a, out_b, beacon = sys.argv[1:]


def load(name):
    with open(os.path.join(fixtures, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def save(folder, name, doc):
    os.makedirs(folder, exist_ok=True)
    if "list" in doc:
        doc["count"] = len(doc["list"])
    with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)


a = {n[:-5]: load(n[:-5]) for n in os.listdir(fixtures) if n.endswith(".json")}
a["HOST_PROCESS"]["list"] += [
    {"pid": 7001, "ppid": 4, "name": "beacon.exe", "user": "CORP\\svc_update", "cmdline": "beacon.exe --quiet",
     "start_time": "2024-05-20T09:00:00Z", "process_path": beacon, "process_md5": ""},
    {"pid": 7002, "ppid": 4, "name": "odd.exe", "user": "CORP\\k.lindqvist",
     "cmdline": "odd.exe {\"a\":\"}\"} \\\\server\\share [x] {{ Größe }} \"quoted\" \u00e9\u4e2d",
     "start_time": "2024-05-20T09:00:01Z", "process_path": "C:\\Tools\\odd {1}.exe", "process_md5": ""},
]
b = copy.deepcopy(a)
ports = b["HOST_PORT_LISTENING"]["list"]
ports[:] = [p for p in ports if not (p["protocol"] == "udp" and p["local_port"] == 123)]
ports.append({"protocol": "tcp", "local_ip": "0.0.0.0", "local_port": 22, "pid": 3120, "process_name": "sshd.exe",
              "process_path": "C:\\Windows\\System32\\OpenSSH\\sshd.exe"})
software = b["HOST_SOFTWARE"]["list"]
software[:] = [s for s in software if s["name"] != "Wireshark 4.2.2 x64"]
for s in software:
    if s["name"] == "Git":
        s["version"] = "2.44.0"
software.append({"name": "openssl", "version": "3.0.13-1~deb12u1", "publisher": "", "install_date": "",
                 "install_path": ""})
users = b["HOST_USER"]["list"]
users[:] = [u for u in users if u["name"] != "svc_backup"]
users.append({"name": "intruder", "full_name": "", "sid": "S-1-5-21-3623811015-3361044348-30300820-1099",
              "description": "", "enabled": True, "groups": ["Administrators"], "home_dir": "C:\\Users\\intruder",
              "last_login": "", "password_last_set": ""})
for name, doc in a.items():
    save(out_a, name, doc)
for name, doc in b.items():
    save(out_b, name, doc)
