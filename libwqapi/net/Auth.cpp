// The opening of a stream connection (docs/protocol.md). On IP sockets:
// the server's nonce, the client's MUNGE credential over that nonce and the
// server it means to reach, and the server's answer with a credential over
// the client's nonce. On Unix-domain sockets: one record from the client
// (magic, method, empty credential), one int back, and the kernel's
// SO_PEERCRED is the proof.
#include "net/Auth.h"

#include <munge.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/Debug.h"
#include "net/RefusalLog.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

enum Method { kMethodMunge = 1, kMethodPeerCred = 2 };
// Answers of the accepting side.
constexpr int kAccepted = 0;
constexpr int kRefused = -1;
// Refused because the client meant another kind of daemon.
constexpr int kOtherKind = -2;

// The munged socket of this process's openings (empty: munge's default).
// Never destroyed: a sender thread that opens a connection while exit()
// runs the static destructors still reads it.
struct MungeSocket {
    std::mutex m;
    String path;
};

MungeSocket& munge_socket() {
    static MungeSocket* s = new MungeSocket;
    return *s;
}

std::atomic<long> g_daemon_uid{-1};

// The administrator's account when it is looked up on first need.
struct DaemonUidLookup {
    std::mutex m;
    long (*lookup)(const char*) = nullptr;
    String name;
};

DaemonUidLookup& daemon_uid_lookup() {
    static DaemonUidLookup* l = new DaemonUidLookup;  // never destroyed: senders may ask at exit
    return *l;
}

std::atomic<bool> g_daemon_uid_pending{false};

long daemon_uid() {
    if (g_daemon_uid_pending.load()) {
        DaemonUidLookup& l = daemon_uid_lookup();
        std::lock_guard<std::mutex> g(l.m);
        if (g_daemon_uid_pending.load()) {
            g_daemon_uid.store(l.lookup ? l.lookup(l.name.c_str()) : -1);
            g_daemon_uid_pending.store(false);
        }
    }
    return g_daemon_uid.load();
}
std::atomic<char> g_server_kind{kAnyServer};

constexpr const char* kPayloadTag = "WQ-OPENING-2";

// A context aimed at the configured munged; the caller destroys it.
munge_ctx_t make_context(String* socketUsed) {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) return nullptr;
    String path;
    {
        MungeSocket& sock = munge_socket();
        std::lock_guard<std::mutex> g(sock.m);
        path = sock.path;
    }
    if (!path.empty()) munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str());
    if (socketUsed) {
        if (path.empty()) {
            char* dflt = nullptr;
            if (munge_ctx_get(ctx, MUNGE_OPT_SOCKET, &dflt) == EMUNGE_SUCCESS && dflt) path = dflt;
        }
        *socketUsed = path;
    }
    return ctx;
}

// One end of the connection on fd (the peer's, or this one's when `local`):
// as its socket learned it when the connection was made, else from the
// kernel.
bool end_address(const WqStream& s, int fd, bool local, sockaddr_storage& ss, socklen_t& len) {
    const auto* sock = dynamic_cast<const Socket*>(s.fileDesc());
    if (sock && sock->fd() == fd && (local ? sock->known_local(ss, len) : sock->known_peer(ss, len))) return true;
    len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    return (local ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len)) == 0;
}

// The peer's address as text, "" when it has none (Unix sockets).
String peer_text(const WqStream& s, int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!end_address(s, fd, false, ss, len)) return String();
    return Socket::address_text(reinterpret_cast<sockaddr*>(&ss), len);
}

int answer(WqStream& s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(true);
}

// The address and port of one end of a connected IP socket.
bool end_of(const WqStream& s, int fd, bool local, String& address, int& port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!end_address(s, fd, local, ss, len)) return false;
    address = Socket::address_text(reinterpret_cast<sockaddr*>(&ss), len);
    if (ss.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    else
        return false;
    return !address.empty();
}

String hex(const unsigned char* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    String out;
    for (size_t i = 0; i < n; ++i) {
        char two[3] = {digits[b[i] >> 4], digits[b[i] & 15], 0};
        out += two;
    }
    return out;
}

