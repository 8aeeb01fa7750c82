// What a folder's link count tells on POSIX systems: on file systems that
// keep it at two plus the folder's subfolders, a count of two means none,
// and the folder need not be opened to know it (folder_reader.cpp).
#pragma once

#include "folder_reader.h"

namespace velmora {

// Whether the file system of the open folder fd keeps such counts.
bool CountsSubfolders(int fd);

// Looks at the entry `name` of the open folder dirFd without following a
// link or triggering a mount: false unless it is a folder; its identity
// (a mount point's is the mounted folder's), and whether its link count is
// two, where the system tells.
bool StatFolder(int dirFd, const char* name, FolderIdentity& identity, bool& twoLinks);

} // namespace velmora
