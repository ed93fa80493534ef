// A path's folder, and its entries on the disk: a rename or link into a
// folder survives a power loss only once the folder itself is synced.
#pragma once

#include <string>

namespace varnek {

// The folder a path's name lives in: "." for a bare name, "/" at the root.
std::string FolderOf(const std::string& path);

// Syncs the folder of `path`. 0, or the errno of the open or the sync.
int SyncFolderOf(const std::string& path);

}  // namespace varnek
