// velmora_drag_source: the other end of a real drag for the end-to-end
// scenarios, a program of its own as the shell would be. It opens a small
// window; a press of the left button in it starts DoDragDrop with a file
// list of the paths in PATHS_FILE, offering the given effects. When the drag
// has ended, "RESULT EFFECT" (both in hexadecimal) goes to RESULT_FILE and
// the program ends.
//
//   velmora_drag_source RESULT_FILE copy|move X Y PATHS_FILE
//
// "copy" offers copy, move and link, as the shell does for a folder; "move"
// offers move alone. X and Y place the window's top left corner. PATHS_FILE
// holds UTF-16 text, one path a line: a path may be longer than a command
// line can be.
#include "drop_data.h"

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using velmora::ui::testing::FakeDataObject;
using velmora::ui::testing::MakeDropList;

// The drop follows the button: released, it drops; Escape cancels.
class ButtonDropSource final : public IDropSource {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack for the whole drag.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
        if (escape) return DRAGDROP_S_CANCEL;
        return (keys & MK_LBUTTON) ? S_OK : DRAGDROP_S_DROP;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

struct Drag {
    std::wstring resultFile;
    DWORD allowed = 0;
    std::vector<std::u16string> paths;
};
Drag g_drag;

void StartDrag() {
    // One drag a run; kept past it for any late Release from the target's side.
    static FakeDataObject data;
    data.files = MakeDropList(g_drag.paths);
    ButtonDropSource source;
    DWORD effect = DROPEFFECT_NONE;
    const HRESULT result = DoDragDrop(&data, &source, g_drag.allowed, &effect);
    if (FILE* out = _wfopen(g_drag.resultFile.c_str(), L"w")) {
        std::fprintf(out, "%lx %lx\n", static_cast<unsigned long>(result),
                     static_cast<unsigned long>(effect));
        std::fclose(out);
    }
    PostQuitMessage(0);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_LBUTTONDOWN:
        StartDrag();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The lines of a UTF-16 (little-endian) file, each ended by a line feed.
std::vector<std::u16string> ReadLines(const wchar_t* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> lines(1);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == u'\n')
            lines.emplace_back();
        else
            lines.back().push_back(unit);
    }
    lines.pop_back();
    return lines;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6 || (std::wcscmp(argv[2], L"copy") != 0 && std::wcscmp(argv[2], L"move") != 0)) {
        std::fprintf(stderr, "usage: velmora_drag_source RESULT_FILE copy|move X Y PATHS_FILE\n");
        return 2;
    }
    g_drag.resultFile = argv[1];
    g_drag.allowed = std::wcscmp(argv[2], L"copy") == 0
                         ? DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK
                         : DROPEFFECT_MOVE;
    const int x = _wtoi(argv[3]);
    const int y = _wtoi(argv[4]);
    g_drag.paths = ReadLines(argv[5]);

    if (FAILED(OleInitialize(nullptr))) return 1;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1);
    windowClass.lpszClassName = L"VelmoraDragSource";
    RegisterClassW(&windowClass);
    CreateWindowExW(WS_EX_TOPMOST, L"VelmoraDragSource", L"Velmora drag source",
                    WS_POPUP | WS_VISIBLE, x, y, 120, 60, nullptr, nullptr, instance, nullptr);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    OleUninitialize();
    return 0;
}
