// The walk below the agent root on POSIX (nox_dirs.h) against real folders: a link is followed only when
// it and every folder of its target belong to root or the agent's user and no one else may write them;
// every other link is refused with one line naming it; folders it makes have the asked mode whatever the
// umask.

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nox_dirs.h"
#include "settings_input.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own below `parent`, removed afterwards.
class Scratch {
  public:
    explicit Scratch(const fs::path &parent) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = parent / ("nox_dirs_test." + std::to_string(getpid()) + "." + std::to_string(stamp));
        fs::create_directories(dir_);
        chmod(dir_.c_str(), 0755);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path &path() const { return dir_; }

  private:
    fs::path dir_;
};

struct Walk {
    bool ok = false;
    std::string why;
    struct stat st {};
};

Walk walk(const fs::path &root, const fs::path &dir, bool create, int mode = 0750) {
    Walk w;
    nox::DirHandle d = nox::kNoDir;
    w.ok = nox::open_dir_below_root(root.string(), dir.string(), create, mode, &d, &w.why);
    if (w.ok) {
        EXPECT_EQ(fstat(static_cast<int>(d), &w.st), 0);
        nox::close_dir(d);
    }
    return w;
}

// True when every folder from / down to `dir` belongs to root or this user and is not writable by
// group or others: where a trusted target can be made for the test.
bool trusted_chain(fs::path dir) {
    for (;;) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) return false;
        if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) return false;
        if (dir == dir.root_path()) return true;
        dir = dir.parent_path();
    }
}

