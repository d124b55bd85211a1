/*
 * Wraps a descriptor so that reads and writes wait in poll for a bounded time before they touch
 * it. Each such call turns its timeout into one Deadline through call_timeout, which also applies
 * the object's longer deadline spanning many calls, and then loops over wait_for and the system
 * call until it succeeds, fails or runs out of time. Reads that return data call note_data, which
 * starts an armed deadline. MemoryDesc replaces read and write with copies to and from a buffer,
 * so those calls neither wait nor look at deadlines.
 */
#include "xdr/FileDesc.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Read once by each constructor, so a change affects descriptors made later and leaves existing
// ones alone. The value guards no other data, hence relaxed order is enough.
std::atomic<int> g_default_timeout{FileDesc::kDaemonTimeoutMs};

enum Kind { kUnknown = 0, kSocket, kPipe, kOther };

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline for one call: every wait inside the call shares it, so retries
// after EINTR or EAGAIN do not extend the time a stalled peer gets.
struct Deadline {
    // Stores an end time rather than a duration: with 500 ms granted and 200 ms spent, remaining
    // gives 300, and later 0 instead of a negative number, which poll would take as no limit.
    explicit Deadline(int ms) : unlimited(ms < 0), end(ms < 0 ? 0 : now_ms() + ms) {}
    int remaining() const {
        if (unlimited) return -1;
        long long left = end - now_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool unlimited;
    long long end;
};

// After a call found nothing to do although poll said the descriptor was
// ready (a shut-down datagram socket keeps polling readable): give up once
// the deadline has passed, else pause a moment so the loop cannot spin.
bool retry_after_again(const Deadline& dl) {
    if (!dl.unlimited && dl.remaining() == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
    return true;
}

int wait_for(int fd, short events, const Deadline& dl) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, dl.remaining());
        if (r > 0) {
            // For a closed or invalid descriptor poll itself succeeds and reports POLLNVAL, so the
            // error is turned into EBADF here.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;  // ready, or an error or hang-up the next call reports
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

// write(2) to a pipe or FIFO without SIGPIPE: the signal is blocked for the
// call and, when the write raised it, taken back before it is unblocked.
ssize_t write_no_sigpipe(int fd, const void* buf, size_t len) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was already pending before the write is not ours to consume, so it is
    // remembered and left for its owner.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(fd, buf, len);
    // The calls below can change errno, so the result of the write is kept and put back at the
    // end.
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        // The zero timeout makes this take the pending signal without waiting; only an
        // interruption repeats it.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = err;
    return n;
}

}  // namespace

int FileDesc::default_timeout() {
    return g_default_timeout.load(std::memory_order_relaxed);
}

void FileDesc::set_default_timeout(int ms) {
    g_default_timeout.store(ms, std::memory_order_relaxed);
}

FileDesc::FileDesc(int fd) : fd_(fd), timeout_ms_(default_timeout()) {}

void FileDesc::set_deadline(int ms) {
    // Negative values become 0, a deadline that has passed at once. This differs from timeouts,
    // where negative means no limit.
    armed_ms_ = ms < 0 ? 0 : ms;
    start_deadline();
}

void FileDesc::arm_deadline(int ms) {
    // Arming also cancels a deadline that is already running, so until data arrives only the
    // ordinary timeout applies.
    deadline_at_ = 0;
    armed_ms_ = ms < 0 ? 0 : ms;
}

void FileDesc::clear_deadline() {
    deadline_at_ = 0;
    armed_ms_ = -1;
}

void FileDesc::start_deadline() {
    deadline_at_ = now_ms() + armed_ms_;
    // Zero means no deadline, so a computed end time of 0 is moved to 1.
    if (deadline_at_ == 0) deadline_at_ = 1;
    // Disarmed here, so later data does not restart the deadline and a slow peer cannot extend it.
    armed_ms_ = -1;
}

bool FileDesc::deadline_passed() const {
    return deadline_at_ != 0 && now_ms() >= deadline_at_;
}

// The smaller limit wins: with 2000 ms left, a timeout of 300000 becomes 2000, one of 500 stays
// 500, and an unlimited one (-1) becomes 2000.
int FileDesc::call_timeout(int timeout_ms) const {
    int t = timeout_ms < 0 ? timeout_ms_ : timeout_ms;
    if (deadline_at_ == 0) return t;
    long long left = deadline_at_ - now_ms();
    if (left < 0) left = 0;
    return t < 0 || left < t ? static_cast<int>(left) : t;
}

FileDesc::~FileDesc() {
    if (fd_ >= 0) ::close(fd_);
}

