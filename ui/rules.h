// The decisions of the window program that need no window: the folder and
// output paths a save works on, the save dialog's filter list and initial
// folder, the dropped-files text, the keyboard cycle and the centring. Plain
// functions over UTF-16 text, so the native build tests them as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::ui {

// The folder path a save works on: the text of the path field with a
// backslash appended unless it already ends with one. Empty text stays empty
// (the save then stops). Nothing is trimmed, and only a backslash counts.
std::u16string MakeFolderPath(std::u16string_view fieldText);

// Lower-cases length code units in place. The program passes the system's
// lower-casing; AsciiLowerCase serves where there is none.
using LowerCaseFunction = void (*)(char16_t* text, std::size_t length);
void AsciiLowerCase(char16_t* text, std::size_t length);

// True when the last five code units of path (all of it when shorter),
// lower-cased, are not ".json".
bool NeedsJsonExtension(std::u16string_view path, LowerCaseFunction lowerCase);
// The chosen path with ".json" appended when NeedsJsonExtension says so; an
// extension that differs only in letter case is kept as the user typed it.
std::u16string MakeOutputPath(std::u16string_view chosenPath, LowerCaseFunction lowerCase);

// "Description|pattern|..." with every bar turned into a NUL and two more at
// the end (the last part's and the list's), as the common file dialogs take it.
std::u16string MakeFilterList(std::u16string_view filter);

// A default file divided at its last backslash, a backslash in the first
// position not counting: the folder before it and the name after it.
struct DefaultFileParts {
    std::u16string folder;
    std::u16string name;
};
DefaultFileParts SplitDefaultFile(std::u16string_view defaultFile);

// The folder the save dialog opens in for a default file that names a
// folder, as SaveFlow's folder path does: all of it up to and with its last
// backslash, so that the dialog is handed the path the export walks and the
// system reads both alike (a name's trailing spaces stay, a single trailing
// dot goes); slashes turned into backslashes and a run of separators after
// the first two into one, as the system reads them; the current drive's
// root, "\", for "\" and "/\", as the export takes them. Empty when the
// default file holds no backslash.
std::u16string SaveDialogFolder(std::u16string_view defaultFile);

// Builds the dropped-files text in out: path after a line feed unless it is
// the first (index 0) of the list.
void AppendDroppedPath(std::u16string& out, std::u16string_view path, bool first);
// Everything before the first line feed, or the whole text when it has none.
std::u16string_view FirstField(std::u16string_view text);

// Keyboard cycle over count gadgets in creation order. current is the index
// of the focused gadget or -1 for none; usable(i) tells whether gadget i can
// take the focus. Returns the index to focus, or -1 when none can.
using UsablePredicate = bool (*)(const void* context, int index);
int NextTabIndex(int count, int current, bool backwards, UsablePredicate usable,
                 const void* context);

// Position of a window of size windowSize on a screen of size screenSize,
// along one axis: centred, and 0 when the window is larger than the screen.
int CentredPosition(int windowSize, int screenSize);

} // namespace velmora::ui
