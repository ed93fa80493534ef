/*
 * Stages a file's contents in the target's own folder and gives them the target's name in one step
 * at the end. Create opens the descriptor that Write and Sync use, Place links or renames the
 * result, and SyncFolder belongs after Place, because the new directory entry does not exist
 * before it. An empty path_ means there is no hidden directory entry, which both Place and the
 * destructor rely on.
 */
#include "platform/staged_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/folder_sync.h"

namespace varnek {

const StagedFileIo& SystemStagedFileIo() {
    static const StagedFileIo io = {::write, ::fdatasync, ::rename};
    return io;
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty() && !placed_ && !abandoned_) unlink(path_.c_str());
}

// For "/out/a.rm" with tag "part" in process 42, the first name is "/out/.a.rm.part-42-0"; a retry
// straight after it ends in 2 (serial 1 plus attempt 1). The serial is shared by the whole
// process, so two files staged for one target get different names.
std::string StagedFile::HiddenName(int attempt) const {
    static std::atomic<unsigned> serial{0};
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    return dir + "." + base + "." + tag_ + "-" + std::to_string(getpid()) + "-" +
           std::to_string(serial.fetch_add(1) + static_cast<unsigned>(attempt));
}

int StagedFile::Create(const std::string& target, const char* tag, bool named) {
    target_ = target;
    tag_ = tag;
    // The mode a new file gets (the umask's), unlike mkstemp's.
    if (!named) {
        fd_ = open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            // Opened again by that name (a muxer, its second pass) and linked from it.
            proc_name_ = "/proc/self/fd/" + std::to_string(fd_);
            // Without a usable /proc entry the file could be neither reopened nor linked, so it is
            // dropped and the named loop below takes over.
            if (access(proc_name_.c_str(), R_OK | W_OK) != 0) {
                close(fd_);
                fd_ = -1;
                proc_name_.clear();
            }
        }
    }
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        const std::string hidden = HiddenName(attempt);
        fd_ = open(hidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) path_ = hidden;
        else if (errno != EEXIST) return errno;
    }
    if (fd_ < 0) return EEXIST;
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd_, st.st_mode & 07777);
    return 0;
}

int StagedFile::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = io_.write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero return must end the loop too, or it would spin without progress.
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int StagedFile::Sync() { return io_.sync(fd_) == 0 ? 0 : errno; }

int StagedFile::Place(PlaceStep* failed) {
    auto fail = [failed](PlaceStep step, int err) {
        if (failed) *failed = step;
        return err;
    };
    // A refused rename leaves path_ set, so another Place goes straight to the rename.
    if (unnamed() && path_.empty()) {
        // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW makes linkat link the open file,
        // not that entry.
        if (linkat(AT_FDCWD, proc_name_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            placed_ = true;
            return 0;
        }
        if (errno != EEXIST) return fail(PlaceStep::kLink, errno);
        // linkat never replaces a name: linked beside it, then renamed over it.
        for (int attempt = 0; path_.empty(); ++attempt) {
            const std::string hidden = HiddenName(attempt);
            if (linkat(AT_FDCWD, proc_name_.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0)
                path_ = hidden;
            else if (errno != EEXIST || attempt >= 99)
                return fail(PlaceStep::kLink, errno);
        }
    }
    if (io_.rename(path_.c_str(), target_.c_str()) != 0) return fail(PlaceStep::kRename, errno);
    placed_ = true;
    return 0;
}

int StagedFile::SyncFolder() const { return SyncFolderOf(target_); }

}  // namespace varnek
