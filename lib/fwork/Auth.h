// The opening of a stream connection: the connecting side proves its uid
// once, the accepting side checks it (see docs/protocol.md). MUNGE on IP
// sockets, the kernel's peer credentials on Unix-domain sockets.
#pragma once

#include "util/PeerIdentity.h"
#include "util/String.h"

class WqStream;

namespace wq {

inline constexpr int kOpeningMagic = 0x57510001;
inline constexpr int kMaxCredentialLength = 4096;

// Where munged listens; empty means the library's default. Set from the
// configuration (or the test harness) before the first connection.
void auth_set_munge_socket(const String& path);
const String& auth_munge_socket();

// 0 when munged answers (an encode succeeds), else -1 with the reason.
int auth_check_munged(String* why);

// Connecting side: writes the opening record and reads the answer.
// `unixSocket` selects the peer-credential method. 1 accepted, 0 refused or
// failed (with a log line).
int auth_client_open(WqStream& s, bool unixSocket);

// Accepting side: reads the opening record of a new connection on
// descriptor `fd`, checks it, answers, and fills `id`. 1 accepted, 0 refused
// (the answer has been sent when possible; the caller closes).
int auth_server_accept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id);

}  // namespace wq
