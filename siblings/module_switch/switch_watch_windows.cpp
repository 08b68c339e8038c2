// The settings watcher on Windows: a thread-pool timer armed when the DLL is attached that reads the
// settings every 250 ms. Its callbacks hold a reference to this DLL (SetThreadpoolCallbackLibrary), so
// FreeLibrary cannot unmap the code under a running callback, and the detach only has to stop the timer.
// At process exit the pool's threads are already gone and nothing is waited for.

#include <windows.h>

#include <string>

#include "nox_utf16.h"
#include "switch_record.h"

namespace {

PTP_TIMER g_timer = nullptr;
TP_CALLBACK_ENVIRON g_env;

VOID CALLBACK on_timer(PTP_CALLBACK_INSTANCE, PVOID, PTP_TIMER) {
    ms::poll_settings();
}

void start_watcher(HINSTANCE self) {
    InitializeThreadpoolEnvironment(&g_env);
    SetThreadpoolCallbackLibrary(&g_env, self);
    g_timer = CreateThreadpoolTimer(on_timer, nullptr, &g_env);
    if (g_timer == nullptr) return;
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-(static_cast<LONGLONG>(ms::kPollMs) * 10000));  // relative, 100 ns
    FILETIME ft;
    ft.dwLowDateTime = due.LowPart;
    ft.dwHighDateTime = due.HighPart;
    SetThreadpoolTimer(g_timer, &ft, ms::kPollMs, 0);
}

void stop_watcher() {
    if (g_timer == nullptr) return;
    SetThreadpoolTimer(g_timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(g_timer, TRUE);
    CloseThreadpoolTimer(g_timer);
    g_timer = nullptr;
    DestroyThreadpoolEnvironment(&g_env);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(self);
        ms::poll_settings();  // the record is right before the loader hands out its address
        start_watcher(self);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        stop_watcher();
    }
    return TRUE;
}
