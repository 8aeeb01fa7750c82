// What ends the companion from outside: SIGINT, SIGTERM and SIGHUP on
// POSIX, Ctrl+C, Ctrl+Break and the console's closing on Windows. The new
// file of a replacing write under way is removed, and the process then ends
// as it would have without the handler (in a shell, 130 after SIGINT and
// 143 after SIGTERM; on Windows, STATUS_CONTROL_C_EXIT, 0xC000013A).
#pragma once

namespace velmora {

// A signal the process ignores (nohup, a background job) stays ignored.
void RemoveTemporaryFileOnEndingSignals();

} // namespace velmora