// A fresh nonce in hex; empty when the system gives no randomness.
String fresh_nonce() {
    unsigned char b[kOpeningNonceLength];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return String();
        }
        got += static_cast<size_t>(n);
    }
    return hex(b, sizeof b);
}

const char* munge_text(munge_ctx_t ctx, munge_err_t rc) {
    const char* t = ctx ? munge_ctx_strerror(ctx) : nullptr;
    return t ? t : munge_strerror(rc);
}

// A MUNGE credential over `payload`; empty with the reason on failure.
String encode_credential(const String& payload, String* why) {
    munge_ctx_t ctx = make_context(nullptr);
    if (!ctx) {
        if (why) *why = "cannot make a MUNGE context";
        return String();
    }
    char* text = nullptr;
    munge_err_t rc = munge_encode(&text, ctx, payload.c_str(), payload.length());
    String out;
    if (rc != EMUNGE_SUCCESS || !text) {
        if (why) *why = String::format("cannot get a MUNGE credential: %s", munge_text(ctx, rc));
    } else if (std::strlen(text) > static_cast<size_t>(kMaxCredentialLength)) {
        if (why) *why = String::format("the MUNGE credential is more than %d bytes long", kMaxCredentialLength);
    } else {
        out = text;
    }
    std::free(text);
    munge_ctx_destroy(ctx);
    return out;
}

// Decodes `credential`: its uid and gid and the text it carries. False
// with the reason (replayed, expired, forged, undecodable).
bool decode_credential(const String& credential, uid_t& uid, gid_t& gid, String& payload, String* why) {
    if (credential.empty() || static_cast<int>(std::strlen(credential.c_str())) != credential.length()) {
        if (why) *why = "empty or malformed credential";
        return false;
    }
    munge_ctx_t ctx = make_context(nullptr);
    if (!ctx) {
        if (why) *why = "cannot make a MUNGE context";
        return false;
    }
    void* buf = nullptr;
    int len = 0;
    munge_err_t rc = munge_decode(credential.c_str(), ctx, &buf, &len, &uid, &gid);
    bool ok = rc == EMUNGE_SUCCESS;
    if (!ok) {
        if (why) *why = munge_text(ctx, rc);
    } else {
        payload = buf && len > 0 ? String(static_cast<const char*>(buf), len) : String();
    }
    std::free(buf);
    munge_ctx_destroy(ctx);
    return ok;
}

// Sends a credential record; the datum only borrows the text.
int send_opaque_record(WqStream& s, int first, const String& text) {
    datum d;
    d.size = static_cast<unsigned>(text.length());
    d.bytes = const_cast<char*>(text.c_str());
    s.encode();
    int v = first;
    return s.route(v) && s.route_opaque(d, kMaxCredentialLength) && s.endofrecord(true);
}

// Reads a record of an int and an opaque text (at most `max` bytes).
bool read_opaque_record(WqStream& s, int& first, String& text, unsigned max) {
    s.decode();
    datum d;
    first = 0;
    bool ok = s.route(first) && s.route_opaque(d, max);
    if (ok && d.bytes) text = String(d.bytes, static_cast<int>(d.size));
    delete[] d.bytes;
    if (ok) s.skiprecord();
    return ok;
}

// The words of a credential's text.
std::vector<std::string> fields(const String& text) {
    std::vector<std::string> out;
    std::string t(text.c_str(), static_cast<size_t>(text.length()));
    size_t at = 0;
    while (at <= t.size()) {
        size_t sp = t.find(' ', at);
        if (sp == std::string::npos) sp = t.size();
        out.push_back(t.substr(at, sp - at));
        at = sp + 1;
    }
    return out;
}

// One further uid the calling thread's openings take as a server's: the
// user whose own listener a daemon answers (see auth_trust_server_uid).
thread_local long t_also_trusted = -1;

