// The upload plug-in: `_upload2mgr` appends one envelope text per call as one line to the outbox,
// ROOT/var/outbox, and answers 0 only once the line is on disk (or, while the disk refuses writes, held in
// memory up to a bound and written in order as soon as it takes them); it never waits on the network. A
// sender thread delivers the outbox to the management server named in ROOT/etc/upload.conf. The agent host
// starts it at start-up (nox_upload2mgr_init), so that what an earlier run left goes out at once; otherwise
// the first `_upload2mgr` starts it.

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "nox_siblings.h"
#include "outbox.h"
#include "outbox_os.h"
#include "sender.h"
#include "transport.h"
#include "wyr_runtime.h"

namespace {

// The outbox of every thread of the process: appends serialise on its own lock.
upload::Outbox g_outbox;

// The sender thread. g_thread_mu serialises start and stop; g_running is read on every upload.
std::mutex g_thread_mu;
std::atomic<bool> g_running{false};
bool g_held = false;  // stopped by nox_upload2mgr_uninit: an upload does not start it again
upload::Thread g_thread;
std::atomic<bool> g_stop{false};  // read by the transport too, to abort a POST in flight

// Wakes the sender early: an append, or the stop.
std::mutex g_wake_mu;
std::condition_variable g_wake_cv;
bool g_woken = false;  // guarded by g_wake_mu

std::string agent_root() {
    char root[4096];
    if (wyr_get_agent_root(root, sizeof root) != 0) return std::string();
    return root;
}

void wake_sender() {
    {
        std::lock_guard<std::mutex> lock(g_wake_mu);
        g_woken = true;
    }
    g_wake_cv.notify_one();
}

void sender_main() {
    try {
        std::unique_ptr<upload::Clock> clock = upload::system_clock();
        upload::SenderDeps deps;
        deps.outbox = &g_outbox;
        deps.clock = clock.get();
        deps.transport = [](const upload::Settings &s, std::string *error) {
            return upload::make_transport(s, &g_stop, error);
        };
        deps.read_file = upload::read_small_file;
        deps.root = agent_root;
        upload::Sender sender(std::move(deps));
        std::unique_lock<std::mutex> lock(g_wake_mu);
        while (!g_stop.load()) {
            lock.unlock();
            int64_t wait = 1000;
            try {
                // Envelopes that the disk refused go first, as soon as it takes writes again.
                const bool held = g_outbox.flush_held() > 0;
                wait = sender.step();
                if (held && wait > upload::kSettingsPollMs) wait = upload::kSettingsPollMs;
            } catch (...) {
                WYR_LOG(LOG_ERR, "upload: out of memory in the sender; trying again in 1 s");
            }
            lock.lock();
            if (g_stop.load()) break;
            if (wait > 0 && !g_woken) {
                g_wake_cv.wait_for(lock, std::chrono::milliseconds(wait),
                                   [] { return g_stop.load() || g_woken; });
            }
            g_woken = false;
        }
        lock.unlock();
        sender.stopped();
    } catch (...) {
        WYR_LOG(LOG_ERR, "upload: the sender stopped: out of memory");
    }
}

void start_sender(bool explicit_start) {
    if (g_running.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_thread_mu);
    if (explicit_start) g_held = false;
    if (g_running.load() || g_held) return;
    g_stop.store(false);
    if (!upload::start_thread(sender_main, &g_thread)) {
        WYR_LOG(LOG_ERR, "upload: cannot start the sender thread; envelopes stay in the outbox");
        return;
    }
    g_running.store(true, std::memory_order_release);
}

void stop_sender() {
    std::lock_guard<std::mutex> lock(g_thread_mu);
    g_held = true;
    if (!g_running.load()) return;
    g_stop.store(true);
    wake_sender();
    upload::abort_transfers();
    upload::join_thread(&g_thread);
    g_running.store(false);
    // A clean stop: what the disk refused is written now if it can be; the rest lives only in memory.
    const uint64_t left = g_outbox.flush_held();
    if (left > 0) {
        const upload::Figures f = g_outbox.figures();
        WYR_LOG(
            LOG_ERR,
            "upload: delivery stops with %I64u envelopes held in memory that the outbox does not take (%s); "
            "they are lost if the agent ends before it takes them",
            left, f.hold_cause.c_str());
    }
}

bool is_one_line(const char *text, uint32_t len) {
    return len > 0 && memchr(text, '\n', len) == nullptr && memchr(text, '\r', len) == nullptr &&
           memchr(text, '\0', len) == nullptr;
}

// Unloading the plug-in stops its thread where the OS allows joining it then (see join_at_unload).
struct StopAtUnload {
    ~StopAtUnload() {
        if (upload::join_at_unload()) stop_sender();
    }
} g_stop_at_unload;

}  // namespace

extern "C" int32_t nox_upload2mgr_init(void) {
    try {
        start_sender(true);
        return g_running.load() ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

extern "C" void nox_upload2mgr_uninit(void) {
    try {
        stop_sender();
    } catch (...) {
    }
}

extern "C" int32_t _upload2mgr(int32_t one, const char *text, uint32_t len, int32_t one2) {
    if (text == nullptr || one != 1 || one2 != 1) return NOX_UPLOAD_BAD_ARGUMENT;
    if (!is_one_line(text, len)) {
        WYR_LOG(LOG_ERR, "upload refused: an envelope of %I32u bytes is not one line of text", len);
        try {
            g_outbox.note_refusal("an envelope of " + std::to_string(len) + " bytes is not one line of text");
        } catch (...) {
        }
        return NOX_UPLOAD_REFUSED;
    }
    try {
        start_sender(false);
        const std::string root = agent_root();
        if (root.empty()) {
            WYR_LOG(LOG_ERR, "upload failed: the agent root is unknown");
            return NOX_UPLOAD_NO_OUTBOX;
        }
        int os_error = 0;
        std::string why;
        const int status = g_outbox.append(root, text, len, &os_error, &why);
        if (status != 0) {
            WYR_LOG(LOG_ERR, "upload failed: %s, status %d, error %d", why.c_str(), status, os_error);
            g_outbox.note_refusal(why + " (status " + std::to_string(status) + ", error " +
                                  std::to_string(os_error) + ")");
            wake_sender();
            return status;
        }
        if (g_running.load(std::memory_order_relaxed)) wake_sender();
        return 0;
    } catch (...) {
        WYR_LOG(LOG_ERR, "upload failed: out of memory");
        return NOX_UPLOAD_WRITE_FAILED;
    }
}
