// hold_output OUTPUT: a replacing write held half done, for the Windows
// tests under Wine. Installs the companion's console handler, opens OUTPUT
// for replacing, writes 256 KiB, makes OUTPUT.ready, and finishes the write
// after 60 seconds unless a console event has ended the process by then.
#include "ending_signals.h"
#include "output_file.h"

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    velmora::SettleOutputOnEndingSignals();
    const std::wstring path = argv[1];
    velmora::SystemError error = 0;
    const auto file =
        velmora::OpenReplacingOutputFile(std::u16string(path.begin(), path.end()), error);
    if (!file) return 1;
    const std::string piece(256 * 1024, 'x');
    if (!file->Write(piece.data(), piece.size(), error)) return 1;
    const HANDLE marker = CreateFileW((path + L".ready").c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    Sleep(60000);
    return file->Close(error) ? 0 : 1;
}