bool server_uid_trusted(uid_t uid) {
    if (uid == 0) return true;
    if (t_also_trusted >= 0 && static_cast<long>(uid) == t_also_trusted) return true;
    long daemon = daemon_uid();
    if (daemon >= 0 && static_cast<long>(uid) == daemon) return true;
    // A process of the client's own account can fool no one but that account
    // (private clusters run their daemons as their user).
    return uid == getuid();
}

}  // namespace

void auth_set_munge_socket(const String& path) {
    MungeSocket& sock = munge_socket();
    std::lock_guard<std::mutex> g(sock.m);
    sock.path = path;
}

const String& auth_munge_socket() {
    MungeSocket& sock = munge_socket();
    std::lock_guard<std::mutex> g(sock.m);
    return sock.path;
}

int auth_check_munged(String* why) {
    String used;
    munge_ctx_t ctx = make_context(&used);
    if (!ctx) {
        if (why) *why = "cannot make a MUNGE context (out of memory)";
        return -1;
    }
    char* cred = nullptr;
    munge_err_t rc = munge_encode(&cred, ctx, nullptr, 0);
    int result = 0;
    if (rc != EMUNGE_SUCCESS) {
        if (why)
            *why = String::format("cannot reach munged at %s: %s", used.empty() ? "(default socket)" : used.c_str(),
                                  munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(rc));
        result = -1;
    }
    std::free(cred);
    munge_ctx_destroy(ctx);
    return result;
}

void auth_set_daemon_uid(long uid) {
    std::lock_guard<std::mutex> g(daemon_uid_lookup().m);
    g_daemon_uid.store(uid);
    g_daemon_uid_pending.store(false);
}

void auth_set_daemon_uid_lookup(long (*lookup)(const char* name), const String& name) {
    DaemonUidLookup& l = daemon_uid_lookup();
    std::lock_guard<std::mutex> g(l.m);
    l.lookup = lookup;
    l.name = name;
    g_daemon_uid.store(-1);
    g_daemon_uid_pending.store(lookup != nullptr && !name.empty());
}

long auth_daemon_uid() {
    return daemon_uid();
}

void auth_set_server_kind(Program kind) {
    g_server_kind.store(static_cast<char>(kind));
}

const char* auth_server_kind_text(char kind) {
    switch (kind) {
        case static_cast<char>(Program::Negotiator):
            return "the central manager";
        case static_cast<char>(Program::Schedd):
            return "the schedule daemon";
        case static_cast<char>(Program::Startd):
            return "the start daemon";
        case static_cast<char>(Program::Starter):
            return "the starter";
        case static_cast<char>(Program::Master):
            return "the master";
        case static_cast<char>(Program::Kbdd):
            return "the keyboard daemon";
        default:
            return "a Waveq daemon";
    }
}

String auth_client_payload(const String& serverNonce, const String& clientNonce, const String& address, int port,
                           char expect) {
    return String::format("%s client %s %s %s %d %c", kPayloadTag, serverNonce.c_str(), clientNonce.c_str(),
                          address.c_str(), port, expect);
}

String auth_server_payload(const String& clientNonce, const String& address, int port, char kind, bool stranger) {
    return String::format("%s server %s %s %d %c%s%s", kPayloadTag, clientNonce.c_str(), address.c_str(), port, kind,
                          stranger ? " " : "", stranger ? kStrangerWord : "");
}

