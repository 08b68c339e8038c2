// The agent host as the Windows service HostStateAgent: the service mode under the Service Control
// Manager, its registration (with delayed automatic start, recovery actions and the Event Log source) and
// its removal. The status machine and the recovery policy are in service_control.cpp.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_messages.h"
#include "agent_os.h"
#include "nox_utf16.h"
#include "operator_copy.h"
#include "service.h"
#include "service_control.h"
#include "wyr_runtime.h"

// Splits the command line between a plain agent run, a run under the service manager, and
// registering or removing the service. In service mode run_service saves the arguments and blocks
// in the dispatcher, which starts service_main on a second thread and delivers controls to
// control_handler. Both threads drive control_machine under status_mu; it answers through
// manager_sink, which calls SetServiceStatus or wakes the agent's stop wait. The agent's standard
// error flows through a pipe to a reader thread and on to the Event Log. A run ends in
// finish_service, whether the agent returns or calls exit_now, and its steps must keep their
// order.
static_assert(static_cast<DWORD>(agent::ServiceState::stopped) == SERVICE_STOPPED, "state numbers");
static_assert(static_cast<DWORD>(agent::ServiceState::start_pending) == SERVICE_START_PENDING,
              "state numbers");
static_assert(static_cast<DWORD>(agent::ServiceState::stop_pending) == SERVICE_STOP_PENDING, "state numbers");
static_assert(static_cast<DWORD>(agent::ServiceState::running) == SERVICE_RUNNING, "state numbers");
// control_handler hands the manager's code to ServiceControl unconverted, so a mismatch here would
// send a stop to the default branch, which answers "not implemented".
static_assert(agent::kControlStop == SERVICE_CONTROL_STOP &&
                  agent::kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
                  agent::kControlPreshutdown == SERVICE_CONTROL_PRESHUTDOWN &&
                  agent::kControlInterrogate == SERVICE_CONTROL_INTERROGATE,
              "control numbers");
static_assert(agent::kAcceptStop == SERVICE_ACCEPT_STOP &&
                  agent::kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
                  agent::kAcceptPreshutdown == SERVICE_ACCEPT_PRESHUTDOWN,
              "accept bits");
static_assert(agent::kErrorCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED &&
                  agent::kErrorServiceSpecific == ERROR_SERVICE_SPECIFIC_ERROR,
              "error numbers");
// configure_service casts the recovery type straight to SC_ACTION_TYPE and relies on this.
static_assert(static_cast<int>(agent::RecoveryAction::restart) == static_cast<int>(SC_ACTION_RESTART),
              "action numbers");