// Where the trees of the link tests are made: the first of the build folder (where the test runs),
// TMPDIR, the home folder and the user's runtime folder whose chain is trusted, so that a checkout below a
// folder anyone may write in (/tmp) still gives a place for a trusted target. Empty, with *why naming
// every candidate, when there is none.
fs::path trusted_place(std::string *why) {
    std::string tried;
    std::vector<fs::path> candidates{fs::current_path()};
    for (const char *var : {"TMPDIR", "HOME", "XDG_RUNTIME_DIR"}) {
        const char *v = getenv(var);
        if (v != nullptr && v[0] == '/') candidates.emplace_back(v);
    }
    if (const passwd *pw = getpwuid(geteuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        candidates.emplace_back(pw->pw_dir);
    for (const fs::path &c : candidates) {
        std::error_code ec;
        const fs::path real = fs::canonical(c, ec);
        if (!ec && fs::is_directory(real, ec) && trusted_chain(real)) return real;
        tried += (tried.empty() ? "" : ", ") + c.string();
    }
    *why = "no folder whose chain belongs to root or this user and no one else may write: " + tried;
    return fs::path();
}

TEST(DirsPosixTest, TrustedLinkIsFollowedToItsTarget) {
    std::string why;
    const fs::path place = trusted_place(&why);
    if (place.empty()) GTEST_SKIP() << why;
    Scratch root(place), disk(place);
    fs::create_directories(root.path() / "var");
    chmod((root.path() / "var").c_str(), 0750);
    fs::create_directory_symlink(disk.path(), root.path() / "var/data");
    const Walk w = walk(root.path(), root.path() / "var/data", true);
    ASSERT_TRUE(w.ok) << w.why;
    struct stat target;
    ASSERT_EQ(stat(disk.path().c_str(), &target), 0);
    EXPECT_EQ(w.st.st_ino, target.st_ino);
    // Made below the followed link: the missing parts are made on the target's disk.
    const Walk deeper = walk(root.path(), root.path() / "var/data/a/b", true);
    ASSERT_TRUE(deeper.ok) << deeper.why;
    EXPECT_TRUE(fs::is_directory(disk.path() / "a/b"));
}

TEST(DirsPosixTest, UntrustedLinksAreRefusedWithOneLineNamingThem) {
    std::string why;
    const fs::path place = trusted_place(&why);
    if (place.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *label;
        mode_t target_mode;
        uid_t target_owner;  // -1: this user
        uid_t link_owner;    // -1: this user
        mode_t holder_mode;  // of the folder that holds the link
        bool in_root;        // the link in the root itself (taken as it is), else in ROOT/var
        const char *says;
    };
    const uid_t me = static_cast<uid_t>(-1);
    const uid_t nobody = 65534;
    const bool root_user = geteuid() == 0;
    const Case cases[] = {
        {"target writable by others", 0757, me, me, 0750, false, "may be written by others (mode 0757)"},
        {"target writable by its group", 0770, me, me, 0750, false,
         "may be written by its group (mode 0770)"},
        {"target of another user", 0755, nobody, me, 0750, false, "belongs to uid 65534"},
        {"link made by another user", 0755, me, nobody, 0750, false, "that belongs to uid 65534: refused"},
        // A folder below the root that others may write is tightened before its links are looked at; the
        // root is not, and whoever may write in it could change where its link leads.
        {"link in a root others may write", 0755, me, me, 0777, true, "may be written by others (mode 0777)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if ((c.target_owner != me || c.link_owner != me) && !root_user) continue;  // chown needs root
        Scratch root(place), disk(place);
        const fs::path var = c.in_root ? root.path() : root.path() / "var";
        fs::create_directories(var);
        chmod(var.c_str(), c.holder_mode);
        const fs::path target = disk.path() / "data";
        fs::create_directory(target);
        chmod(target.c_str(), c.target_mode);
        if (c.target_owner != me) {
            ASSERT_EQ(chown(target.c_str(), c.target_owner, static_cast<gid_t>(-1)), 0);
        }
        const fs::path link = var / "data";
        fs::create_directory_symlink(target, link);
        if (c.link_owner != me) {
            ASSERT_EQ(lchown(link.c_str(), c.link_owner, static_cast<gid_t>(-1)), 0);
        }
        const Walk w = walk(root.path(), link / "x", true);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.why.find(link.string() + " is a link to " + target.string()), 0u) << w.why;
        EXPECT_NE(w.why.find(c.says), std::string::npos) << w.why;
        EXPECT_EQ(w.why.find('\n'), std::string::npos);
        EXPECT_FALSE(fs::exists(target / "x")) << "made through the refused link";
        chmod(var.c_str(), 0750);
    }
}

TEST(DirsPosixTest, LinksThatLeadNowhereUsableAreRefused) {
    // A link to a file is told apart from one to a folder only when its target's chain is trusted.
    std::string why;
    const fs::path place = trusted_place(&why);
    if (place.empty()) GTEST_SKIP() << why;
    Scratch root(place);
    const fs::path var = root.path() / "var";
    fs::create_directories(var);
    chmod(var.c_str(), 0750);
    std::ofstream(root.path() / "file").put('x');
    fs::create_symlink(root.path() / "file", var / "to_file");
    fs::create_directory_symlink(root.path() / "missing", var / "dangling");
    const Walk to_file = walk(root.path(), var / "to_file", false);
    EXPECT_FALSE(to_file.ok);
    EXPECT_NE(to_file.why.find("is a link to " + (root.path() / "file").string() + ", not a folder"),
              std::string::npos)
        << to_file.why;
    const Walk dangling = walk(root.path(), var / "dangling", true);
    EXPECT_FALSE(dangling.ok);
    EXPECT_NE(
        dangling.why.find("is a link to " + (root.path() / "missing").string() + " that cannot be followed"),
        std::string::npos)
        << dangling.why;
    EXPECT_FALSE(fs::exists(root.path() / "missing")) << "a dangling link's target was made";
}

TEST(DirsPosixTest, FoldersItMakesHaveTheAskedModeWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        Scratch root(fs::temp_directory_path());
        const mode_t before = umask(mask);
        const Walk w = walk(root.path(), root.path() / "var/log/agent", true, 0750);
        const Walk run = walk(root.path(), root.path() / "var/run", true, 0700);
        umask(before);
        ASSERT_TRUE(w.ok) << w.why;
        ASSERT_TRUE(run.ok) << run.why;
        for (const char *rel : {"var", "var/log", "var/log/agent"}) {
            struct stat st;
            ASSERT_EQ(stat((root.path() / rel).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u) << rel;
        }
        EXPECT_EQ(run.st.st_mode & 07777, 0700u);
    }
}

}  // namespace

// A folder found below the root is the agent's or refused: the agent's own that group or others may write
// is tightened (ROOT/var/run to its user alone) with one line; anyone else's is refused with one line that
// names it and its owner, and nothing is made inside.
TEST(DirsPosixTest, LooseFoldersOfTheAgentAreTightenedOthersAreRefused) {
    struct Case {
        const char *label;
        const char *rel;  // the loose folder, below the root
        mode_t mode;
        uid_t owner;  // -1: this user
        bool refused;
        const char *says;  // in the note when tightened, in *why when refused
        mode_t after;      // when tightened
    };
    const uid_t me = static_cast<uid_t>(-1);
    const uid_t nobody = 65534;
    const Case cases[] = {
        {"the agent's, others may write", "var", 0777, me, false,
         "was writable by others (mode 0777): tightened to 0750", 0750},
        {"the agent's, its group may write", "var/outbox", 0770, me, false,
         "was writable by its group (mode 0770): tightened to 0750", 0750},
        {"the agent's sticky and open", "var/outbox", 01777, me, false,
         "was writable by others (mode 1777): tightened to 0750", 0750},
        {"the endpoint's folder", "var/run", 0777, me, false,
         "was writable by others (mode 0777): tightened to 0700", 0700},
        {"the agent's, others may only read", "var/outbox", 0755, me, false, nullptr, 0755},
        {"another user's, others may write", "var/outbox", 0777, nobody, true, "belongs to uid 65534", 0},
        {"another user's, only its owner may write", "var", 0755, nobody, true, "belongs to uid 65534", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.owner != me && geteuid() != 0) continue;  // chown needs root
        Scratch root(fs::temp_directory_path());
        const fs::path loose = root.path() / c.rel;
        fs::create_directories(loose);
        for (fs::path p = loose; p != root.path(); p = p.parent_path()) chmod(p.c_str(), 0750);
        chmod(loose.c_str(), c.mode);
        if (c.owner != me) {
            ASSERT_EQ(chown(loose.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        std::string notes;
        Walk w;
        nox::DirHandle d = nox::kNoDir;
        w.ok = nox::open_dir_below_root(root.path().string(), (loose / "x").string(), true, 0750, &d, &w.why,
                                        &notes);
        nox::close_dir(d);
        struct stat st;
        ASSERT_EQ(stat(loose.c_str(), &st), 0);
        if (c.refused) {
            EXPECT_FALSE(w.ok);
            EXPECT_EQ(w.why.find(loose.string() + " " + c.says), 0u) << w.why;
            EXPECT_NE(w.why.find(": refused ("), std::string::npos) << w.why;
            EXPECT_EQ(w.why.find('\n'), std::string::npos);
            EXPECT_FALSE(fs::exists(loose / "x")) << "made inside a refused folder";
            EXPECT_EQ(st.st_mode & 07777, c.mode) << "someone else's folder was changed";
            EXPECT_EQ(notes, "");
            continue;
        }
        ASSERT_TRUE(w.ok) << w.why;
        EXPECT_TRUE(fs::is_directory(loose / "x"));
        EXPECT_EQ(st.st_mode & 07777, c.after);
        if (c.says == nullptr) {
            EXPECT_EQ(notes, "");
        } else {
            EXPECT_EQ(notes, loose.string() + " " + c.says + "\n");
        }
        // Held again as it is now: nothing more to say.
        notes.clear();
        w.ok = nox::open_dir_below_root(root.path().string(), (loose / "x").string(), false, 0, &d, &w.why,
                                        &notes);
        nox::close_dir(d);
        EXPECT_TRUE(w.ok) << w.why;
        EXPECT_EQ(notes, "");
    }
}

// A folder of root's that others may write cannot be put right by an agent that is not root: refused.
TEST(DirsPosixTest, ALooseFolderOfRootIsRefusedToAnotherAgent) {
    if (geteuid() == 0) GTEST_SKIP() << "as root, root's folders are the agent's own";
    const fs::path tmp = fs::temp_directory_path();
    struct stat st;
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) == 0) GTEST_SKIP() << tmp << " is not root's open folder";
    // The temporary folder as a part below a root of "/": root's, open to everyone.
    std::string why, notes;
    nox::DirHandle d = nox::kNoDir;
    EXPECT_FALSE(nox::open_dir_below_root("/", tmp.string(), false, 0, &d, &why, &notes));
    EXPECT_EQ(why.find(tmp.string() + " may be written by others (mode "), 0u) << why;
    EXPECT_NE(why.find("and belongs to uid 0 (root): refused ("), std::string::npos) << why;
    EXPECT_EQ(notes, "");
}

// The settings folder ROOT/etc as a package lays it out: a link that root owns to a folder of root's
// elsewhere (/opt/agent/etc -> /etc/agent). Its files are read as the root's own; a link or a target of
// anyone else, a target others may write, or a file that leads further out is refused.
TEST(SettingsLinkPosixTest, ARootOwnedEtcLinkStandsForAFolderInsideTheRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link and its target must be root's";
    std::string why;
    const fs::path place = trusted_place(&why);
    if (place.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *name;
        uid_t link_owner;
        uid_t target_owner;
        mode_t target_mode;
        bool file_leads_out;
        nox_settings::Opened want;
    };
    const Case cases[] = {
        {"root's link to root's folder", 0, 0, 0750, false, nox_settings::Opened::kOk},
        {"the link is someone else's", 65534, 0, 0750, false, nox_settings::Opened::kOutsideRoot},
        {"the folder is someone else's", 0, 65534, 0750, false, nox_settings::Opened::kOutsideRoot},
        {"others may write the folder", 0, 0, 0770, false, nox_settings::Opened::kOutsideRoot},
        {"the file leads out of the folder", 0, 0, 0750, true, nox_settings::Opened::kOutsideRoot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch root(place), conf(place), out(place);
        ASSERT_EQ(chown(conf.path().c_str(), c.target_owner, 0), 0);
        ASSERT_EQ(chmod(conf.path().c_str(), c.target_mode), 0);
        const fs::path etc = root.path() / "etc";
        fs::create_symlink(conf.path(), etc);
        ASSERT_EQ(lchown(etc.c_str(), c.link_owner, 0), 0);
        const fs::path file = conf.path() / "upload.conf";
        if (c.file_leads_out) {
            std::ofstream(out.path() / "x.conf") << "url = http://127.0.0.1/\n";
            fs::create_symlink(out.path() / "x.conf", file);
        } else {
            std::ofstream(file) << "url = http://127.0.0.1/\n";
        }
        std::string text;
        EXPECT_EQ(nox_settings::read_settings_file(root.path().string(), (etc / "upload.conf").string(),
                                                   1 << 16, &text),
                  c.want);
        EXPECT_EQ(text, c.want == nox_settings::Opened::kOk ? "url = http://127.0.0.1/\n" : "");
    }
}