namespace {

int client_open_unix(WqStream& s, String* why) {
    int magic = kOpeningMagic;
    int method = kMethodPeerCred;
    datum cred;
    s.encode();
    if (!(s.route(magic) && s.route(method) && s.route_opaque(cred, kMaxCredentialLength) && s.endofrecord(true))) {
        *why = String::format("cannot send the connection opening, fd = %d", s.get_fd());
        return 0;
    }
    s.decode();
    int reply = kRefused;
    if (!s.route(reply)) {
        // The caller tells a peer that does not answer (ETIMEDOUT) from one
        // that refused.
        const int err = errno;
        *why = String::format("no answer to the connection opening, fd = %d", s.get_fd());
        errno = err;
        return 0;
    }
    s.skiprecord();
    if (reply != kAccepted) {
        *why = String::format("the peer refused the connection opening (answer %d)", reply);
        errno = EACCES;
        return 0;
    }
    // The kernel names the process that listens: a socket another user put
    // in a shared directory is not a daemon's.
    ucred uc{};
    socklen_t len = sizeof uc;
    if (getsockopt(s.get_fd(), SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) {
        *why = String::format("no peer credentials of the server (errno %d)", errno);
        return 0;
    }
    if (!server_uid_trusted(uc.uid)) {
        *why = String::format(
            "the process at the other end of the Unix-domain socket is not a Waveq daemon (it runs "
            "as uid %ld)",
            static_cast<long>(uc.uid));
        return 0;
    }
    return 1;
}

int client_open_inet(WqStream& s, char expect, String* why, bool* stranger) {
    String address;
    int port = 0;
    if (!end_of(s, s.get_fd(), false, address, port)) {
        *why = String::format("the connection has no peer address (errno %d)", errno);
        return 0;
    }
    const String where = String::format("%s:%d", address.c_str(), port);
    // 1. The server's nonce.
    int magic = 0;
    String serverNonce;
    if (!read_opaque_record(s, magic, serverNonce, 2 * kOpeningNonceLength)) {
        const int err = errno;
        *why = String::format("the process at %s did not open the connection as %s does", where.c_str(),
                              auth_server_kind_text(expect));
        errno = err;
        return 0;
    }
    if (magic != kBoundOpeningMagic || serverNonce.length() != 2 * kOpeningNonceLength) {
        *why =
            String::format("the process at %s is not %s (bad opening)", where.c_str(), auth_server_kind_text(expect));
        return 0;
    }
    // 2. Our credential, bound to that nonce and to the server we mean.
    const String clientNonce = fresh_nonce();
    if (clientNonce.empty()) {
        *why = "no randomness for the connection's nonce";
        return 0;
    }
    String problem;
    const String cred =
        encode_credential(auth_client_payload(serverNonce, clientNonce, address, port, expect), &problem);
    if (cred.empty()) {
        *why = problem;
        return 0;
    }
    s.encode();
    int method = kMethodMunge;
    datum d;
    d.size = static_cast<unsigned>(cred.length());
    d.bytes = const_cast<char*>(cred.c_str());
    if (!(s.route(magic) && s.route(method) && s.route_opaque(d, kMaxCredentialLength) && s.endofrecord(true))) {
        *why = String::format("cannot send the connection opening to %s", where.c_str());
        return 0;
    }
    // 3. The answer and the server's proof.
    int reply = kRefused;
    String serverCred;
    if (!read_opaque_record(s, reply, serverCred, kMaxCredentialLength)) {
        const int err = errno;
        *why = String::format("no answer to the connection opening from %s", where.c_str());
        errno = err;
        return 0;
    }
    if (reply == kOtherKind) {
        *why = String::format("the process at %s is not %s", where.c_str(), auth_server_kind_text(expect));
        errno = EACCES;
        return 0;
    }
    if (reply != kAccepted) {
        *why = String::format("%s at %s refused the connection's authentication (answer %d)",
                              auth_server_kind_text(expect), where.c_str(), reply);
        errno = EACCES;
        return 0;
    }
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    String payload;
    if (!decode_credential(serverCred, uid, gid, payload, &problem)) {
        *why = String::format("the process at %s is not %s (its proof: %s)", where.c_str(),
                              auth_server_kind_text(expect), problem.c_str());
        return 0;
    }
    if (!server_uid_trusted(uid)) {
        *why = String::format("the process at %s is not %s (it runs as uid %ld)", where.c_str(),
                              auth_server_kind_text(expect), static_cast<long>(uid));
        return 0;
    }
    // The proof must be over our nonce, for the address and port we
    // reached; its kind is checked when both ends know one.
    const std::vector<std::string> f = fields(payload);
    const bool refusing = f.size() == 7 && f[6] == kStrangerWord;
    if ((f.size() != 6 && !refusing) || f[0] != kPayloadTag || f[1] != "server" || f[2] != clientNonce.c_str() ||
        f[3] != address.c_str() || f[4] != std::to_string(port) || f[5].size() != 1) {
        *why = String::format("the process at %s is not %s (its proof is for another connection)", where.c_str(),
                              auth_server_kind_text(expect));
        return 0;
    }
    const char kind = f[5][0];
    if (expect != kAnyServer && kind != kAnyServer && kind != expect) {
        *why = String::format("the process at %s is not %s but %s", where.c_str(), auth_server_kind_text(expect),
                              auth_server_kind_text(kind));
        return 0;
    }
    if (stranger) *stranger = refusing;
    return 1;
}

// Reads the client's opening record (magic, method, credential); false,
// logged, when it cannot be read.
bool read_client_opening(WqStream& s, int& magic, int& method, String& credential, const char* from) {
    s.decode();
    magic = 0;
    method = 0;
    datum cred;
    if (!s.route(magic) || !s.route(method) || !s.route_opaque(cred, kMaxCredentialLength)) {
        log_refusal(from, "Auth: connection from %s refused: the opening cannot be read.\n", from);
        delete[] cred.bytes;
        return false;
    }
    s.skiprecord();
    credential = cred.bytes ? String(cred.bytes, static_cast<int>(cred.size)) : String();
    delete[] cred.bytes;
    return true;
}

int server_accept_unix(WqStream& s, int fd, PeerIdentity& id, const char* from) {
    int magic = 0, method = 0;
    String unused;
    if (!read_client_opening(s, magic, method, unused, from)) return 0;
    if (magic != kOpeningMagic) {
        log_refusal(from, "Auth: connection from %s refused: bad opening magic 0x%08x.\n", from,
                    static_cast<unsigned>(magic));
        answer(s, kRefused);
        return 0;
    }
    ucred uc{};
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) {
        log_refusal(from, "Auth: connection from %s refused: no peer credentials (errno %d).\n", from, errno);
        answer(s, kRefused);
        return 0;
    }
    id.method = PeerIdentity::kPeerCred;
    id.uid = uc.uid;
    id.gid = uc.gid;
    id.pid = uc.pid;
    if (!answer(s, kAccepted)) {
        dprintfx(D_ALWAYS, "Auth: connection from %s: cannot send the answer to the opening.\n", from);
        return 0;
    }
    return 1;
}

int refuse_inet(WqStream& s, int why = kRefused) {
    return send_opaque_record(s, why, String());
}

int server_accept_inet(WqStream& s, int fd, PeerIdentity& id, const char* from, bool stranger) {
    String address;
    int port = 0;
    if (!end_of(s, fd, true, address, port)) {
        log_refusal(from, "Auth: connection from %s refused: it has no local address (errno %d).\n", from, errno);
        return 0;
    }
    // 1. A nonce of this connection's own.
    const String nonce = fresh_nonce();
    if (nonce.empty()) {
        log_refusal(from, "Auth: connection from %s refused: no randomness for its nonce.\n", from);
        return 0;
    }
    if (!send_opaque_record(s, kBoundOpeningMagic, nonce)) {
        dprintfx(D_ALWAYS, "Auth: connection from %s: cannot send the opening's nonce.\n", from);
        return 0;
    }
    // 2. The client's opening.
    int magic = 0, method = 0;
    String credential;
    if (!read_client_opening(s, magic, method, credential, from)) return 0;
    if (magic != kBoundOpeningMagic) {
        log_refusal(from, "Auth: connection from %s refused: bad opening magic 0x%08x.\n", from,
                    static_cast<unsigned>(magic));
        refuse_inet(s);
        return 0;
    }
    if (method != kMethodMunge) {
        log_refusal(from, "Auth: connection from %s refused: method %d is not MUNGE.\n", from, method);
        refuse_inet(s);
        return 0;
    }
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    String payload, problem;
    if (!decode_credential(credential, uid, gid, payload, &problem)) {
        // Replayed, expired, forged or undecodable: never accepted.
        log_refusal(from, "Auth: connection from %s refused: %s\n", from, problem.c_str());
        refuse_inet(s);
        return 0;
    }
    // The credential must be for this opening: this nonce, this address and
    // port, and this kind of server when the client names one. Anything else
    // was made for another server (a process that held this port, say) and
    // is refused.
    const char kind = g_server_kind.load();
    const std::vector<std::string> f = fields(payload);
    const char* mismatch = nullptr;
    if (f.size() != 7 || f[0] != kPayloadTag || f[1] != "client" || f[3].size() != 2 * kOpeningNonceLength ||
        f[6].size() != 1)
        mismatch = "it names no opening";
    else if (f[2] != nonce.c_str())
        mismatch = "another connection's nonce";
    else if (f[4] != address.c_str() || f[5] != std::to_string(port))
        mismatch = "another address or port";
    else if (f[6][0] != kAnyServer && kind != kAnyServer && f[6][0] != kind)
        mismatch = "another kind of daemon";
    if (mismatch) {
        log_refusal(from,
                    "Auth: connection from %s refused: the credential of uid %ld was made for another opening than "
                    "this one at %s:%d (%s).\n",
                    from, static_cast<long>(uid), address.c_str(), port, mismatch);
        refuse_inet(s, std::strcmp(mismatch, "another kind of daemon") == 0 ? kOtherKind : kRefused);
        return 0;
    }
    id.method = PeerIdentity::kMunge;
    id.uid = uid;
    id.gid = gid;
    // 3. Accepted, with this server's proof over the client's nonce.
    const String proof =
        encode_credential(auth_server_payload(String(f[3].c_str()), address, port, kind, stranger), &problem);
    if (proof.empty()) {
        log_refusal(from, "Auth: connection from %s refused: %s.\n", from, problem.c_str());
        refuse_inet(s);
        return 0;
    }
    if (!send_opaque_record(s, kAccepted, proof)) {
        dprintfx(D_ALWAYS, "Auth: connection from %s: cannot send the answer to the opening.\n", from);
        return 0;
    }
    return 1;
}

}  // namespace

