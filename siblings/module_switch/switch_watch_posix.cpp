// The settings watcher on POSIX: a thread started when the plug-in is loaded that reads the settings every
// 250 ms, stopped and joined when the plug-in is unloaded (or the process exits). The stop request wakes
// it at once, so unloading never waits for a full period.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "switch_record.h"
#include "wyrbase.h"

namespace {

class Watcher {
  public:
    Watcher() {
        // The record is right before the loader hands out its address.
        ms::poll_settings();
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            error_output(LOG_ERR, __FILE__, __LINE__,
                         "module switch: no watcher thread; settings changes need a restart");
        }
    }

    ~Watcher() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

  private:
    void run() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "nox-ms-watch");  // so that it can be told in ps and in tests
#endif
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(ms::kPollMs), [this] { return stop_; })) {
            lock.unlock();
            ms::poll_settings();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // guarded by mu_
    std::thread thread_;
};

Watcher g_watcher;

}  // namespace
