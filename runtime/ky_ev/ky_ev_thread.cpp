// The portable half of ky_ev_create_isolated_thread: checks the request, prepares the thread's loop before
// the thread exists (so a thread never runs without one), and the thread body that runs the caller's fn.

#include <stdint.h>

#include <new>

#include "ky_ev.h"
#include "ky_ev_internal.h"
#include "ky_ev_runtime.h"

namespace ky_ev {
namespace {

// What the creating thread hands to the new one; the new thread frees it.
struct StartRecord {
    ky_thread_fn fn;
    void *arg;
    Loop *loop;
};

}  // namespace

unsigned run_isolated_thread(void *start_record) {
    StartRecord *record = static_cast<StartRecord *>(start_record);
    const ky_thread_fn fn = record->fn;
    void *const arg = record->arg;
    adopt_thread_loop(record->loop);
    delete record;
    const unsigned result = fn(arg);
    ky_ev_detach_loop();
    return result;
}

}  // namespace ky_ev

extern "C" KY_EV_API int ky_ev_create_isolated_thread(void **handle, void *security, size_t stack_size,
                                                      ky_thread_fn fn, void *arg, uint32_t flags,
                                                      uint32_t *thread_id) {
    if (handle == nullptr) return -1;
    *handle = nullptr;
    // Security attributes and creation flags (a suspended start) have no meaning here; refusing them beats
    // starting a thread other than the one asked for.
    if (security != nullptr || fn == nullptr || flags != 0) return -1;

    ky_ev::Loop *loop = ky_ev::new_loop();
    if (loop == nullptr) return -1;
    auto *record = new (std::nothrow) ky_ev::StartRecord{fn, arg, loop};
    if (record == nullptr) {
        ky_ev::delete_loop(loop);
        return -1;
    }
    uint32_t id = 0;
    const int rc = ky_ev::os_start_thread(handle, stack_size, record, &id);
    if (rc != 0) {
        delete record;
        ky_ev::delete_loop(loop);
        *handle = nullptr;
        return rc;
    }
    if (thread_id != nullptr) *thread_id = id;
    return 0;
}