namespace agent {

// Defined in agent_os_windows.cpp: wakes wait_for_stop, and the hook exit_now calls before it ends the
// process.
void request_stop();
extern void (*exit_hook)(int status);

namespace {

const wchar_t kServiceName[] = L"HostStateAgent";
const wchar_t kDisplayName[] = L"Host State Agent";
const wchar_t kDescription[] =
    L"Takes this host's inventory (processes, users, ports, software, web services) and delivers it to the "
    L"management server.";
// The last part of the key must equal kServiceName: RegisterEventSourceW looks the source up by
// that name to find the message file written here.
const wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\HostStateAgent";
// How long the manager holds back a shutdown for this service: 10 s more than the 20000 ms stop
// wait hint, so a stop that uses its whole hint still fits.
constexpr DWORD kPreshutdownTimeoutMs = 30000;

// Strings inside the program are UTF-8 and the Windows calls used here are the wide ones, so text
// is converted with wide on the way in and narrow on the way out.
std::wstring wide(const std::string &s) {
    std::wstring w;
    nox::to_utf16(s, &w);
    return w;
}

std::string narrow(const std::wstring &w) {
    std::string s;
    nox::to_utf8(w, &s);
    return s;
}

// Takes the code as a value so that callers read GetLastError first, before another call can
// replace it. Where the system has no text the buffer stays zero and only the number is given: 5
// becomes "error 5: Access is denied" on an English system, an unknown code just "error N".
std::string error_text(DWORD e) {
    wchar_t buf[512] = {0};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf, 512,
                   nullptr);
    std::string s = narrow(buf);
    // System messages end in a full stop and a line break, which would break up the one-line
    // messages this is put into.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return "error " + std::to_string(e) + (s.empty() ? "" : ": " + s);
}

// ---- Event Log ------------------------------------------------------------------------------------------

// The source handle, opened once by the service thread before anything is reported and kept for the life of
// the process (a null handle writes nothing).
HANDLE event_source = nullptr;

void write_event(WORD type, DWORD id, const std::vector<std::string> &texts) {
    if (event_source == nullptr) return;
    std::vector<std::wstring> wide_texts;
    // Both loops are needed: the pointers may be taken only once wide_texts has stopped growing,
    // because growth moves the strings and a short string keeps its characters inside the object.
    for (const std::string &t : texts) wide_texts.push_back(wide(t));
    std::vector<LPCWSTR> strings;
    for (const std::wstring &w : wide_texts) strings.push_back(w.c_str());
    ReportEventW(event_source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0, strings.data(),
                 nullptr);
}

// The Event Log's entry type and message for a line an operator acts on.
WORD event_type(EventKind kind) {
    switch (kind) {
        case EventKind::error:
            return EVENTLOG_ERROR_TYPE;
        case EventKind::warning:
            return EVENTLOG_WARNING_TYPE;
        case EventKind::information:
            break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

DWORD event_message(EventKind kind) {
    return kind == EventKind::warning ? MSG_AGENT_WARNING : MSG_AGENT_ERROR;
}

// A line of the log that an operator acts on: to the Event Log with its level when the agent runs as a
// service (the source is open before the agent starts), else to the console's standard error.
void copy_line(int severity, const char *text) {
    try {
        uint64_t held_back = 0;
        if (!copy_passes(&held_back)) return;
        if (event_source != nullptr) {
            if (held_back > 0)
                write_event(EVENTLOG_WARNING_TYPE, MSG_AGENT_WARNING, {held_back_text(held_back)});
            const EventKind kind = event_kind(severity);
            write_event(event_type(kind), event_message(kind), {text});
            return;
        }
        std::string line;
        if (held_back > 0) line = stderr_line(StderrForm::plain, WYR_LOG_WARNING, held_back_text(held_back));
        line += stderr_line(StderrForm::plain, severity, text);
        fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // Out of memory: the log file has the line.
    }
}

// ---- service mode -----------------------------------------------------------------------------------------

// The status handle and the machine behind it; the service thread and the control handler's thread meet
// under status_mu.
SERVICE_STATUS_HANDLE status_handle = nullptr;
std::mutex status_mu;

class ManagerSink : public ServiceSink {
  public:
    // Runs with status_mu held, on the service thread or the control handler's thread, so the
    // statuses reach the manager in the order the machine made them.
    void report(const ServiceStatus &s) override {
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = static_cast<DWORD>(s.state);
        st.dwControlsAccepted = s.controls_accepted;
        st.dwWin32ExitCode = s.win32_exit_code;
        st.dwServiceSpecificExitCode = s.service_exit_code;
        st.dwCheckPoint = s.check_point;
        st.dwWaitHint = s.wait_hint_ms;
        if (status_handle != nullptr) SetServiceStatus(status_handle, &st);
    }
    // The namespace is required: without it the name finds this method and the call recurses
    // without end.
    void request_stop() override { agent::request_stop(); }
};

ManagerSink manager_sink;
// Keeps a reference to manager_sink, which is therefore defined first and destroyed later.
ServiceControl control_machine(manager_sink);

// The agent's arguments without --service, kept for the service thread.
std::vector<char *> agent_args;
// Set by run_service before the dispatcher starts, since service_main has a fixed signature and
// cannot be given it.
AgentMain agent_entry = nullptr;

// The agent's error lines (standard error) go to the Event Log while it runs as a service: there is no
// console to show them, and the first refusals come before the log is open.
HANDLE error_read = nullptr;
// Has to be joined before the program's static objects are destroyed, because destroying a
// joinable std::thread ends the process through std::terminate; flush_errors does the join.
std::thread error_reader;

void read_error_lines() {
    // Holds the start of a line whose end has not arrived yet, as one read may bring half a line
    // or several.
    std::string pending;
    char buf[1024];
    DWORD got = 0;
    // The read fails once the last write end of the pipe is closed and the pipe is empty, which is
    // how the thread ends.
    while (ReadFile(error_read, buf, sizeof buf, &got, nullptr) && got > 0) {
        pending.append(buf, got);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) write_event(EVENTLOG_ERROR_TYPE, MSG_AGENT_ERROR, {line});
        }
        // Checked after complete lines are taken out, and a read adds at most 1024 bytes, so a
        // piece has between 4097 and 5120 bytes.
        if (pending.size() > 4096) {  // one endless line is written in pieces
            write_event(EVENTLOG_ERROR_TYPE, MSG_AGENT_ERROR, {pending});
            pending.clear();
        }
    }
    // The last line may have come without a line break before the pipe was closed.
    if (!pending.empty()) write_event(EVENTLOG_ERROR_TYPE, MSG_AGENT_ERROR, {pending});
}

void capture_errors() {
    HANDLE write_end = nullptr;
    if (!CreatePipe(&error_read, &write_end, nullptr, 0)) return;
    // On success the descriptor owns write_end, so from here on it is closed with _close and no
    // longer with CloseHandle. Text mode writes a line break as CR LF; the reader strips the CR.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_TEXT);
    // On failure standard error is not captured and error_reader is never started, which
    // flush_errors recognises; the service runs on without its error lines in the Event Log.
    if (fd < 0 || _dup2(fd, 2) != 0) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(write_end);
        CloseHandle(error_read);
        error_read = nullptr;
        return;
    }
    // Descriptor 2 must be the only write end left. With this copy open, closing 2 in flush_errors
    // would not end the pipe and the join there would wait forever.
    _close(fd);
    // For code that asks Windows for the error handle instead of writing through the C runtime.
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    // Without a buffer a line reaches the reader as soon as it is written, even if the process
    // dies right after.
    setvbuf(stderr, nullptr, _IONBF, 0);
    error_reader = std::thread(read_error_lines);
}

