// What the program does in answer to the user; the event loop calls these.
#pragma once

#include <string>
#include <string_view>

namespace velmora::ui {

// Makes PathField the program's drop target for file lists.
void EnableFolderDrop();
// Revokes that registration; before PathField is destroyed.
void DisableFolderDrop();
// Puts the first path of the dropped file list into PathField.
void AcceptDrop();
// Lets the user pick a folder and puts its path into PathField.
void BrowseForFolder();
// Asks for the output file and writes the tree below PathField's folder.
void SaveFlow();

std::u16string PathFieldText();
void SetPathFieldText(std::u16string_view text);

} // namespace velmora::ui
