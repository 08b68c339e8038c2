/* The watches on Windows: registry change notifications on the Uninstall keys of both registry views and
 * of every loaded user hive (HOST_SOFTWARE), a change notification on the folder of IIS's
 * applicationHost.config (HOST_WEB_SITE, HOST_WEB_SERVICE), and fingerprints of the local accounts and the
 * listening sockets taken once a minute (HOST_USER, HOST_PORT_LISTENING). Every notification is asked for
 * with an event that is only tested, never waited on, when the library is called: there is no thread. A
 * registry notification is tied to the thread that asked for it unless the system takes
 * REG_NOTIFY_THREAD_AGNOSTIC; where it does not, the end of that thread signals the event, which is then one
 * change more, no change lost. */
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../watch.h"
#include "nox_utf16.h"
#include "windows_host.h"

#ifndef REG_NOTIFY_THREAD_AGNOSTIC
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L
#endif

namespace asset_collection {
namespace {

constexpr uint32_t kWeb = type_bit(E_HOST_WEB_SITE) | type_bit(E_HOST_WEB_SERVICE);
constexpr uint32_t kSoftware = type_bit(E_HOST_SOFTWARE);
constexpr const wchar_t *kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr DWORD kKeyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

std::string narrow(std::wstring_view wide) {
    std::string out;
    return nox::to_utf8(wide, &out) ? out : std::string("?");
}

std::string error_text(DWORD code) {
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out = narrow(std::wstring_view(text, n));
    if (text != nullptr) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}

// One watched Uninstall key.
struct KeyWatch {
    HKEY key = nullptr;
    HANDLE event = nullptr;
};

class WindowsWatches final : public WatchBackend {
  public:
    ~WindowsWatches() override {
        for (auto &k : keys_) close(k.second);
        close_iis();
    }

    uint32_t arm(const std::string &root, uint32_t types) override {
        std::vector<std::string> lines;
        uint32_t appeared = 0;
        incomplete_ = false;
        if ((types & kSoftware) != 0) {
            appeared |= arm_keys(&lines);
            incomplete_ = true;  // user hives come and go: the list of them is looked at again
        } else {
            for (auto &k : keys_) close(k.second);
            keys_.clear();
        }
        if ((types & kWeb) != 0) {
            appeared |= arm_iis(root, &lines);
        } else {
            close_iis();
        }
        // Each line once; IIS not being there is a host's normal state, the rest is trouble.
        std::set<std::string> now(lines.begin(), lines.end());
        for (const std::string &line : now) {
            if (told_.count(line) != 0) continue;
            if (line.find(" is not there to watch") != std::string::npos) {
                WYR_LOG(LOG_INFO, "%s", line.c_str());
            } else {
                WYR_LOG(LOG_ERR, "%s", line.c_str());
            }
        }
        told_ = std::move(now);
        const uint32_t out = armed_once_ ? appeared : 0;
        armed_once_ = true;
        return out;
    }

    bool incomplete() const override { return incomplete_; }

    uint32_t drain(int64_t age_ms[ASSET_TYPE_COUNT]) override {
        uint32_t changed = 0;
        uint64_t newest_software = 0, newest_web = 0;  // FILETIME values; 0: not told
        bool software_untimed = false;
        for (auto it = keys_.begin(); it != keys_.end();) {
            if (WaitForSingleObject(it->second.event, 0) != WAIT_OBJECT_0) {
                ++it;
                continue;
            }
            changed |= kSoftware;
            const uint64_t when = key_written(it->second.key);
            if (when == 0) software_untimed = true;
            newest_software = std::max(newest_software, when);
            if (notify(it->second) != ERROR_SUCCESS) {  // the key went (its hive unloaded): looked for again
                close(it->second);
                it = keys_.erase(it);
                incomplete_ = true;
                continue;
            }
            ++it;
        }
        if (iis_ != INVALID_HANDLE_VALUE && WaitForSingleObject(iis_, 0) == WAIT_OBJECT_0) {
            changed |= kWeb;
            newest_web =
                std::max(written_time(iis_folder_), written_time(iis_folder_ + "\\applicationHost.config"));
            if (!FindNextChangeNotification(iis_)) {
                close_iis();
                incomplete_ = true;
            }
        }
        FILETIME now_ft;
        GetSystemTimeAsFileTime(&now_ft);
        const uint64_t now = (static_cast<uint64_t>(now_ft.dwHighDateTime) << 32) | now_ft.dwLowDateTime;
        const auto age = [now](uint64_t when) {
            return when != 0 && now > when ? static_cast<int64_t>((now - when) / 10000) : 0;
        };
        age_ms[E_HOST_SOFTWARE] = software_untimed ? 0 : age(newest_software);
        age_ms[E_HOST_WEB_SITE] = age_ms[E_HOST_WEB_SERVICE] = age(newest_web);
        return changed;
    }

