/* What only the named pipe endpoint has: the pipe's name derived from the root, the security of the pipe
 * and of its folder, one agent per root, an endpoint file that clients never trust, and which users the
 * endpoint admits. */
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_runtime.h"
#include "ipc_test_support.h"
#include "ipc_transport.h"
#include "nox_utf16.h"
#include "pipe_name_windows.h"
#include "pipe_security_windows.h"

namespace ipc_test {
namespace {

using IpcPipeEndpointTest = IpcTest;
using wyr_ipc::win::fnv1a64;
using wyr_ipc::win::normalized_root;
using wyr_ipc::win::pipe_name;

// A SID from its text form, freed with the test.
struct Sid {
    // The conversion allocates the SID with LocalAlloc, which is why the destructor hands it to
    // LocalFree. If the text cannot be converted the pointer stays null; LocalFree accepts that,
    // and the test asserts that its SIDs are set before using them.
    PSID sid = nullptr;
    explicit Sid(const wchar_t *text) { ConvertStringSidToSidW(text, &sid); }
    ~Sid() { LocalFree(sid); }
    // A copy would hold the same pointer, and the second destructor would free it again.
    Sid(const Sid &) = delete;
    Sid &operator=(const Sid &) = delete;
};

// Pads to a fixed 16 digits, so a value of 1 gives 0000000000000001; the buffer holds those digits
// and the terminator.
std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7f become where char is signed.
std::string lower_ascii(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Binary mode keeps "\r\n" as two characters, which the comparisons with the endpoint file rely
// on. A file that cannot be opened gives an empty string, so the caller's comparison fails instead
// of an exception being thrown.
std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A failed conversion is recorded as a test failure, but the caller still goes on with whatever
// the string holds.
std::wstring wide(const std::string &s) {
    std::wstring w;
    EXPECT_TRUE(nox::to_utf16(s, &w)) << s;
    return w;
}

// Wine's ntdll exports this function and the one of Windows does not, so finding the export is
// enough and it is not called.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The text serves only as trace output in expect_private_dacl, so a failed conversion gives a
// placeholder instead of failing the test.
std::string sddl_of(PSECURITY_DESCRIPTOR sd) {
    wchar_t *text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr)) {
        return "(no SDDL)";
    }
    std::string s;
    if (!nox::to_utf8(text, &s)) s = "(no SDDL)";
    LocalFree(text);
    return s;
}

// Expects a protected DACL of exactly two allow entries, one for this process's user and one for SYSTEM
// (one entry when this process runs as SYSTEM), each granting everything and none inherited.
void expect_private_dacl(PSECURITY_DESCRIPTOR sd, PACL dacl, const char *what) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // The ASSERT macros return from this helper alone. The calling test carries on and still
    // reaches its LocalFree of the descriptor, so this function must not free it.
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision)) << what;
    SCOPED_TRACE(std::string(what) + ": " + sddl_of(sd));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << what << ": the DACL takes in inherited entries";
    // A null DACL differs from an empty one, which admits nobody. The check must also come before
    // the count below, which reads through the pointer.
    ASSERT_NE(dacl, nullptr) << what << ": a null DACL admits everyone";
    std::vector<unsigned char> own = wyr_ipc::win::own_user_sid();
    ASSERT_FALSE(own.empty());
    // For a process running as SYSTEM the two expected users are the same one, so a single entry
    // stands for both.
    ASSERT_EQ(dacl->AceCount, IsWellKnownSid(own.data(), WinLocalSystemSid) ? 1 : 2) << what;
    bool saw_own = false;
    bool saw_system = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw)) << what;
        // Every kind of entry starts with the same header, so AceType can be read through this
        // cast. Mask and SidStart have this layout only once the type check on the next line has
        // passed.
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << what << " entry " << i;
        EXPECT_EQ(ace->Header.AceFlags & INHERITED_ACE, 0) << what << " entry " << i;
        // Full access can show up as the generic right as it was written, or mapped to the
        // specific file rights; both forms are accepted.
        EXPECT_TRUE(ace->Mask == GENERIC_ALL || (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
            << what << " entry " << i << " grants only 0x" << std::hex << ace->Mask;
        // The SID is stored inside the entry, starting at SidStart, so its address serves as the
        // SID pointer. It is valid only as long as the descriptor is.
        PSID sid = const_cast<DWORD *>(&ace->SidStart);
        // These are two separate tests, not an either-or: when running as SYSTEM the single entry
        // has to set both flags.
        if (EqualSid(sid, own.data())) saw_own = true;
        if (IsWellKnownSid(sid, WinLocalSystemSid)) saw_system = true;
    }
    EXPECT_TRUE(saw_own) << what << ": no entry for this user";
    EXPECT_TRUE(saw_system) << what << ": no entry for SYSTEM";
}