int auth_client_open(WqStream& s, bool unixSocket) {
    String why;
    int ok = auth_client_open_to(s, unixSocket, kAnyServer, &why);
    if (!ok) {
        const int err = errno;
        dprintfx(D_ALWAYS, "Auth: %s.\n", why.c_str());
        errno = err;
    }
    return ok;
}

void auth_trust_server_uid(long uid) {
    t_also_trusted = uid;
}

String local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return String("this machine's address");
    const String text = Socket::address_text(reinterpret_cast<sockaddr*>(&ss), len);
    return text.empty() ? String("this machine's address") : text;
}

String auth_stranger_refusal(const char* daemon, const String& host, int fd) {
    return String::format("the %s on %s refused the request: %s is not the address of one of its configured machines",
                          daemon, host.c_str(), local_address(fd).c_str());
}

int auth_client_open_to(WqStream& s, bool unixSocket, char expect, String* why, bool* stranger) {
    String reason;
    if (stranger) *stranger = false;
    int ok = unixSocket ? client_open_unix(s, &reason) : client_open_inet(s, expect, &reason, stranger);
    if (!ok && why) *why = reason;
    return ok;
}

int auth_server_accept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id, bool stranger) {
    id = PeerIdentity{};
    id.address = unixSocket ? String() : peer_text(s, fd);
    const char* from = unixSocket ? "a Unix-domain socket" : id.address.c_str();
    int ok = unixSocket ? server_accept_unix(s, fd, id, from) : server_accept_inet(s, fd, id, from, stranger);
    if (!ok) return 0;
    id.authenticated = true;
    dprintfx(D_SECURITY, "Auth: connection from %s authenticated as uid %d gid %d.\n", from, static_cast<int>(id.uid),
             static_cast<int>(id.gid));
    return 1;
}

}  // namespace wq