    uint32_t fingerprinted() const override {
        return type_bit(E_HOST_USER) | type_bit(E_HOST_PORT_LISTENING);
    }

    bool fingerprint(int32_t type, const std::string &, uint64_t *out) override {
        const live::WindowsApi &api = live::system_api();
        std::vector<std::string> keys;
        if (type == E_HOST_PORT_LISTENING) {
            std::vector<live::SocketEntry> sockets;
            if (!api.sockets(&sockets)) return false;
            for (const live::SocketEntry &s : sockets) {
                keys.push_back(s.protocol + " " + s.address + " " + std::to_string(s.port) + " " +
                               std::to_string(s.pid));
            }
        } else if (type == E_HOST_USER) {
            std::vector<live::UserEntry> users;
            if (!api.users(&users)) return false;
            for (live::UserEntry &u : users) {
                // Everything the document holds but the last logon, which moves with every logon.
                std::sort(u.groups.begin(), u.groups.end());
                std::string k = u.name + "\n" + u.sid + "\n" + u.full_name + "\n" + u.comment + "\n" +
                                u.home_dir + "\n" + (u.detailed ? "1" : "0") + (u.disabled ? "1" : "0") +
                                (u.locked ? "1" : "0") + (u.password_never_expires ? "1" : "0");
                for (const std::string &g : u.groups) k += "\n" + g;
                keys.push_back(std::move(k));
            }
        } else {
            return false;
        }
        std::sort(keys.begin(), keys.end());
        uint64_t h = kFingerprintSeed;
        for (const std::string &k : keys) h = fingerprint_mix(h, k);
        *out = h;
        return true;
    }

    bool settled(int32_t, const std::string &) override { return true; }

  private:
    static uint64_t filetime(const FILETIME &ft) {
        return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }

