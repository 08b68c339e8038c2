/* The security of the agent's pipe on Windows: which users may talk to the agent (nox_identity.h's
 * endpoint rule: its own user and SYSTEM), the protected DACLs that keep everyone else from the pipe and from
 * ROOT\var\run, and the checks each side makes of the process at the other end. */
#include "pipe_security_windows.h"

// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "nox_identity.h"
#include "nox_utf16.h"
#include "wyrbase.h"

namespace wyr_ipc {
namespace win {
namespace {

// Reads user SIDs from process tokens and decides by them who may use the pipe, and builds the
// access lists for the pipe and its folder. Both ends run the same test: the pipe gives the
// process id at the far end, its token gives a SID, and peer_sid_allowed compares that with this
// process's own. A SID travels as a byte vector, and an empty one means failure and leads to
// refusal. The descriptors for pipe and folder come from one SDDL builder, so both admit the same
// two accounts.
struct HandleCloser {
    void operator()(void *h) const {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, and unique_ptr skips its
        // deleter only for null, so both values are tested here.
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A security descriptor from SDDL; released with LocalFree.
PSECURITY_DESCRIPTOR security_from(const std::string &sddl) {
    std::wstring w;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!nox::to_utf16(sddl, &w) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return nullptr;
    }
    return sd;
}

// Access for SYSTEM and, unless the agent runs as SYSTEM itself, for this user; nothing inherited.
std::string private_sddl(PSID own, const char *flags, const char *rights) {
    std::string sddl = std::string("D:P(A;") + flags + ";" + rights + ";;;SY)";
    if (!IsWellKnownSid(own, WinLocalSystemSid))
        sddl += std::string("(A;") + flags + ";" + rights + ";;;" + sid_text(own) + ")";
    return sddl;
}

}  // namespace

std::string sid_text(PSID sid) {
    return nox::sid_text(sid);
}

bool peer_sid_allowed(PSID peer, PSID own, std::string *refusal) {
    if (nox::sid_trusted(nox::Trust::kEndpointPeer, peer, own)) return true;
    *refusal = "refused: peer user " + sid_text(peer) + " is not allowed";
    return false;
}

std::vector<unsigned char> process_user_sid(DWORD pid) {
    if (pid == GetCurrentProcessId()) return own_user_sid();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    std::vector<unsigned char> sid = nox::process_user_sid(process);
    const DWORD err = GetLastError();
    CloseHandle(process);
    SetLastError(err);
    return sid;
}

std::vector<unsigned char> own_user_sid() {
    return nox::own_user_sid();
}

PSECURITY_DESCRIPTOR pipe_security(PSID own) {
    return security_from(private_sddl(own, "", "GA"));
}

// The folder is checked and restricted through one handle, so a junction put in its place is not followed.
int make_private_dir(const std::string &dir, PSID own) {
    std::wstring w;
    if (!nox::to_utf16(dir, &w)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: folder %s is not valid UTF-8", dir.c_str());
        return -1;
    }
    // The parents as on POSIX (mkdir -p); a parent that cannot be made shows in the last step.
    for (size_t pos = 1; pos < w.size(); ++pos) {
        // Separators after a drive colon or another separator are skipped: for "C:\a\b" the one at
        // index 2 is passed over and the one at index 4 creates "C:\a". The last component is left
        // for the call below, which applies the private descriptor.
        if (w[pos] != L'\\' || w[pos - 1] == L'\\' || w[pos - 1] == L':') continue;
        (void)CreateDirectoryW(w.substr(0, pos).c_str(), nullptr);
    }
    // Must outlive both sa and dacl, which point into this descriptor. OICI lets files and
    // subfolders made inside inherit the same entries.
    std::unique_ptr<void, decltype(&LocalFree)> sd(security_from(private_sddl(own, "OICI", "FA")),
                                                   &LocalFree);
    if (!sd) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot build the folder's security (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd.get(), FALSE};
    // The descriptor applies only to a folder created here, which is thus private from the start;
    // an existing one keeps its old DACL until SetSecurityInfo below.
    if (!CreateDirectoryW(w.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot create folder %s (error %u)", dir.c_str(),
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    // Backup semantics are required to open a directory at all. FILE_FLAG_OPEN_REPARSE_POINT opens
    // a junction itself, so its attribute shows in the check below, and WRITE_DAC is what
    // SetSecurityInfo needs on this handle.
    UniqueHandle h(CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        WYR_LOG(LOG_ERR, "ipc endpoint: %s is not a folder", dir.c_str());
        return -1;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // Preset so that a descriptor without a readable DACL ends in the error branch.
    DWORD err = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) && present) {
        // The protected flag cuts off entries inherited from the parent folder; owner and group
        // are passed as null and stay unchanged.
        err = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, dacl, nullptr);
    }
    if (err != ERROR_SUCCESS) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot restrict folder %s to this user (error %u)", dir.c_str(),
                static_cast<unsigned>(err));
        return -1;
    }
    return 0;
}

bool pipe_server_allowed(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    const std::vector<unsigned char> own = own_user_sid();
    std::vector<unsigned char> server = process_user_sid(pid);
    if (own.empty() || server.empty()) return false;
    // Needed by the shared rule but dropped, since this caller reports only yes or no.
    std::string refusal;
    return peer_sid_allowed(server.data(), const_cast<unsigned char *>(own.data()), &refusal);
}

bool pipe_client_allowed(HANDLE pipe, std::string *refusal) {
    ULONG pid = 0;
    std::vector<unsigned char> peer;
    // A failed lookup leaves peer empty, so it gets the same refusal as a process whose token
    // cannot be read.
    if (GetNamedPipeClientProcessId(pipe, &pid)) peer = process_user_sid(pid);
    const std::vector<unsigned char> own = own_user_sid();
    if (peer.empty() || own.empty()) {
        *refusal = "refused: the peer's credentials are not available";
        return false;
    }
    return peer_sid_allowed(peer.data(), const_cast<unsigned char *>(own.data()), refusal);
}

}  // namespace win
}  // namespace wyr_ipc