// Roots that cannot be opened get a pipe name from this hash, so a changed result would change
// those names. Empty input returns the start value of 64-bit FNV-1a untouched.
TEST(IpcPipeName, FnvKnownAnswers) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST_F(IpcPipeEndpointTest, PipeNameIsTheRootFoldersIdentity) {
    const std::string root = root_str();
    uint32_t volume = 0;
    uint64_t id = 0;
    ASSERT_TRUE(wyr_ipc::win::folder_identity(root, &volume, &id));
    char ident[32];
    // The identity is 8 hex digits of volume, a dash and 16 hex digits of folder id, both
    // zero-padded. Volume 0x1a and id 0x2b give 0000001a-000000000000002b.
    std::snprintf(ident, sizeof ident, "%08x-%016llx", static_cast<unsigned>(volume),
                  static_cast<unsigned long long>(id));
    const std::string expected = std::string("\\\\.\\pipe\\nox-agent-") + ident;
    EXPECT_EQ(pipe_name(root), expected);

    // Spellings of the same folder name the same pipe; another folder names another.
    std::string upper = root;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string slashes = root;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    // The folder has to exist for the "a folder below" case to compare two real identities and not
    // a real one with a hashed path.
    ASSERT_TRUE(CreateDirectoryW(wide(root + "\\sub").c_str(), nullptr));
    std::wstring short_name(1024, L'\0');
    const DWORD n =
        GetShortPathNameW(wide(root).c_str(), &short_name[0], static_cast<DWORD>(short_name.size()));
    // The call returns 0 on failure and the needed size when the buffer is too small. Both leave
    // an empty string here, and the 8.3 case below then falls back to the plain root.
    short_name.resize(n < short_name.size() ? n : 0);
    std::string short_root;
    nox::to_utf8(short_name, &short_root);
    struct Case {
        const char *label;
        std::string root;
        bool same;
    } cases[] = {
        {"upper case", upper, true},
        {"forward slashes", slashes, true},
        {"trailing separator", root + "\\", true},
        {"dot segments", root + "\\sub\\..\\.", true},
        {"long-path prefix", "\\\\?\\" + root, true},
        {"8.3 name", short_root.empty() ? root : short_root, true},
        {"a folder below", root + "\\sub", false},
        {"a sibling that does not exist", root + "x", false},
    };
    for (const Case &c : cases) {
        // Comparing the equality with the flag lets one loop check both the spellings that must
        // match and the folders that must not.
        EXPECT_EQ(pipe_name(c.root) == expected, c.same) << c.label << ": " << c.root;
    }
    // A root that cannot be opened is named by its path in one spelling, as before.
    EXPECT_EQ(pipe_name(root + "x"), "\\\\.\\pipe\\nox-agent-" + hex16(fnv1a64(lower_ascii(root + "x"))));
    EXPECT_EQ(normalized_root(root + "x"), lower_ascii(root + "x"));
    // With no folder to open, upper and lower case must still meet in one name; the lower-casing
    // in the normalized path does that.
    EXPECT_EQ(pipe_name(upper + "X"), pipe_name(root + "x"));
    // Neither an empty root nor one that is not valid UTF-8 (the byte 0xff never occurs in it) has
    // a pipe, and the empty name reports that.
    EXPECT_EQ(pipe_name(""), "");
    EXPECT_EQ(pipe_name("bad \xff utf-8"), "");

    // The endpoint file names the pipe for people.
    ASSERT_EQ(ipc_endpoint_start(), 0);
    EXPECT_EQ(file_content(endpoint_file()), expected + "\r\n");
}

TEST_F(IpcPipeEndpointTest, PipeAdmitsOnlyThisUserAndSystem) {
    // Registering a handler is enough to bring the endpoint up, so there is no explicit start
    // before the pipe is opened.
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    // Opening it for READ_CONTROL is a connection too; the endpoint sees it end without a request.
    HANDLE h =
        CreateFileW(wide(pipe_name(root_str())).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
    // Closing before the assertions keeps a failure from leaking the connection. The descriptor is
    // a separate allocation and outlives the handle; dacl points into it, so only sd is freed, and
    // only after the check.
    CloseHandle(h);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    expect_private_dacl(sd, dacl, "pipe");
    LocalFree(sd);

    wyr_ipc_answer a{};
    // A real request after the bare connection shows that the endpoint still serves once a client
    // has left without asking anything.
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
}

TEST_F(IpcPipeEndpointTest, RunFolderIsOpenOnlyToThisUserAndSystem) {
    // Wine keeps a file's DACL only as Unix mode bits and reports one made up from them.
    if (under_wine()) GTEST_SKIP() << "Wine does not keep the DACLs of files";
    // Even a folder that was there before, open to everyone, is narrowed.
    const std::string dir = root_str() + "\\var\\run";
    // CreateDirectoryW makes one level at a time, so the parent comes first. Without security
    // attributes both folders take their access from above, which is what the start has to
    // replace.
    ASSERT_TRUE(CreateDirectoryW(wide(root_str() + "\\var").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr));
    ASSERT_EQ(ipc_endpoint_start(), 0);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    expect_private_dacl(sd, dacl, "var\\run");
    LocalFree(sd);
}

TEST_F(IpcPipeEndpointTest, OneEndpointPerRoot) {
    ASSERT_EQ(ipc_endpoint_start(), 0);
    // A second agent on the same root (here: a second listener in this process) cannot take the name.
    std::unique_ptr<wyr_ipc::Listener> second;
    EXPECT_EQ(wyr_ipc::Listener::open(root_str(), &second), -3);
    EXPECT_FALSE(second);
    // The listener that loses must neither rewrite nor remove the file that belongs to the one
    // already serving.
    EXPECT_EQ(file_content(endpoint_file()), pipe_name(root_str()) + "\r\n")
        << "the first agent's file was lost";
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0) << "the first agent stopped serving";
    wyr_ipc_answer_free(&a);
}

