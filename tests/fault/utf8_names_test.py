"""Invalid UTF-8 from the host: every envelope stays strict JSON (read here with Python's json module
after a strict UTF-8 decode).

- Live host (Linux): a process whose name is the bytes 0xff 0xfe with an overlong '/' in its command
  line runs while the agent inventories the machine; its entry reads U+FFFD where the bytes were.
- Fixture documents (Linux and Windows under Wine): a document holding invalid UTF-8 is refused with a
  line that names it, and the other types still go out.
Under Wine only the fixture case is made: Windows process names are UTF-16, and this script has no way to
start a Windows process whose name is not valid UTF-16."""

import os
import shutil
import subprocess
import time

import fault_lib as fl

FFFD = "\ufffd"


def wait_envelopes(root, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        env = fl.Envelopes(root.outbox)
        if predicate(env):
            return env
        time.sleep(0.1)
    return fl.Envelopes(root.outbox)


def check_strict(failures, env, what):
    failures.check(env.lines > 0, "%s: no envelopes" % what)
    failures.check(env.partial == 0, "%s: %d partial lines" % (what, env.partial))
    failures.check(not env.bad, "%s: envelopes that are not strict JSON: %s" % (what, env.bad[:3]))
    fl.figure("%s_envelopes" % what, env.lines)
    fl.figure("%s_not_strict_json" % what, len(env.bad))


def live_case(root, failures):
    exe_dir = root.dir + ".bin"
    os.makedirs(exe_dir)
    exe = os.path.join(os.fsencode(exe_dir), b"\xff\xfesleep")
    shutil.copy(shutil.which("sleep"), exe)
    # Its command line starts with an argv[0] holding an overlong form of '/'.
    proc_bad = subprocess.Popen([b"/x\xc0\xafy/\xff\xfesleep", b"60"], executable=exe)
    try:
        proc = root.start("--stop-after", "60")
        failures.check(root.wait_for_log("work_thread_func init suc.", 60, proc), "live: agent did not start")
        root.ctl("cmd", "2001", "3")

        def has_process(env):
            return any(m.get("event_id") == "HOST_PROCESS" for m in env.messages)

        env = wait_envelopes(root, has_process, 60)
        check_strict(failures, env, "live")
        names = []
        for m in env.messages:
            if m.get("event_id") != "HOST_PROCESS":
                continue
            for p in m.get("list", []):
                if p.get("pid") == proc_bad.pid and "cmdline" in p:  # not the reduced form
                    names.append((p.get("name"), p.get("cmdline"), p.get("process_path")))
        failures.check(bool(names), "live: process %d not in any HOST_PROCESS envelope" % proc_bad.pid)
        for name, cmdline, path in names:
            failures.check(name == FFFD * 2 + "sleep", "live: name %r" % name)
            failures.check(isinstance(cmdline, str) and cmdline == "/x" + FFFD * 2 + "y/" + FFFD * 2 + "sleep 60",
                           "live: cmdline %r" % cmdline)
            failures.check(isinstance(path, str) and path.endswith("/" + FFFD * 2 + "sleep"), "live: path %r" % path)
        fl.figure("live_bad_name_entries", len(names))
        fl.kill_hard(proc)
    finally:
        proc_bad.kill()
        proc_bad.wait()
        shutil.rmtree(exe_dir, ignore_errors=True)


def fixture_case(root, failures):
    fixtures = root.path("bad-fixtures")
    shutil.copytree(root.fixtures, fixtures)
    with open(os.path.join(fixtures, "HOST_USER.json"), "rb") as f:
        text = f.read()
    # A user name with the bytes 0xff 0xfe in the first text value of the document.
    at = text.index(b'"', text.index(b":") + 1) + 1
    with open(os.path.join(fixtures, "HOST_USER.json"), "wb") as f:
        f.write(text[:at] + b"\xff\xfe" + text[at:])
    proc = root.start("--assets", root.native(fixtures), "--stop-after", "60")
    ok = root.wait_for_log("HOST_USER.json cannot be parsed: invalid UTF-8 at line", 60, proc)
    failures.check(ok, "fixture: no refusal line for HOST_USER.json in the log")
    # The start-up collection of every other type (twelve documents, the refused one aside).
    env = wait_envelopes(root, lambda e: len({m.get("event_id") for m in e.messages}) >= 10, 60)
    fl.kill_hard(proc)
    check_strict(failures, env, "fixture")
    users = [m for m in env.messages if m.get("event_id") == "HOST_USER"]
    failures.check(not users, "fixture: a HOST_USER envelope went out from the refused file")
    fl.figure("fixture_refused_line", 1 if ok else 0)


def main():
    build = fl.build_dir()
    failures = fl.Failures()
    root = fl.AgentRoot(build)
    try:
        fixture_case(root, failures)
    finally:
        root.remove()
    if not root.windows:
        root = fl.AgentRoot(build)
        try:
            live_case(root, failures)
        finally:
            root.remove()
    else:
        print("live case not run under Wine: Windows names are UTF-16, and no process with a name that is not "
              "valid UTF-16 can be started from here", flush=True)
    failures.finish()


if __name__ == "__main__":
    main()
