// Shared directory flushes (util/DirFlushGroup.h).
#include "util/DirFlushGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace {

int fsync_dir(const char* dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    // The error is taken before close, which may change errno; the EIO fallback keeps a failure
    // from reading as 0.
    int rc = ::fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    return rc;
}

}  // namespace

DirFlushGroup::DirFlushGroup(std::string dir, FlushFn flush)
    : dir_(std::move(dir)), flush_(flush ? flush : fsync_dir) {}

// A flush already running may have begun before the caller's change, so it doesn't count: with
// flush 3 running, need is 4, and one waiter runs flush 4 for all.
int DirFlushGroup::sync(int* shared) {
    if (shared) *shared = 0;
    std::unique_lock<std::mutex> lk(m_);
    // The first flush to begin from now on.
    const uint64_t need = started_ + 1;
    ++asked_;
    for (;;) {
        // A later flush's failure is also reported to a caller that wakes late.
        if (finished_ >= need) return failedAt_ >= need ? failedErrno_ : 0;
        if (running_) {
            cv_.wait(lk);
            continue;
        }
        running_ = true;
        const uint64_t mine = ++started_;
        // Everyone who asked up to now is answered by this flush.
        const uint64_t answered = asked_;
        // Unlocked so that others can queue during the flush; running_ keeps it the only one.
        lk.unlock();
        const int rc = flush_(dir_.c_str());
        lk.lock();
        running_ = false;
        finished_ = mine;
        if (rc != 0) {
            failedAt_ = mine;
            failedErrno_ = rc;
        }
        // Only the caller that flushed gets a count, itself included: asked_ 5 at the last start
        // and 8 now gives 3.
        if (shared) *shared = static_cast<int>(answered - askedAtLastStart_);
        askedAtLastStart_ = answered;
        cv_.notify_all();
    }
}

uint64_t DirFlushGroup::flushes() const {
    std::lock_guard<std::mutex> g(m_);
    return finished_;
}

uint64_t DirFlushGroup::asked() const {
    std::lock_guard<std::mutex> g(m_);
    return asked_;
}

DirFlushGroup& DirFlushGroup::of(const std::string& dir) {
    static std::mutex lock;
    // Never freed, so returned references stay valid through static destruction.
    static std::map<std::string, std::unique_ptr<DirFlushGroup>>* groups =
        new std::map<std::string, std::unique_ptr<DirFlushGroup>>();
    std::lock_guard<std::mutex> g(lock);
    std::unique_ptr<DirFlushGroup>& slot = (*groups)[dir];
    if (!slot) slot = std::make_unique<DirFlushGroup>(dir);
    return *slot;
}