TEST_F(IpcPipeEndpointTest, PipeNameTakenByAnotherProgramBlocksTheStart) {
    // The squatter allows unlimited instances, so the refusal below cannot come from an instance
    // limit.
    HANDLE squatter = CreateNamedPipeW(wide(pipe_name(root_str())).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ipc_endpoint_start(), -3);
    // Registration tries to start the endpoint too and passes on the same code, and neither failed
    // attempt may leave an endpoint file behind.
    EXPECT_EQ(register_handler("probe", &kTestOps), -3);
    EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
    // A pipe name disappears with its last handle. The start after this must succeed in the same
    // process, so an earlier failure must not be remembered.
    CloseHandle(squatter);
    EXPECT_EQ(ipc_endpoint_start(), 0) << "the name is free again";
}

TEST_F(IpcPipeEndpointTest, ClientDerivesThePipeNameItself) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    struct Case {
        const char *label;
        bool remove;
        std::string content;
    } cases[] = {
        {"another pipe's name", false, "\\\\.\\pipe\\somewhere-else\r\n"},
        {"nonsense", false, std::string("\0\xff", 2)},
        {"no file", true, ""},
    };
    for (const Case &c : cases) {
        if (c.remove) {
            std::filesystem::remove(endpoint_file());
        } else {
            // The temporary stream is closed at the end of this statement, so the false content is
            // in place before the call below. The agent is already running and its pipe is
            // unchanged; a client that went by the file would miss it.
            std::ofstream(endpoint_file(), std::ios::binary | std::ios::trunc) << c.content;
        }
        wyr_ipc_answer a{};
        EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0) << c.label;
        EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED) << c.label;
        wyr_ipc_answer_free(&a);
    }
}

TEST(IpcPipePeerCheck, AdmitsOnlyTheAgentsUserAndSystem) {
    const std::vector<unsigned char> own_bytes = wyr_ipc::win::own_user_sid();
    ASSERT_FALSE(own_bytes.empty());
    // PSID is a pointer to non-const data, so the table needs a modifiable copy of the bytes.
    std::vector<unsigned char> own = own_bytes;
    Sid system(L"S-1-5-18");
    Sid other_user(L"S-1-5-21-1111111111-2222222222-3333333333-1001");
    Sid administrators(L"S-1-5-32-544");
    Sid everyone(L"S-1-1-0");
    ASSERT_TRUE(system.sid && other_user.sid && administrators.sid && everyone.sid);
    struct Case {
        const char *label;
        PSID peer;
        PSID agent;
        bool allowed;
        const char *refusal;
    } cases[] = {
        {"the agent's own user", own.data(), own.data(), true, ""},
        {"SYSTEM", system.sid, own.data(), true, ""},
        {"another user", other_user.sid, own.data(), false,
         "refused: peer user S-1-5-21-1111111111-2222222222-3333333333-1001 is not allowed"},
        {"the administrators group", administrators.sid, own.data(), false,
         "refused: peer user S-1-5-32-544 is not allowed"},
        {"everyone", everyone.sid, own.data(), false, "refused: peer user S-1-1-0 is not allowed"},
        {"no SID", nullptr, own.data(), false, "refused: peer user (unknown) is not allowed"},
        {"a user, to an agent running as SYSTEM", own.data(), system.sid, false, nullptr},
        {"SYSTEM, to an agent running as SYSTEM", system.sid, system.sid, true, ""},
    };
    for (const Case &c : cases) {
        std::string refusal;
        EXPECT_EQ(wyr_ipc::win::peer_sid_allowed(c.peer, c.agent, &refusal), c.allowed) << c.label;
        // A null refusal means the text is not compared: in that case it would contain the SID of
        // whoever runs the test, which is not known beforehand. An empty string, by contrast,
        // requires that an admitted peer leaves no message.
        if (c.refusal != nullptr) {
            EXPECT_EQ(refusal, c.refusal) << c.label;
        }
    }
}

}  // namespace
}  // namespace ipc_test
