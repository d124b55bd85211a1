// Emptied spool files kept for the next arrivals (SpoolReuse.h).
#include "intake/SpoolReuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include "xdr/FileDesc.h"

namespace {

// A spare is a plain file of this process's user with no other name, so
// that emptying it or writing a job into it touches nothing else, and with
// no permission beyond `mode` (it was made as a new file is, with the same
// mode less the same umask).
bool usable(int fd, int mode = 07777) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777 & ~static_cast<mode_t>(mode)) == 0;
}

}  // namespace

SpoolReuse& SpoolReuse::instance() {
    // Never destroyed: a daemon thread may still end a job while the
    // process exits.
    static SpoolReuse* pool = new SpoolReuse;
    return *pool;
}

bool SpoolReuse::isSpareName(const char* name) {
    return name && std::strncmp(name, kPrefix, std::strlen(kPrefix)) == 0;
}

std::string SpoolReuse::listKey(const String& dir, const char* kind) {
    return std::string(dir.c_str()) + '\0' + (kind ? kind : "");
}

bool SpoolReuse::keep(const String& dir, const String& path, const char* kind) {
    const std::string list = listKey(dir, kind);
    std::string spare;
    {
        std::lock_guard<std::mutex> g(m_);
        if (spares_[list].size() >= kMaxSpares) return false;
        spare = std::string(dir.c_str()) + "/" + kPrefix + std::to_string(++next_);
    }
    // Out of its name first, as a removal is: whoever looks the name up
    // from now on finds nothing.
    if (::rename(path.c_str(), spare.c_str()) != 0) return false;
    int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool kept = fd >= 0 && usable(fd) && ::fstat(fd, &st) == 0;
    // A small file keeps its blocks for the next one to write over; a large
    // one gives them back now.
    if (kept && st.st_size > kKeptBytes) kept = ::ftruncate(fd, 0) == 0;
    if (fd >= 0) ::close(fd);
    if (!kept) {
        ::unlink(spare.c_str());
        return true;
    }
    std::lock_guard<std::mutex> g(m_);
    spares_[list].push_back(std::move(spare));
    return true;
}

FileDesc* SpoolReuse::take(const String& dir, int mode, String& name, const char* kind) {
    const std::string list = listKey(dir, kind);
    const int saved = errno;
    for (;;) {
        std::string spare;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = spares_.find(list);
            if (it == spares_.end() || it->second.empty()) break;
            spare = std::move(it->second.back());
            it->second.pop_back();
        }
        // A spare someone else removed is skipped; one that is not as it
        // was left is removed.
        FileDesc* fd = FileDesc::open(spare.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (!fd) continue;
        if (usable(fd->fd(), mode)) {
            name = String(spare.c_str());
            errno = saved;
            return fd;
        }
        delete fd;
        ::unlink(spare.c_str());
    }
    errno = saved;
    return nullptr;
}

void SpoolReuse::giveBack(const String& dir, FileDesc* fd, const String& name, int mode, const char* kind) {
    if (!fd) return;
    struct stat st;
    const bool gone = ::fstat(fd->fd(), &st) != 0 || st.st_nlink == 0;
    if (name.empty() && gone) {
        // Made without a name: ready for the next arrival, as if made ahead.
        std::unique_lock<std::mutex> g(m_);
        Ahead* a = aheadFor(dir.c_str(), mode);
        if (!a->unsupported && a->ready.size() < kUnnamedAhead) {
            a->ready.push_back(fd);
            return;
        }
        g.unlock();
        delete fd;
        return;
    }
    delete fd;
    // A named file whose name went meanwhile is left to go with its
    // descriptor.
    if (name.empty() || gone) return;
    const char* slash = std::strrchr(name.c_str(), '/');
    if (isSpareName(slash ? slash + 1 : name.c_str())) {
        // Still a spare under its name, bytes and all.
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string>& list = spares_[listKey(dir, kind)];
        if (list.size() < kMaxSpares) {
            list.emplace_back(name.c_str());
            return;
        }
    } else if (keep(dir, name, kind)) {
        return;
    }
    ::unlink(name.c_str());
}

size_t SpoolReuse::count(const String& dir) {
    std::lock_guard<std::mutex> g(m_);
    const std::string prefix = listKey(dir, "");
    size_t n = 0;
    for (const auto& [list, names] : spares_)
        if (list.compare(0, prefix.size(), prefix) == 0) n += names.size();
    return n;
}

void SpoolReuse::forget(const String& dir) {
    std::deque<FileDesc*> closing;
    {
        std::lock_guard<std::mutex> g(m_);
        const std::string prefix = listKey(dir, "");
        for (auto it = spares_.begin(); it != spares_.end();)
            it = it->first.compare(0, prefix.size(), prefix) == 0 ? spares_.erase(it) : std::next(it);
        for (Ahead* a : ahead_)
            if (a->dir == dir.c_str()) {
                closing.insert(closing.end(), a->ready.begin(), a->ready.end());
                a->ready.clear();
            }
    }
    for (FileDesc* fd : closing) delete fd;
}

// With m_ held.
SpoolReuse::Ahead* SpoolReuse::aheadFor(const std::string& dir, int mode) {
    for (Ahead* a : ahead_)
        if (a->dir == dir && a->mode == mode) return a;
    auto* a = new Ahead;
    a->dir = dir;
    a->mode = mode;
    ahead_.push_back(a);
    return a;
}

FileDesc* SpoolReuse::takeUnnamed(const String& dir, int mode) {
    std::lock_guard<std::mutex> g(m_);
    Ahead* a = aheadFor(dir.c_str(), mode);
    if (a->unsupported) return nullptr;
    a->failed = false;
    FileDesc* fd = nullptr;
    if (!a->ready.empty()) {
        fd = a->ready.front();
        a->ready.pop_front();
    }
    if (!aheadThreads_) {
        aheadThreads_ = true;
        // Never joined, like the pool itself: they wait for work while the
        // process exits.
        for (int i = 0; i < kAheadThreads; ++i) std::thread([this] { makeAhead(); }).detach();
    }
    aheadCv_.notify_one();
    return fd;
}

size_t SpoolReuse::unnamedCount(const String& dir) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (Ahead* a : ahead_)
        if (a->dir == dir.c_str()) n += a->ready.size();
    return n;
}

void SpoolReuse::makeAhead() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        Ahead* want = nullptr;
        for (Ahead* a : ahead_)
            if (!a->unsupported && !a->failed && a->ready.size() + a->making < kUnnamedAhead) {
                want = a;
                break;
            }
        if (!want) {
            aheadCv_.wait(lk);
            continue;
        }
        const std::string dir = want->dir;
        const int mode = want->mode;
        ++want->making;
        lk.unlock();
        const int saved = errno;
        FileDesc* fd = FileDesc::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        const int e = errno;
        errno = saved;
        lk.lock();
        --want->making;
        if (!fd) {
            // No such files here, or none now (the directory is gone, no
            // room): the arrivals make their own, and another try waits for
            // the next that asks; the other directories are served meanwhile.
            want->unsupported = e == EOPNOTSUPP || e == EISDIR || e == EINVAL;
            want->failed = true;
            continue;
        }
        want->ready.push_back(fd);
    }
}
