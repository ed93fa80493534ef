// A file written out of sight and put at its path only once it is whole: an
// unnamed (O_TMPFILE) file in the path's folder, linked in at the end, or,
// where the file system has none, a hidden named file beside the path,
// renamed over it. A kill or a failure on the way leaves the path as it was;
// a kill leaves nothing else behind where the file is unnamed.
//
// Thread ownership: one thread at a time, the one that writes the file.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnek {

// The file calls a staged file makes for its data, its sync and the rename
// that places it; the defaults are the system's. Tests put failing ones in
// (a full disk, a refused rename).
struct StagedFileIo {
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*sync)(int fd);
    int (*rename)(const char* from, const char* to);
};
const StagedFileIo& SystemStagedFileIo();

class StagedFile {
public:
    explicit StagedFile(const StagedFileIo& io = SystemStagedFileIo()) : io_(io) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Closes the file; a hidden name not placed at the path is removed
    // (unless abandoned).
    ~StagedFile();

    // Makes the file for `target` in its folder, readable and writable by
    // name(): with the permissions of a regular file at `target`, else those
    // a new file gets (the umask's). Hidden names are ".NAME.<tag>-...".
    // `named`: the hidden named file even where unnamed ones exist (tests
    // take the way of such a file system). 0, or an errno.
    int Create(const std::string& target, const char* tag, bool named = false);

    int fd() const { return fd_; }
    bool unnamed() const { return !proc_name_.empty(); }
    // The name it can be opened by while it is written: its /proc entry or
    // its hidden name.
    const std::string& name() const { return unnamed() ? proc_name_ : path_; }

    // All of `size` bytes through the write call, at the file's offset: 0,
    // or an errno (ENOSPC for a write that took nothing).
    int Write(const void* data, size_t size);
    // Its data on the disk: 0, or an errno.
    int Sync();

    enum class PlaceStep { kLink, kRename };
    // Its name at the target, replacing what is there. 0, or an errno with
    // the step that failed in *failed (when given).
    int Place(PlaceStep* failed = nullptr);
    // The new name on the disk too. 0, or an errno.
    int SyncFolder() const;

    // Tests: a kill leaves a hidden name where it is.
    void Abandon() { abandoned_ = true; }

private:
    std::string HiddenName(int attempt) const;

    const StagedFileIo& io_;
    std::string target_, tag_;
    int fd_ = -1;
    std::string proc_name_;  // set for an unnamed file
    std::string path_;       // the hidden named file, or the unnamed one's link before its rename
    bool placed_ = false;
    bool abandoned_ = false;
};

}  // namespace varnek