// Every error line written so far is in the Event Log once this returns: the write end is closed and the
// reader has drained the pipe.
void flush_errors() {
    // Nothing to drain when the capture failed.
    if (!error_reader.joinable()) return;
    fflush(stderr);
    _close(2);
    error_reader.join();
}

// The end of a service run: the stop (or the failure) in the Event Log, then stopped to the manager, then
// the process ends (the plug-in's worker has no stop of its own).
[[noreturn]] void finish_service(int status) {
    // Comes first so that the agent's last error lines stand before the stop or failure record
    // they explain.
    flush_errors();
    if (status == 0)
        write_event(EVENTLOG_INFORMATION_TYPE, MSG_AGENT_STOPPED, {});
    else
        write_event(EVENTLOG_ERROR_TYPE, MSG_AGENT_FAILED, {std::to_string(status)});
    {
        // The events have to be written before this: once stopped is reported the dispatcher in
        // run_service returns and the main thread can end the process. A status of 3 reaches the
        // manager as ERROR_SERVICE_SPECIFIC_ERROR with the specific code 3.
        std::lock_guard<std::mutex> lock(status_mu);
        control_machine.stopped(status);
    }
    // exit_now calls the hook, which is this function; left set, it would come back here instead
    // of ending the process.
    exit_hook = nullptr;
    exit_now(status);
}

// The lock is held through control_machine and on into agent::request_stop. The mutex is not
// recursive, so nothing reached from there may call service_running or finish_service on this
// thread.
DWORD WINAPI control_handler(DWORD code, DWORD, LPVOID, LPVOID) {
    std::lock_guard<std::mutex> lock(status_mu);
    return control_machine.control(code);
}

