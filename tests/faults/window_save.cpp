// window_save FOLDER OUTPUT: the window program's export (ExportFolderTree,
// as its Save runs it), for the companion's tests under Wine to set beside
// the companion's.
#include "export.h"

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const std::wstring folder = argv[1];
    const std::wstring output = argv[2];
    return velmora::ExportFolderTree(std::u16string(folder.begin(), folder.end()),
                                     std::u16string(output.begin(), output.end())) != 0
               ? 0
               : 1;
}