FileDesc* FileDesc::open(const char* path, int flags, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

int FileDesc::pipe(FileDesc* fds[2]) {
    fds[0] = fds[1] = nullptr;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return -1;
    fds[0] = new FileDesc(p[0]);
    fds[1] = new FileDesc(p[1]);
    return 0;
}

int FileDesc::detach_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// The member is cleared before the system call, so a second close, or the destructor, does
// nothing, whatever this one returns.
int FileDesc::close() {
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    // After EINTR the descriptor is gone on Linux: do not close it again.
    return ::close(fd) < 0 && errno != EINTR ? -1 : 0;
}

int FileDesc::wait_ready(short events, int timeout_ms) {
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    return wait_for(fd_, events, Deadline(call_timeout(timeout_ms)));
}

ssize_t FileDesc::read(void* buf, size_t len, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    Deadline dl(call_timeout(timeout_ms));
    for (;;) {
        if (wait_for(fd_, POLLIN, dl) < 0) return -1;
        ssize_t n = ::read(fd_, buf, len);
        // End of file returns 0 without starting an armed deadline.
        if (n > 0) note_data();
        if (n >= 0) return n;
        // When the retry is allowed, errno is still EAGAIN, or EINTR if the pause was interrupted;
        // the next test lets both go round again.
        if (errno == EAGAIN && !retry_after_again(dl)) return -1;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

ssize_t FileDesc::write(const void* buf, size_t len, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // The type of an open descriptor does not change, so fstat runs on the first write only. If it
    // fails, the plain write branch is used.
    if (kind_ == kUnknown) {
        struct stat st {};
        kind_ = ::fstat(fd_, &st) < 0 ? kOther : S_ISSOCK(st.st_mode) ? kSocket : S_ISFIFO(st.st_mode) ? kPipe : kOther;
    }
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    Deadline dl(call_timeout(timeout_ms));
    const char* p = static_cast<const char*>(buf);
    // Counts down across partial writes: 10000 bytes to a pipe with a PIPE_BUF of 4096 take at
    // least three rounds, 4096, 4096 and 1808. A failure midway returns -1 although earlier bytes
    // have gone out, so the caller cannot simply send the buffer again.
    size_t left = len;
    while (left > 0) {
        if (wait_for(fd_, POLLOUT, dl) < 0) return -1;
        ssize_t n;
        if (kind_ == kSocket) {
            // Never blocks past the poll, never raises SIGPIPE.
            n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (kind_ == kPipe) {
            // A pipe that polls writable takes PIPE_BUF bytes without blocking.
            n = write_no_sigpipe(fd_, p, left < PIPE_BUF ? left : PIPE_BUF);
        } else {
            n = ::write(fd_, p, left);
        }
        if (n < 0) {
            if (errno == EAGAIN && !retry_after_again(dl)) return -1;
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

ssize_t FileDesc::recvfrom(void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    Deadline dl(call_timeout(timeout_ms));
    // The length is both input and output of recvfrom, so the caller's capacity is kept and put
    // back before each try.
    socklen_t cap = fromlen ? *fromlen : 0;
    for (;;) {
        if (wait_for(fd_, POLLIN, dl) < 0) return -1;
        if (fromlen) *fromlen = cap;
        ssize_t n = ::recvfrom(fd_, buf, len, flags | MSG_DONTWAIT, from, fromlen);
        if (n > 0) note_data();
        if (n >= 0) return n;
        if (errno == EAGAIN && !retry_after_again(dl)) return -1;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

ssize_t FileDesc::send(const void* buf, size_t len, int flags, int timeout_ms) {
    return sendto(buf, len, flags, nullptr, 0, timeout_ms);
}

// Sends once and returns what the kernel took, which on a stream socket may be less than len;
// write is the call that loops until everything is out. A null address, as send passes, needs a
// connected socket.
ssize_t FileDesc::sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    Deadline dl(call_timeout(timeout_ms));
    for (;;) {
        if (wait_for(fd_, POLLOUT, dl) < 0) return -1;
        ssize_t n = ::sendto(fd_, buf, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT, to, tolen);
        if (n >= 0) return n;
        if (errno == EAGAIN && !retry_after_again(dl)) return -1;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

off_t FileDesc::lseek(off_t offset, int whence) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::lseek(fd_, offset, whence);
}

int FileDesc::ftruncate(off_t length) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int r;
    do {
        r = ::ftruncate(fd_, length);
    } while (r < 0 && errno == EINTR);
    return r;
}

int FileDesc::sync() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fsync(fd_);
}

// ---- MemoryDesc

MemoryDesc::MemoryDesc() : FileDesc(-1) {}

// Null data becomes an empty view rather than no view, so the object stays read-only and its first
// read returns 0.
MemoryDesc::MemoryDesc(const char* data, size_t len)
    : FileDesc(-1), view_(data ? data : ""), view_len_(data ? len : 0) {}

MemoryDesc::~MemoryDesc() {
    delete[] buf_;
}

ssize_t MemoryDesc::read(void* buf, size_t len, int) {
    size_t avail = size() - rpos_;
    size_t n = len < avail ? len : avail;
    // Before the first write data() is null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n > 0) std::memcpy(buf, data() + rpos_, n);
    rpos_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t MemoryDesc::write(const void* buf, size_t len, int) {
    if (view_ != nullptr) {
        errno = EBADF;
        return -1;
    }
    // Written as a subtraction so a huge len cannot overflow the sum; len_ never exceeds kMaxSize,
    // so the difference cannot wrap.
    if (len > kMaxSize - len_) {
        errno = EFBIG;
        return -1;
    }
    if (len_ + len > cap_) {
        // Capacity doubles until the data fits: 4000 bytes held plus 5000 new need 9000, so 4096
        // goes to 8192 and then 16384. Near the limit it is set to kMaxSize, which is enough
        // because of the check above, so the loop ends.
        size_t cap = cap_ ? cap_ : 4096;
        while (cap < len_ + len) cap = cap > kMaxSize / 2 ? kMaxSize : cap * 2;
        char* grown = new (std::nothrow) char[cap];
        // The old buffer is untouched at this point, so a failed allocation loses nothing already
        // written.
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        if (len_ > 0) std::memcpy(grown, buf_, len_);
        delete[] buf_;
        buf_ = grown;
        cap_ = cap;
    }
    std::memcpy(buf_ + len_, buf, len);
    len_ += len;
    return static_cast<ssize_t>(len);
}

// The caller must free the result with delete[]. The length covers all bytes written, including
// those already read, and the object can be written again from empty. For a view the result is
// null with length 0.
char* MemoryDesc::release(size_t* len) {
    char* out = buf_;
    if (len) *len = len_;
    buf_ = nullptr;
    len_ = cap_ = rpos_ = 0;
    return out;
}
