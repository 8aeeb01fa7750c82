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
// The signals GNU sort cleans up on, and the others whose default action
// ends the process without a fault of its own.
constexpr int kEndingSignals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
    SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void OnEndingSignal(int signal) {
    SettlePendingOutput();
    // SA_RESETHAND has put the default action back; the signal, blocked
    // while this runs, ends the process as soon as the handler returns.
    raise(signal);
}

template <class Each> void ForEachEndingSignal(Each each) {
    for (const int signal : kEndingSignals) each(signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
#endif
}
#endif

} // namespace

void SettleOutputOnEndingSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
    // One at a time: the others wait until the process ends.
    struct sigaction act {};
    act.sa_handler = &OnEndingSignal;
    sigemptyset(&act.sa_mask);
    ForEachEndingSignal([&](int signal) { sigaddset(&act.sa_mask, signal); });
    act.sa_flags = SA_RESETHAND;
    ForEachEndingSignal([&](int signal) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
        sigaction(signal, &act, nullptr);
    });
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
#endif
}

} // namespace velmora
