#include "ending_signals.h"

#include "output_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace velmora {

namespace {

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SettlePendingOutput();
        // As the system's own handler ends it; Wine's would end it with 0.
        ExitProcess(CONTROL_C_EXIT);
    default:
        return FALSE;
    }
}
#else
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnEndingSignal(int signal) {
    SettlePendingOutput();
    // SA_RESETHAND has put the default action back; the signal, blocked
    // while this runs, ends the process as soon as the handler returns.
    raise(signal);
}
#endif

} // namespace

void RemoveTemporaryFileOnEndingSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
    for (const int signal : kEndingSignals) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = &OnEndingSignal;
        // One removal at a time: the others wait until the process ends.
        sigemptyset(&act.sa_mask);
        for (const int other : kEndingSignals) sigaddset(&act.sa_mask, other);
        act.sa_flags = SA_RESETHAND;
        sigaction(signal, &act, nullptr);
    }
#endif
}

} // namespace velmora
