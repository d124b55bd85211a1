// Passing open descriptors between processes over a Unix-domain stream
// socket (SCM_RIGHTS). A message carries a payload of at least one byte and
// up to kMaxPassedFds descriptors; the receiver gets them close-on-exec.
//
// On a connection that also carries record streams, the descriptors must not
// arrive while the receiver's record stream is reading ahead: a plain read
// of the byte they travel with drops them. So the receiver asks for them
// first (for instance by answering the record that announced them) and the
// sender sends them only after that answer; then recv_fds reads them
// directly from the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace wq {

inline constexpr int kMaxPassedFds = 16;

// Sends `len` payload bytes (1 or more) and `nfds` descriptors (0 to
// kMaxPassedFds) as one message, waiting up to timeout_ms (-1: no limit)
// for room. Returns the payload bytes sent, or -1 with errno set (EINVAL
// for a bad count or an empty payload, ETIMEDOUT). Never raises SIGPIPE.
ssize_t send_fds(int sock, const void* payload, size_t len, const int* fds, int nfds, int timeout_ms = -1);

// Receives one message: up to `len` payload bytes and up to `maxfds`
// (at most kMaxPassedFds) descriptors into fds, their number in *nfds.
// Returns the payload bytes read (0 at end of file), or -1 with errno set.
// A message whose descriptors did not all fit (the kernel truncated the
// control data) is refused: every descriptor that did arrive is closed and
// the call fails with EMSGSIZE. Waits up to timeout_ms (-1: no limit),
// failing with ETIMEDOUT.
ssize_t recv_fds(int sock, void* payload, size_t len, int* fds, int maxfds, int* nfds, int timeout_ms = -1);

}  // namespace wq
