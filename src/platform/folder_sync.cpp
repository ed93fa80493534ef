/*
 * Cuts a path to its folder by text alone, then fsyncs that folder through a short-lived
 * descriptor.
 */
#include "platform/folder_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace varnek {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the slash is at 0, where substr would give an empty path.
    return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncFolderOf(const std::string& path) {
    const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Takes errno before close() can overwrite it.
    const int r = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return r;
}

}  // namespace varnek
