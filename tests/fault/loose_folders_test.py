"""Folders under the agent root that others may write. Another user (a throw-away account made for the test
and removed after it) could drop a forged file into a folder of the agent's that is open to everyone, or
hand the agent a folder of its own. The agent's own open folders are tightened when it starts (0750,
var/run 0700), one line each, after which the other user can no longer put anything there; a folder that
belongs to the other user is refused with one line naming it and its owner, and nothing is written into it.
An agent run as the other user refuses a folder of root's that others may write, which it cannot put right.

Under Wine the folders are Unix folders made from outside, which Wine shows the Windows agent with owners and
DACLs made from the Unix owners and modes (an open folder: Everyone's write entry); the Windows agent gives
its own such folder its protected DACL, which Wine keeps as the Unix mode without the others' write bit (the
group's bits it leaves as they were)."""

import os
import pwd
import shutil
import subprocess
import uuid

import fault_lib as fl

LOOSE = ["var", "var/data", "var/outbox", "var/run", "var/log", "var/log/agent", "var/log/agent/host_state"]
TIGHT = {"var/run": 0o700}  # every other folder: 0750


def make_user():
    """A throw-away system account, or None (with the reason) where one cannot be made."""
    if os.geteuid() != 0:
        return None, "making a user needs root"
    if shutil.which("useradd") is None or shutil.which("userdel") is None:
        return None, "no useradd/userdel"
    name = "noxloose%s" % uuid.uuid4().hex[:8]
    p = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        return None, "useradd failed: %s" % p.stdout.decode("utf-8", "replace").strip()
    return name, None


def drop_as(user, path):
    """Whether `user` could create the file `path` (the attempt made by a process running as that user)."""
    account = pwd.getpwnam(user)
    p = subprocess.run(["python3", "-c", "open(%r, 'x').write('{}\\n')" % path], user=account.pw_uid,
                       group=account.pw_gid, extra_groups=[], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
    return p.returncode == 0


def agent_lines(p):
    return [l for l in p.stderr.decode("utf-8", "replace").splitlines() if not l.startswith("wine: ")]


def main():
    build = fl.build_dir()
    user, why = make_user()
    if user is None:
        fl.skip(why)
    failures = fl.Failures()
    uid = pwd.getpwnam(user).pw_uid
    root = fl.AgentRoot(build)
    try:
        # The root as an installation has it (others may pass through it), its folders open to everyone.
        os.chmod(root.dir, 0o755)
        for rel in LOOSE:
            os.makedirs(root.path(rel), exist_ok=True)
            os.chmod(root.path(rel), 0o777)
        failures.check(drop_as(user, root.path("var/outbox/replay-00000000000000000001.probe")),
                       "the other user cannot write in an open folder: the test shows nothing")
        os.unlink(root.path("var/outbox/replay-00000000000000000001.probe"))

        p = subprocess.run(root.agent + ["--root", root.native(root.dir), "--assets", root.native(root.fixtures),
                                         "--stop-after", "2"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        lines = agent_lines(p)
        failures.check(p.returncode == 0, "open folders of the agent's: exit %d: %s" % (p.returncode, lines))
        tightened = 0
        for rel in LOOSE:
            mode = os.stat(root.path(rel)).st_mode & 0o7777
            if root.windows:
                want = "%s let S-1-1-0 (" % root.native(root.path(rel))
                # What Wine keeps of the DACL in the Unix mode: no write for others (the group's bits stay).
                ok = failures.check(mode & 0o002 == 0, "%s still open to others under Wine (mode %04o)" % (rel, mode))
            else:
                tight = TIGHT.get(rel, 0o750)
                want = "%s was writable by others (mode 0777): tightened to %04o" % (root.path(rel), tight)
                ok = failures.check(mode == tight, "%s: mode %04o, not %04o" % (rel, mode, tight))
            said = [l for l in lines if want in l]
            ok &= failures.check(len(said) == 1, "%s: %d lines '%s' in: %s" % (rel, len(said), want, lines))
            tightened += 1 if ok else 0
        fl.figure("loose_folders_tightened", tightened)
        drop = root.path("var/outbox/replay-00000000000000000002.jsonl")
        failures.check(not drop_as(user, drop), "the other user still drops files into var/outbox")
        failures.check(not os.path.exists(drop), "a dropped file is in var/outbox")

        # A folder of the other user's, open to everyone or not: refused before anything is written into it.
        refused = 0
        for rel, mode in [("var/outbox", 0o777), ("var/data", 0o755), ("var/run", 0o700)]:
            for name in os.listdir(root.path(rel)):
                os.unlink(os.path.join(root.path(rel), name))
            os.chown(root.path(rel), uid, -1)
            os.chmod(root.path(rel), mode)
            p = subprocess.run(root.agent + ["--root", root.native(root.dir), "--assets",
                                             root.native(root.fixtures), "--stop-after", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            lines = agent_lines(p)
            ok = failures.check(p.returncode != 0, "%s of another user: the agent exited 0" % rel)
            ok &= failures.check(len(lines) == 1, "%s of another user: not one line: %s" % (rel, lines))
            if root.windows:
                # Wine shows another Unix user as S-1-5-7, owning the folder with full access.
                want = "%s lets S-1-5-7 (" % root.native(root.path(rel))
                ok &= failures.check(any("belongs to S-1-5-7: refused" in l for l in lines),
                                     "%s: the owner is not named in %s" % (rel, lines))
            else:
                want = "%s belongs to uid %d (%s)" % (root.path(rel), uid, user)
            ok &= failures.check(any(want in l for l in lines), "%s: expected '%s' in %s" % (rel, want, lines))
            ok &= failures.check(os.listdir(root.path(rel)) == [], "%s of another user: written into: %s"
                                 % (rel, os.listdir(root.path(rel))))
            ok &= failures.check(os.stat(root.path(rel)).st_mode & 0o7777 == mode,
                                 "%s of another user: its mode was changed" % rel)
            refused += 1 if ok else 0
            os.chown(root.path(rel), 0, -1)
            os.chmod(root.path(rel), TIGHT.get(rel, 0o750))
        fl.figure("foreign_folders_refused", refused)

        # Root's folder open to everyone, to an agent that is not root: it cannot put it right, so it refuses.
        # (Under Wine the other user would need a Wine prefix of its own.)
        if not root.windows:
            for rel in LOOSE:
                os.chmod(root.path(rel), 0o755)
            os.chmod(root.path("var"), 0o777)
            account = pwd.getpwnam(user)
            p = subprocess.run(root.agent + ["--root", root.dir, "--assets", root.fixtures, "--stop-after", "2"],
                               user=account.pw_uid, group=account.pw_gid, extra_groups=[],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            lines = agent_lines(p)
            want = "%s may be written by others (mode 0777) and belongs to uid 0 (root): refused" % root.path("var")
            failures.check(p.returncode != 0, "root's open var/ to another user's agent: it exited 0")
            failures.check(len(lines) == 1 and want in lines[0],
                           "root's open var/ to another user's agent: expected one '%s', got %s" % (want, lines))
            failures.check(os.stat(root.path("var")).st_mode & 0o7777 == 0o777, "root's var/ was changed")
    finally:
        root.remove()
        subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures.finish()


if __name__ == "__main__":
    main()
