// The opening of a stream connection (docs/protocol.md): one record from the
// connecting side (magic, method, credential), one int back. MUNGE proves
// the uid on IP sockets; on Unix-domain sockets the kernel's SO_PEERCRED is
// the proof, whatever method the client names.
#include "fwork/Auth.h"

#include <munge.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fwork/Socket.h"
#include "util/Debug.h"
#include "util/WqStream.h"

namespace wq {

namespace {

enum Method { kMethodMunge = 1, kMethodPeerCred = 2 };
// Answers of the accepting side.
constexpr int kAccepted = 0;
constexpr int kRefused = -1;

std::mutex& socket_mutex() {
    static std::mutex m;
    return m;
}

String& socket_path() {
    static String path;
    return path;
}

// A context aimed at the configured munged; the caller destroys it.
munge_ctx_t make_context(String* socketUsed) {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) return nullptr;
    String path;
    {
        std::lock_guard<std::mutex> g(socket_mutex());
        path = socket_path();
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

// The peer's address as text, "" when it has none (Unix sockets).
String peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return String();
    return Socket::address_text(reinterpret_cast<sockaddr*>(&ss), len);
}

int answer(WqStream& s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(true);
}

}  // namespace

void auth_set_munge_socket(const String& path) {
    std::lock_guard<std::mutex> g(socket_mutex());
    socket_path() = path;
}

const String& auth_munge_socket() {
    std::lock_guard<std::mutex> g(socket_mutex());
    return socket_path();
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

int auth_client_open(WqStream& s, bool unixSocket) {
    int magic = kOpeningMagic;
    int method = unixSocket ? kMethodPeerCred : kMethodMunge;
    datum cred;
    char* text = nullptr;
    if (!unixSocket) {
        munge_ctx_t ctx = make_context(nullptr);
        if (!ctx) {
            dprintfx(D_ALWAYS, "Auth: cannot make a MUNGE context.\n");
            return 0;
        }
        munge_err_t rc = munge_encode(&text, ctx, nullptr, 0);
        if (rc != EMUNGE_SUCCESS || !text) {
            dprintfx(D_ALWAYS, "Auth: cannot get a MUNGE credential: %s\n",
                     munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(rc));
            std::free(text);
            munge_ctx_destroy(ctx);
            return 0;
        }
        munge_ctx_destroy(ctx);
        size_t len = std::strlen(text);
        if (len > static_cast<size_t>(kMaxCredentialLength)) {
            dprintfx(D_ALWAYS, "Auth: the MUNGE credential is %zu bytes long, more than %d.\n", len,
                     kMaxCredentialLength);
            std::free(text);
            return 0;
        }
        cred.size = static_cast<unsigned>(len);
        cred.bytes = text;
    }
    s.encode();
    int ok = s.route(magic) && s.route(method) && s.route_opaque(cred, kMaxCredentialLength) && s.endofrecord(true);
    std::free(text);  // the datum only borrowed the text
    if (!ok) {
        dprintfx(D_ALWAYS, "Auth: cannot send the connection opening, fd = %d.\n", s.get_fd());
        return 0;
    }
    s.decode();
    int reply = kRefused;
    if (!s.route(reply)) {
        // The caller tells a peer that does not answer (ETIMEDOUT) from one
        // that refused.
        const int err = errno;
        dprintfx(D_ALWAYS, "Auth: no answer to the connection opening, fd = %d.\n", s.get_fd());
        errno = err;
        return 0;
    }
    s.skiprecord();
    if (reply != kAccepted) {
        dprintfx(D_ALWAYS, "Auth: the peer refused the connection opening (answer %d).\n", reply);
        errno = EACCES;
        return 0;
    }
    return 1;
}

int auth_server_accept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id) {
    id = PeerIdentity{};
    id.address = unixSocket ? String() : peer_text(fd);
    const char* from = unixSocket ? "a Unix-domain socket" : id.address.c_str();

    s.decode();
    int magic = 0, method = 0;
    datum cred;
    if (!s.route(magic) || !s.route(method) || !s.route_opaque(cred, kMaxCredentialLength)) {
        dprintfx(D_ALWAYS, "Auth: connection from %s refused: the opening cannot be read.\n", from);
        delete[] cred.bytes;
        return 0;
    }
    s.skiprecord();
    String credential;
    if (cred.bytes) credential = String(cred.bytes, static_cast<int>(cred.size));
    delete[] cred.bytes;

    if (magic != kOpeningMagic) {
        dprintfx(D_ALWAYS, "Auth: connection from %s refused: bad opening magic 0x%08x.\n", from,
                 static_cast<unsigned>(magic));
        answer(s, kRefused);
        return 0;
    }

    if (unixSocket) {
        ucred uc{};
        socklen_t len = sizeof uc;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) {
            dprintfx(D_ALWAYS, "Auth: connection from %s refused: no peer credentials (errno %d).\n", from, errno);
            answer(s, kRefused);
            return 0;
        }
        id.method = PeerIdentity::kPeerCred;
        id.uid = uc.uid;
        id.gid = uc.gid;
        id.pid = uc.pid;
    } else {
        if (method != kMethodMunge) {
            dprintfx(D_ALWAYS, "Auth: connection from %s refused: method %d is not MUNGE.\n", from, method);
            answer(s, kRefused);
            return 0;
        }
        if (credential.empty() || static_cast<int>(std::strlen(credential.c_str())) != credential.length()) {
            dprintfx(D_ALWAYS, "Auth: connection from %s refused: empty or malformed credential.\n", from);
            answer(s, kRefused);
            return 0;
        }
        munge_ctx_t ctx = make_context(nullptr);
        if (!ctx) {
            dprintfx(D_ALWAYS, "Auth: connection from %s refused: cannot make a MUNGE context.\n", from);
            answer(s, kRefused);
            return 0;
        }
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        munge_err_t rc = munge_decode(credential.c_str(), ctx, nullptr, nullptr, &uid, &gid);
        if (rc != EMUNGE_SUCCESS) {
            // Replayed, expired, forged or undecodable: never accepted.
            dprintfx(D_ALWAYS, "Auth: connection from %s refused: %s\n", from,
                     munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(rc));
            munge_ctx_destroy(ctx);
            answer(s, kRefused);
            return 0;
        }
        munge_ctx_destroy(ctx);
        id.method = PeerIdentity::kMunge;
        id.uid = uid;
        id.gid = gid;
    }
    if (!answer(s, kAccepted)) {
        dprintfx(D_ALWAYS, "Auth: connection from %s: cannot send the answer to the opening.\n", from);
        return 0;
    }
    id.authenticated = true;
    dprintfx(D_SECURITY, "Auth: connection from %s authenticated as uid %d gid %d.\n", from, static_cast<int>(id.uid),
             static_cast<int>(id.gid));
    return 1;
}

}  // namespace wq