    // The newest last-write time of a key and of its subkeys (an entry's values are written in its own
    // subkey); 0 when it cannot be read.
    static uint64_t key_written(HKEY key) {
        FILETIME ft;
        if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, &ft) != ERROR_SUCCESS)
            return 0;
        uint64_t newest = filetime(ft);
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD len = 256;
            const LONG rc = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, &ft);
            if (rc == ERROR_MORE_DATA) continue;
            if (rc != ERROR_SUCCESS) break;
            newest = std::max(newest, filetime(ft));
        }
        return newest;
    }

    // A file's or folder's last-write time; 0 when it cannot be looked at.
    static uint64_t written_time(const std::string &path) {
        std::wstring w;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!nox::to_utf16(path, &w) || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
            return 0;
        return filetime(data.ftLastWriteTime);
    }

    static void close(KeyWatch &k) {
        if (k.key != nullptr) RegCloseKey(k.key);
        if (k.event != nullptr) CloseHandle(k.event);
        k = KeyWatch();
    }

    void close_iis() {
        if (iis_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(iis_);
        iis_ = INVALID_HANDLE_VALUE;
    }

    LONG notify(KeyWatch &k) {
        if (thread_agnostic_) {
            const LONG rc =
                RegNotifyChangeKeyValue(k.key, TRUE, kKeyFilter | REG_NOTIFY_THREAD_AGNOSTIC, k.event, TRUE);
            if (rc != ERROR_INVALID_PARAMETER) return rc;
            thread_agnostic_ = false;  // a system before Windows 8
        }
        return RegNotifyChangeKeyValue(k.key, TRUE, kKeyFilter, k.event, TRUE);
    }

    // The Uninstall keys there are now: both views of the machine's, and each loaded user hive's.
    uint32_t arm_keys(std::vector<std::string> *lines) {
        struct Wanted {
            HKEY hive;
            std::wstring path;
            REGSAM view;
        };
        std::map<std::string, Wanted> wanted;  // shown name -> where
        wanted["HKLM\\...\\Uninstall (64-bit view)"] = {
            HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", KEY_WOW64_64KEY};
        wanted["HKLM\\...\\Uninstall (32-bit view)"] = {
            HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", KEY_WOW64_32KEY};
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD len = 256;
            const LONG rc = RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_MORE_DATA) continue;
            if (rc != ERROR_SUCCESS) break;
            const std::wstring sid(name, len);
            if (sid.size() > 8 && sid.compare(sid.size() - 8, 8, L"_Classes") == 0) continue;
            wanted["HKU\\" + narrow(sid) + "\\...\\Uninstall"] = {HKEY_USERS, sid + L"\\" + kUninstall, 0};
        }
        uint32_t appeared = 0;
        for (auto it = keys_.begin(); it != keys_.end();) {
            if (wanted.count(it->first) != 0) {
                ++it;
                continue;
            }
            close(it->second);  // its hive was unloaded
            it = keys_.erase(it);
            appeared |= kSoftware;
        }
        for (const auto &w : wanted) {
            if (keys_.count(w.first) != 0) continue;
            KeyWatch k;
            LONG rc = RegOpenKeyExW(w.second.hive, w.second.path.c_str(), 0,
                                    KEY_NOTIFY | KEY_READ | w.second.view, &k.key);
            if (rc == ERROR_FILE_NOT_FOUND)
                continue;  // a user without programs of their own: looked for again
            if (rc == ERROR_SUCCESS) {
                k.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                rc = k.event == nullptr ? static_cast<LONG>(GetLastError()) : notify(k);
            }
            if (rc != ERROR_SUCCESS) {
                close(k);
                lines->push_back("asset watch: " + w.first + " cannot be watched (" +
                                 error_text(static_cast<DWORD>(rc)) +
                                 "); HOST_SOFTWARE sees its changes on its schedule only");
                continue;
            }
            keys_[w.first] = k;
            appeared |= kSoftware;
        }
        return appeared;
    }

    uint32_t arm_iis(const std::string &root, std::vector<std::string> *lines) {
        const std::string config = live::iis_config_path(live::system_api());
        const std::string folder = live::HostFiles(root).at(config.substr(0, config.rfind('\\')));
        if (iis_ != INVALID_HANDLE_VALUE && folder == iis_folder_) return 0;
        close_iis();
        std::wstring w;
        if (folder.empty() || !nox::to_utf16(folder, &w)) return 0;
        iis_ = FindFirstChangeNotificationW(
            w.c_str(), FALSE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
        if (iis_ == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            incomplete_ = true;
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                lines->push_back(
                    "asset watch: HOST_WEB_SERVICE, HOST_WEB_SITE: " + folder +
                    " is not there to watch; IIS's sites are collected on their schedule until it "
                    "appears");
            } else {
                lines->push_back("asset watch: " + folder + " cannot be watched (" + error_text(err) +
                                 "); HOST_WEB_SERVICE, HOST_WEB_SITE see its changes on their schedule only");
            }
            return 0;
        }
        iis_folder_ = folder;
        return kWeb;
    }

    std::map<std::string, KeyWatch> keys_;  // shown name -> its watch
    HANDLE iis_ = INVALID_HANDLE_VALUE;
    std::string iis_folder_;
    bool thread_agnostic_ = true;
    bool armed_once_ = false;
    bool incomplete_ = false;
    std::set<std::string> told_;
};

}  // namespace

std::unique_ptr<WatchBackend> make_watch_backend() {
    return std::make_unique<WindowsWatches>();
}

}  // namespace asset_collection
