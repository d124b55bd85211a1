// The opening of a stream connection: the connecting side proves its uid
// once, the accepting side checks it (see docs/protocol.md). MUNGE on IP
// sockets, the kernel's peer credentials on Unix-domain sockets.
//
// On IP sockets the opening is bound to one server and one moment: the
// server speaks first with a fresh nonce, the client's credential carries
// that nonce and the address, port and kind of server it means to reach,
// and the server answers with a credential of its own over a nonce of the
// client's. So a credential that a process holding a daemon's port
// receives proves nothing to the real daemon, and a client learns that it
// reached a daemon (uid 0 or the administrator) before it sends anything
// else.
#pragma once

#include <sys/types.h>

#include "base/String.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"

class WqStream;

namespace wq {

// The magic of the Unix-domain opening (the client speaks first).
inline constexpr int kOpeningMagic = 0x57510001;
// The magic of the IP opening (the server speaks first, with its nonce).
inline constexpr int kBoundOpeningMagic = 0x57510002;
inline constexpr int kMaxCredentialLength = 4096;
inline constexpr int kOpeningNonceLength = 16;
// No server kind named: a client that does not know what it reaches, or a
// server that is no daemon of the system (a test's).
inline constexpr char kAnyServer = '*';

// Where munged listens; empty means the library's default. Set from the
// configuration (or the test harness) before the first connection.
void auth_set_munge_socket(const String& path);
const String& auth_munge_socket();

// The uid, besides root, whose credential a client takes as a daemon's (the
// administrator's account); -1 for none. Set from the configuration.
void auth_set_daemon_uid(long uid);
long auth_daemon_uid();
// The same uid found only when a check first needs it: a command whose
// daemons prove root never looks the administrator's account up (a name
// service lookup of its own). The lookup runs at most once.
void auth_set_daemon_uid_lookup(long (*lookup)(const char* name), const String& name);

// The kind of server this process's listeners are (the program whose
// command table they serve); kAnyServer until set.
void auth_set_server_kind(Program kind);

// What a client calls the kind of server it meant to reach, for messages:
// "the schedule daemon", ...; "a Waveq daemon" for kAnyServer.
const char* auth_server_kind_text(char kind);

// 0 when munged answers (an encode succeeds), else -1 with the reason.
int auth_check_munged(String* why);

// Connecting side: reads the server's nonce, writes the opening record,
// reads the answer and checks the server's proof. `unixSocket` selects the
// peer-credential method. 1 accepted, 0 refused or failed, with the reason
// in `why` when given (else a log line); `expect` is the kind of server the
// client means to reach, or kAnyServer.
int auth_client_open(WqStream& s, bool unixSocket);
// For the calling thread's openings from now on, a server that runs as
// `uid` is trusted too (-1: none): a daemon that answers a command on the
// command's own listener, whose user it learnt from the command's own
// authenticated connection.
void auth_trust_server_uid(long uid);
// With `stranger`, it is set when the server's proof says that it runs no
// transaction of this connection: the client's address is no configured
// machine's there. The opening itself succeeded (1); the caller says so and
// closes instead of sending what would only be refused.
int auth_client_open_to(WqStream& s, bool unixSocket, char expect, String* why, bool* stranger = nullptr);
// What a command says of such a server: "the <daemon> on <host> refused
// the request: <address> is not the address of one of its configured
// machines", the address being the one connection `fd` comes from.
String auth_stranger_refusal(const char* daemon, const String& host, int fd);
// The local address of a connected socket, as its peer sees it (for
// messages); a stand-in text when it cannot be read.
String local_address(int fd);

// Accepting side: opens a new connection on descriptor `fd` (the nonce on
// IP sockets), reads the client's opening, checks it, answers with this
// server's proof, and fills `id`. 1 accepted, 0 refused (the answer has
// been sent when possible; the caller closes). `stranger`: the peer's
// address is no configured machine's, so none of its transactions will run;
// an IP proof says so (its last word), so that the client can tell its
// user at once instead of waiting for answers that do not come.
int auth_server_accept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id, bool stranger = false);

// The texts an IP opening's credentials carry (docs/protocol.md); exposed
// for the tests.
String auth_client_payload(const String& serverNonce, const String& clientNonce, const String& address, int port,
                           char expect);
String auth_server_payload(const String& clientNonce, const String& address, int port, char kind,
                           bool stranger = false);
// The last word of a server's proof when the client's address is no
// configured machine's.
inline constexpr const char* kStrangerWord = "unconfigured";

}  // namespace wq
