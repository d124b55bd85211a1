// The shared flushes of arriving jobs' files (SpoolFlush.h).
#include "intake/SpoolFlush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Makes the files of arriving jobs, and the directory that names them, durable by fsync, for many
// callers at once. A call to flush queues one piece of work per file for a small set of detached
// threads, flushes the directory on the calling thread meanwhile, then waits until its own files
// are done. Directory flushes are shared through numbered turns kept per directory, so callers
// that overlap can be served by one fsync. The work queue and the directory turns have separate
// locks, and neither is held during an fsync.
std::atomic<SpoolFlush::FileFlush> g_fileFlush{nullptr};

}  // namespace

void SpoolFlush::setFileFlushForTests(FileFlush f) {
    g_fileFlush.store(f);
}

SpoolFlush& SpoolFlush::instance() {
    static SpoolFlush* const f = new SpoolFlush;
    return *f;
}

int SpoolFlush::flushPath(const std::string& path, bool directory) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return errno;
    // errno is read before close, which could overwrite it.
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

void SpoolFlush::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> g(m_);
        work_.push_back(std::move(work));
        // The threads are started as work first comes, up to the bound.
        if (threads_ < kThreads) {
            ++threads_;
            std::thread([this] { worker(); }).detach();
        }
    }
    // Woken once the lock is free, a thread takes the piece at once (the
    // flusher is never destroyed, so its condition outlives this call).
    cv_.notify_one();
}

void SpoolFlush::worker() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return !work_.empty(); });
        std::function<void()> w = std::move(work_.front());
        work_.pop_front();
        // Unlocked while the piece runs, so that other threads can take work and post is not held
        // up by an fsync.
        lk.unlock();
        w();
        lk.lock();
    }
}

// Returns the result of a flush that began after the call. With started at 0, a first caller gets
// target 1 and runs it; callers arriving meanwhile all get target 2, one of them runs it when 1
// ends, and the rest return its result.
int SpoolFlush::flushDirectory(const std::string& dir) {
    std::unique_lock<std::mutex> lk(dm_);
    size_t i = 0;
    while (i < dirs_.size() && dirs_[i].dir != dir) ++i;
    if (i == dirs_.size()) {
        dirs_.push_back(DirTurn{});
        dirs_.back().dir = dir;
    }
    ++dirRequests_;
    // The next flush to start is the first that started after this
    // arrival's names were written.
    const long long target = dirs_[i].started + 1;
    for (;;) {
        // Looked up again on each pass: another directory's push_back may move the entries while
        // the lock is free, but none is removed, so the index holds.
        DirTurn& t = dirs_[i];
        if (t.ended >= target) return t.result;
        if (!t.running && t.started < target) {
            t.running = true;
            t.started = target;
            lk.unlock();
            int rc = flushPath(dir, true);
            lk.lock();
            DirTurn& done = dirs_[i];
            done.ended = target;
            done.result = rc;
            done.running = false;
            ++dirFlushes_;
            dcv_.notify_all();
            return rc;
        }
        dcv_.wait(lk);
    }
}

int SpoolFlush::flush(const std::vector<std::string>& files, const std::string& dir, std::vector<int>& errors) {
    errors.assign(files.size(), 0);
    struct Pending {
        std::mutex m;
        std::condition_variable cv;
        size_t left = 0;
    } pending;
    pending.left = files.size();
    for (size_t k = 0; k < files.size(); ++k)
        post([&, k] {
            FileFlush replaced = g_fileFlush.load();
            int rc = replaced ? replaced(files[k]) : flushPath(files[k], false);
            std::lock_guard<std::mutex> g(pending.m);
            errors[k] = rc;
            // Notified with the lock held, so flush cannot return and destroy `pending` before the
            // notification is made.
            if (--pending.left == 0) pending.cv.notify_all();
        });
    int rc = flushDirectory(dir);
    std::unique_lock<std::mutex> lk(pending.m);
    // The queued pieces refer to this call's locals and arguments, so it must not return before
    // the last has finished. With no files, left is 0 and the wait ends at once.
    pending.cv.wait(lk, [&] { return pending.left == 0; });
    return rc;
}

long long SpoolFlush::directoryFlushes() {
    std::lock_guard<std::mutex> g(dm_);
    return dirFlushes_;
}

long long SpoolFlush::directoryRequests() {
    std::lock_guard<std::mutex> g(dm_);
    return dirRequests_;
}
