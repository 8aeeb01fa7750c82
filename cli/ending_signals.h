// What ends the companion from outside: on POSIX every signal whose default
// action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR and
// the real-time ones), on Windows Ctrl+C, Ctrl+Break and the console's
// closing. The output is settled first (an in-place copy under way ends,
// the new file of a replacing write is removed), and the process then ends
// as it would have without the handler (in a shell, 130 after SIGINT and
// 143 after SIGTERM; on Windows, STATUS_CONTROL_C_EXIT, 0xC000013A).
// SIGXFSZ is ignored instead: a file-size limit (ulimit -f) then comes back
// from the write as EFBIG, told and cleaned up like a full disk.
#pragma once

namespace velmora {

// A signal the process ignores (nohup, a background job) stays ignored.
void SettleOutputOnEndingSignals();

} // namespace velmora
