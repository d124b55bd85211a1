// Spare status files (SpareFiles.h).
#include "starters/SpareFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log/Debug.h"

namespace startd {

namespace {

// Spares are named by a number: nothing else is ever taken from there.
bool spare_name(const char* name, unsigned& number) {
    if (*name < '0' || *name > '9') return false;
    char* end = nullptr;
    const unsigned long n = std::strtoul(name, &end, 10);
    if (*end != '\0' || n > 0xffffffffUL) return false;
    number = static_cast<unsigned>(n);
    return true;
}

}  // namespace

SpareFiles::~SpareFiles() {
    if (dirfd_ >= 0) ::close(dirfd_);
}

bool SpareFiles::open(const String& dir) {
    std::lock_guard<std::mutex> g(m_);
    if (dirfd_ >= 0) return true;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "The spare directory %s cannot be made, errno = %d; status files are made anew.\n",
                 dir.c_str(), errno);
        return false;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        dprintfx(D_ALWAYS, "The spare directory %s is not this daemon's own; status files are made anew.\n",
                 dir.c_str());
        if (fd >= 0) ::close(fd);
        return false;
    }
    dirfd_ = fd;
    DIR* d = ::fdopendir(::dup(fd));
    if (!d) return true;
    std::vector<String> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    for (const String& name : names) {
        unsigned number = 0;
        if (!spare_name(name.c_str(), number) || static_cast<int>(free_.size()) >= kMax) {
            ::unlinkat(dirfd_, name.c_str(), 0);
            continue;
        }
        if (!empty_entry(name.c_str())) continue;
        free_.push_back(name);
        if (number >= next_) next_ = number + 1;
    }
    return true;
}

bool SpareFiles::empty_entry(const char* name) {
    // Only through the directory that no other user may enter, and never
    // through a link: what is emptied is the spare itself.
    const int fd = ::openat(dirfd_, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
              (st.st_mode & 07777) == 0600;
    if (ok && st.st_size != 0) ok = ::ftruncate(fd, 0) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        // A directory is no spare either; it is left for the start-up
        // clean-up of the execute directory to judge.
        if (::unlinkat(dirfd_, name, 0) != 0 && errno != ENOENT && errno != EISDIR)
            dprintfx(D_ALWAYS, "Cannot remove the spare entry %s, errno = %d.\n", name, errno);
    }
    return ok;
}

int SpareFiles::take(const String& path) {
    for (;;) {
        String name;
        {
            std::lock_guard<std::mutex> g(m_);
            if (dirfd_ < 0 || unusable_ || free_.empty()) return 0;
            name = free_.back();
            free_.pop_back();
        }
        if (::renameat2(dirfd_, name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 1;
        const int e = errno;
        if (e == EEXIST) {
            std::lock_guard<std::mutex> g(m_);
            free_.push_back(name);
            errno = EEXIST;
            return -1;
        }
        // A file system without the exclusive rename, or one the status
        // file does not share: spares are of no use there.
        if (e == EINVAL || e == ENOSYS || e == EXDEV) {
            std::lock_guard<std::mutex> g(m_);
            free_.push_back(name);
            // The descriptor stays open: another thread may be using it.
            unusable_ = true;
            dprintfx(D_ALWAYS, "Spare status files cannot be renamed into place, errno = %d; they are not used.\n", e);
            return 0;
        }
        // Gone meanwhile (ENOENT), or the target's directory failed: the
        // next spare, or a new file.
        if (e != ENOENT) {
            dprintfx(D_ALWAYS, "Cannot move a spare to %s, errno = %d.\n", path.c_str(), e);
            return 0;
        }
    }
}

bool SpareFiles::keep(const String& path) {
    String name;
    {
        std::lock_guard<std::mutex> g(m_);
        if (dirfd_ < 0 || unusable_ || static_cast<int>(free_.size()) + pending_ >= kMax) return false;
        name = String::format("%u", next_++);
        ++pending_;
    }
    bool kept = ::renameat2(AT_FDCWD, path.c_str(), dirfd_, name.c_str(), RENAME_NOREPLACE) == 0;
    if (kept) kept = empty_entry(name.c_str());
    std::lock_guard<std::mutex> g(m_);
    --pending_;
    if (kept) free_.push_back(name);
    return kept;
}

int SpareFiles::count() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(free_.size());
}

bool process_gone(int pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace startd