void WINAPI service_main(DWORD, LPWSTR *) {
    // Comes before any report, because ManagerSink drops statuses while the handle is null.
    status_handle = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
    if (status_handle == nullptr) return;  // the manager cannot be told anything; it times the start out
    {
        std::lock_guard<std::mutex> lock(status_mu);
        control_machine.starting();
    }
    // Must precede capture_errors: its reader thread uses event_source without a lock.
    event_source = RegisterEventSourceW(nullptr, kServiceName);
    capture_errors();
    // Set before the agent runs, so that an exit_now deep inside it still reports stopped;
    // otherwise the manager would take the exit for a crash and apply the recovery actions.
    exit_hook = finish_service;
    // The closing null pointer is in the vector but not in the count, as for argv in main.
    const int status = agent_entry(static_cast<int>(agent_args.size()) - 1, agent_args.data());
    finish_service(status);
}

int run_service(int argc, char **argv, AgentMain agent_main) {
    agent_entry = agent_main;
    for (int i = 0; i < argc; i++) {
        // Only the pointers are kept; argv outlives them because the main thread stays in the
        // dispatcher during the run. For "agent --service --root D:\data" the agent sees "agent
        // --root D:\data" and an argc of 3.
        if (strcmp(argv[i], "--service") != 0) agent_args.push_back(argv[i]);
    }
    agent_args.push_back(nullptr);
    // The table wants a writable name, so the constant is copied: 14 letters and the terminator.
    wchar_t name[sizeof kServiceName / sizeof kServiceName[0]];
    memcpy(name, kServiceName, sizeof name);
    const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    // Blocks until the service has reported stopped. It fails at once with the error tested below
    // when the program was started by hand, as from a console.
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD e = GetLastError();
        if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            fprintf(stderr,
                    "host-state-agent: --service is for the service manager; start the service with "
                    "'net start HostStateAgent', or run the agent without --service\n");
        else
            fprintf(stderr, "host-state-agent: cannot reach the service manager: %s\n",
                    error_text(e).c_str());
        return 1;
    }
    return 0;
}

// ---- registration -----------------------------------------------------------------------------------------

struct ScHandle {
    // Owns one handle and must not be copied, or it would be closed twice. In the functions below
    // the service is declared after the manager and so is closed before it.
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h != nullptr) CloseServiceHandle(h);
    }
};

std::string default_data_root() {
    wchar_t buf[MAX_PATH] = {0};
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
    // 0 means the variable is not set; MAX_PATH or more is the size it would need, with nothing
    // usable in the buffer. The empty result makes install_service ask for --root.
    if (n == 0 || n >= MAX_PATH) return std::string();
    return narrow(buf) + "\\Host State Agent";
}

bool register_event_source(const std::wstring &program, std::string *why) {
    HKEY key = nullptr;
    // Opens the key if it is already there, so a repeated installation rewrites the values for the
    // program's present path.
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                             nullptr);
    if (r != ERROR_SUCCESS) {
        *why = "cannot create the Event Log source: " + error_text(static_cast<DWORD>(r));
        return false;
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The program is its own message file, so the Event Viewer reads the texts from it. The size
    // is in bytes and includes the terminator.
    r = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE *>(program.c_str()),
                       static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    if (r == ERROR_SUCCESS)
        r = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types),
                           sizeof types);
    // Closed before the result is judged, so both outcomes release the key; r holds the first
    // failure.
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) {
        *why = "cannot write the Event Log source: " + error_text(static_cast<DWORD>(r));
        return false;
    }
    return true;
}

// The settings beyond CreateServiceW: description, delayed start, recovery, time for a clean stop at
// shutdown. Each that the manager refuses is reported; none stops the registration.
void configure_service(SC_HANDLE service) {
    // The structure has no const member for the text; the call only reads it.
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t *>(kDescription)};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description))
        fprintf(stderr, "host-state-agent: the service description was not set: %s\n",
                error_text(GetLastError()).c_str());
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
        fprintf(stderr, "host-state-agent: delayed automatic start was not set: %s\n",
                error_text(GetLastError()).c_str());
    const RecoveryPolicy policy = recovery_policy();
    std::vector<SC_ACTION> actions;
    for (const RecoveryAction &a : policy.actions)
        actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
    // Points into the actions vector, which must live until the call below. The reset period is in
    // seconds, the delays in milliseconds. Failures past the third repeat the last action, 60000
    // ms.
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = policy.reset_period_s;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        fprintf(stderr, "host-state-agent: the recovery actions were not set: %s\n",
                error_text(GetLastError()).c_str());
    SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown))
        fprintf(stderr, "host-state-agent: the shutdown time was not set: %s\n",
                error_text(GetLastError()).c_str());
}

