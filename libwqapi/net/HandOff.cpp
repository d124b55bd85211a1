// The hand-off of a client's connection to a step's starter (net/HandOff.h).
#include "net/HandOff.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/FdPass.h"
#include "net/TransactionCodes.h"

namespace wq {

namespace {

// Reads exactly `len` bytes; false at end of file, on error or time-out.
bool read_all(int fd, void* buf, size_t len, int timeout_ms) {
    // Never asks for more than is still missing, so it cannot run into the bytes that carry the
    // descriptor, which a plain read would drop. The timeout applies to each poll, not to the
    // whole read.
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        pollfd w{fd, POLLIN, 0};
        const int r = ::poll(&w, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = ETIMEDOUT;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool hand_off_command(int command) {
    return command == TC_PassOpenSocketStartd || command == TC_SpawnParallelTaskManager;
}

int hand_off_connection(const String& path, int command, int fd, int timeout_ms) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below includes the terminating null: a 108-byte
    // sun_path takes at most 107 characters.
    if (path.length() >= static_cast<int>(sizeof a.sun_path)) {
        errno = ENAMETOOLONG;
        return kHandOffNoContact;
    }
    std::memcpy(a.sun_path, path.c_str(), static_cast<size_t>(path.length()) + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kHandOffNoContact;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may change errno, and the caller reads it to learn why the connect failed.
        const int e = errno;
        ::close(s);
        errno = e;
        return kHandOffNoContact;
    }
    int rc = kHandOffOk;
    const int32_t word = command;
    if (::send(s, &word, sizeof word, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof word)) {
        rc = kHandOffNoCommand;
    } else {
        const char check[2] = {0, 0};
        if (send_fds(s, check, sizeof check, &fd, 1, timeout_ms) != static_cast<ssize_t>(sizeof check))
            rc = kHandOffNoDescriptor;
    }
    const int e = errno;
    ::close(s);
    errno = e;
    return rc;
}

int receive_handed_off(int conn, int* command, int* fd, int timeout_ms) {
    *fd = -1;
    int32_t word = 0;
    if (!read_all(conn, &word, sizeof word, timeout_ms)) return kHandOffNoCommand;
    *command = word;
    // *command is already set at this point, so the caller can report the code that was refused.
    if (!hand_off_command(word)) return kHandOffBadCommand;
    // The data is checked: only two zero bytes come with a descriptor.
    char data[32];
    // The filler is nonzero so that bytes that were not received cannot pass for the two zeros.
    std::memset(data, 'a', sizeof data);
    int got[kMaxPassedFds];
    int n = 0;
    // There is room for more than the one descriptor expected, so a message with two arrives
    // whole, n is 2, and both are closed below with EPROTO.
    const ssize_t r = recv_fds(conn, data, sizeof data, got, kMaxPassedFds, &n, timeout_ms);
    if (r <= 0 || n != 1) {
        for (int i = 0; i < n; ++i) ::close(got[i]);
        // End of file and a wrong count set no errno of their own; a negative r keeps the one from
        // recv_fds.
        if (r >= 0) errno = EPROTO;
        return kHandOffNoDescriptor;
    }
    if (r < 2 || data[0] != 0 || data[1] != 0) {
        ::close(got[0]);
        return kHandOffBadData;
    }
    *fd = got[0];
    return kHandOffOk;
}

}  // namespace wq
