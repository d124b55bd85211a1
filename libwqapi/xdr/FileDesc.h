// An owned descriptor whose reads and writes never wait forever: each waits
// with poll() up to a timeout, so a peer that stops talking makes the call
// fail with ETIMEDOUT instead of hanging a thread. Record streams read and
// write through this class; a subclass can replace read and write (a TLS
// connection, a memory buffer) without the streams knowing.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    // Timeouts are in milliseconds. A negative timeout waits without limit.
    static constexpr int kDaemonTimeoutMs = 300 * 1000;
    // The timeout a new descriptor starts with (kDaemonTimeoutMs unless a
    // program or a test sets another).
    static int default_timeout();
    static void set_default_timeout(int ms);

    // Takes ownership of fd (-1 for none); the destructor closes it.
    explicit FileDesc(int fd);
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    // open(2) wrapped: the new object, or null with errno set.
    static FileDesc* open(const char* path, int flags, int mode = 0);
    // pipe(2) wrapped: fds[0] reads, fds[1] writes; 0, or -1 with errno set
    // (then both are null). Both ends are close-on-exec.
    static int pipe(FileDesc* fds[2]);

    int fd() const { return fd_; }
    // Gives the descriptor up without closing it: returns it and leaves this
    // object without one.
    int detach_fd();
    virtual int close();

    int timeout() const { return timeout_ms_; }
    void set_timeout(int ms) { timeout_ms_ = ms; }

    // A deadline over many calls, for a peer that keeps each wait short but
    // never finishes (one byte a second): every wait ends by it, whatever
    // its own timeout, and fails with ETIMEDOUT once it has passed.
    // set_deadline starts it now; arm_deadline starts it when a read next
    // returns data (an idle peer keeps its idle timeout until it begins);
    // clear_deadline ends both. Used by the thread that owns the object.
    void set_deadline(int ms);
    void arm_deadline(int ms);
    void clear_deadline();
    // True once a deadline was set and has passed.
    bool deadline_passed() const;
    // True while a deadline runs (set, or armed and started).
    bool deadline_set() const { return deadline_at_ != 0; }

    // Waits until data can be read and reads once: the byte count (at most
    // len), 0 at end of file, -1 with errno set on error or ETIMEDOUT when
    // nothing arrived in time. timeout_ms -1 takes this object's timeout.
    virtual ssize_t read(void* buf, size_t len, int timeout_ms = -1);
    // Writes all len bytes, waiting as needed: len, or -1 with errno set
    // (EPIPE when the reader has gone, ETIMEDOUT when it stopped reading).
    // Never raises SIGPIPE.
    virtual ssize_t write(const void* buf, size_t len, int timeout_ms = -1);

    // Datagram operations, with the same wait and timeout as read.
    ssize_t recvfrom(void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen, int timeout_ms = -1);
    ssize_t send(const void* buf, size_t len, int flags, int timeout_ms = -1);
    ssize_t sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen, int timeout_ms = -1);

    off_t lseek(off_t offset, int whence);
    int ftruncate(off_t length);
    // Flushes the file's data to disk (fsync).
    int sync();

protected:
    // Waits until the descriptor is ready for `events` (POLLIN or POLLOUT):
    // 1 when ready, -1 with errno ETIMEDOUT or the poll error.
    int wait_ready(short events, int timeout_ms);

    // The wait a call may make: `timeout_ms` (negative: this object's
    // timeout), shortened to what is left of the deadline.
    int call_timeout(int timeout_ms) const;
    // A read returned data: an armed deadline starts.
    void note_data() {
        if (armed_ms_ >= 0) start_deadline();
    }

private:
    void start_deadline();

    int fd_;
    int timeout_ms_;
    long long deadline_at_ = 0;  // monotonic ms; 0: none
    int armed_ms_ = -1;          // >= 0: the deadline the next data starts
    int kind_ = 0;               // learned on first write: 0 unknown, then a socket, a pipe or other
};

// A descriptor over memory, for records built in a buffer and sent later or
// received as one block and decoded later. Writes append to a growable
// buffer (refused past kMaxSize); reads consume what was written, or a view
// of the caller's bytes, and return 0 at its end. It has no descriptor
// number (fd() is -1).
class MemoryDesc : public FileDesc {
public:
    static constexpr size_t kMaxSize = size_t(1) << 30;

    MemoryDesc();
    // Reads a view of data (not copied; it must outlive this object).
    MemoryDesc(const char* data, size_t len);
    ~MemoryDesc() override;

    ssize_t read(void* buf, size_t len, int timeout_ms = -1) override;
    ssize_t write(const void* buf, size_t len, int timeout_ms = -1) override;
    int close() override { return 0; }

    const char* data() const { return view_ ? view_ : buf_; }
    size_t size() const { return view_ ? view_len_ : len_; }
    // Hands the bytes written so far (allocated with new[]) to the caller
    // and leaves the buffer empty; null when nothing was written.
    char* release(size_t* len);

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    const char* view_ = nullptr;
    size_t view_len_ = 0;
    size_t rpos_ = 0;
};