int install_service(const std::string &root_arg) {
    const std::string program = program_path();
    std::string root = root_arg.empty() ? default_data_root() : root_arg;
    if (program.empty() || root.empty()) {
        fprintf(stderr,
                "host-state-agent: cannot tell the program's path or the data root; pass --root DIR\n");
        return 1;
    }
    {
        // Makes the root absolute: a service starts in the system directory, not in the
        // installer's, so "data" given in D:\work has to be stored as D:\work\data.
        std::wstring full(32768, L'\0');
        const DWORD n =
            GetFullPathNameW(wide(root).c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        // On success n is the length without the terminator; when the buffer is too small it is
        // the size needed, hence the second test.
        if (n == 0 || n >= full.size()) {
            fprintf(stderr, "host-state-agent: unusable data root '%s'\n", root.c_str());
            return 1;
        }
        full.resize(n);
        root = narrow(full);
    }
    std::string line, why;
    if (!service_command_line(program, root, &line, &why)) {
        fprintf(stderr, "host-state-agent: %s\n", why.c_str());
        return 1;
    }
    ScHandle manager;
    manager.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager.h == nullptr) {
        fprintf(stderr, "host-state-agent: cannot open the service manager: %s\n",
                error_text(GetLastError()).c_str());
        return 1;
    }
    const std::wstring wline = wide(line);
    ScHandle service;
    // Creating comes first and the error tells whether the service exists, which leaves no gap
    // between a check and the creation. The null account means LocalSystem.
    service.h = CreateServiceW(manager.h, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               wline.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    bool updated = false;
    if (service.h == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
        // An upgrade or a new data root: the registration is brought up to this program and root.
        service.h = OpenServiceW(manager.h, kServiceName, SERVICE_ALL_ACCESS);
        // Null arguments leave a setting as it is, so an account set by an administrator survives
        // the update. If the open failed, the handle stays null and the check below reports why.
        if (service.h != nullptr &&
            !ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, wline.c_str(), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, kDisplayName)) {
            fprintf(stderr, "host-state-agent: cannot update the service %ls: %s\n", kServiceName,
                    error_text(GetLastError()).c_str());
            return 1;
        }
        updated = true;
    }
    if (service.h == nullptr) {
        fprintf(stderr, "host-state-agent: cannot register the service %ls: %s\n", kServiceName,
                error_text(GetLastError()).c_str());
        return 1;
    }
    configure_service(service.h);
    // The service is already registered at this point; after a failure here a second run takes the
    // update path and writes the source again.
    if (!register_event_source(wide(program), &why)) {
        fprintf(stderr, "host-state-agent: %s\n", why.c_str());
        return 1;
    }
    printf("host-state-agent: service %ls %s: %s\n", kServiceName, updated ? "updated" : "registered",
           line.c_str());
    return 0;
}

// Waits until the service has stopped, at most its stop wait hint and a little more.
bool wait_stopped(SC_HANDLE service) {
    // 20000 + 10000 ms, so 30 s in all, polled every 200 ms.
    const ULONGLONG deadline = GetTickCount64() + ServiceControl::kStopWaitHintMs + 10000;
    SERVICE_STATUS st{};
    while (QueryServiceStatus(service, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        if (GetTickCount64() > deadline) return false;
        Sleep(200);
    }
    return st.dwCurrentState == SERVICE_STOPPED;
}

int uninstall_service() {
    ScHandle manager;
    manager.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager.h == nullptr) {
        fprintf(stderr, "host-state-agent: cannot open the service manager: %s\n",
                error_text(GetLastError()).c_str());
        return 1;
    }
    ScHandle service;
    // Asks just for the rights used below: removing, stopping and querying.
    service.h = OpenServiceW(manager.h, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    // Not an error: the Event Log source may still be left over and is removed below.
    if (service.h == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        printf("host-state-agent: service %ls is not registered\n", kServiceName);
    } else if (service.h == nullptr) {
        fprintf(stderr, "host-state-agent: cannot open the service %ls: %s\n", kServiceName,
                error_text(GetLastError()).c_str());
        return 1;
    } else {
        SERVICE_STATUS st{};
        if (QueryServiceStatus(service.h, &st) && st.dwCurrentState != SERVICE_STOPPED) {
            // A service already on its way down needs no second stop, only the wait.
            if (st.dwCurrentState != SERVICE_STOP_PENDING)
                ControlService(service.h, SERVICE_CONTROL_STOP, &st);
            // Running out of time does not end the removal: DeleteService marks a running service,
            // and the manager drops it once it has stopped and its handles are closed.
            if (!wait_stopped(service.h))
                fprintf(stderr,
                        "host-state-agent: the service %ls did not stop; it is removed when it ends\n",
                        kServiceName);
        }
        // A mark left by an earlier removal counts as success.
        if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            fprintf(stderr, "host-state-agent: cannot remove the service %ls: %s\n", kServiceName,
                    error_text(GetLastError()).c_str());
            return 1;
        }
        printf("host-state-agent: service %ls removed\n", kServiceName);
    }
    const LONG r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    // A missing key is fine, so a repeated removal returns 0.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        fprintf(stderr, "host-state-agent: cannot remove the Event Log source: %s\n",
                error_text(static_cast<DWORD>(r)).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int run_program(int argc, char **argv, AgentMain agent_main) {
    bool service = false, install = false, uninstall = false;
    for (int i = 1; i < argc; i++) {
        // All arguments are looked at before anything is chosen, so the order of the options does
        // not matter.
        service = service || strcmp(argv[i], "--service") == 0;
        install = install || strcmp(argv[i], "--install-service") == 0;
        uninstall = uninstall || strcmp(argv[i], "--uninstall-service") == 0;
    }
    if (!install && !uninstall) return service ? run_service(argc, argv, agent_main) : agent_main(argc, argv);
    // --install-service [--root DIR] and --uninstall-service stand alone.
    std::string root;
    bool usable = !(install && uninstall) && !service;
    for (int i = 1; usable && i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--install-service" || a == "--uninstall-service") continue;
        // --root is taken once, with a value and only for an installation. A second one, one at
        // the end of the line or one beside --uninstall-service falls through to the usage error.
        if (install && a == "--root" && i + 1 < argc && root.empty()) {
            root = argv[++i];
            continue;
        }
        usable = false;
    }
    if (!usable) {
        fprintf(stderr,
                "host-state-agent: use --install-service [--root DIR] or --uninstall-service alone (see "
                "--help)\n");
        // 2 marks a wrong command line; an installation or removal that fails returns 1.
        return 2;
    }
    return install ? install_service(root) : uninstall_service();
}

const char *service_usage() {
    return "\n"
           "Windows service HostStateAgent:\n"
           "  --install-service [--root DIR]  register the service (delayed automatic start, restarted "
           "after\n"
           "                                  a crash) to run this program on the data root DIR (default\n"
           "                                  %ProgramData%\\Host State Agent; it holds an etc folder), and\n"
           "                                  its Event Log source\n"
           "  --uninstall-service             stop and remove the service and its Event Log source\n"
           "  --service                       run as the service (the service manager passes it)\n"
           "Run from the installed programs' folder, this program and host-state-ctl take the installed\n"
           "data root when no --root is given.\n";
}

void copy_operator_lines() {
    wyr_autolog_set_copy(copy_line);
}

// A service's standard error is read into the Event Log as errors (capture_errors).
void tell_operator(int severity, const std::string &text) {
    const std::string line = stderr_line(StderrForm::plain, severity, text);
    fwrite(line.data(), 1, line.size(), stderr);
}

void service_running(const char *version, const std::string &root) {
    // The handle is set only in service mode, so a plain agent run may call this too and nothing
    // happens.
    if (status_handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(status_mu);
        // If a stop came during the start, this reports stop pending instead of running; the start
        // is still logged below.
        control_machine.running();
    }
    // Written after the lock is released, so a slow Event Log does not hold up the control
    // handler.
    write_event(EVENTLOG_INFORMATION_TYPE, MSG_AGENT_STARTED, {version, root});
}

}  // namespace agent
