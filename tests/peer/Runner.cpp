// The interpreter of peer scripts.
#include "Runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Bodies.h"
#include "Dump.h"
#include "model/Element.h"
#include "net/Auth.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace wqpeer {

namespace {

// Peer scripts are run here one command at a time against a socket, with the script acting as
// client or as server. Runner::step picks the method for a command; connecting and accepting end
// in adopt, which makes the one current stream that all reads and writes use. Writing commands
// call writing() first and reading commands reading(), and these turn the stream round when the
// direction changes. A failing method leaves its reason in why_ and returns false, and run()
// reports it with the script line and stops. The listener is kept apart from the stream, so
// several connections can be accepted one after another.
class FrameworkAuth : public Authenticator {
public:
    bool available() const override { return true; }
    int clientOpen(WqStream& s, bool unixSocket) override { return wq::auth_client_open(s, unixSocket); }
    int serverAccept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id) override {
        return wq::auth_server_accept(s, fd, unixSocket, id);
    }
};

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) {
    return std::strerror(e);
}

// Gives the address without the port; an IPv6 peer is shown as "?".
std::string addr_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (sa->sa_family == AF_UNIX) return "unix";
    return "?";
}

// Port 0 lets the kernel choose one, which is what binding to a from= address needs.
sockaddr_in inet_addr_of(const std::string& addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

// The path has to fit together with its closing zero: with the 108 bytes Linux gives sun_path, 107
// characters are the most that pass.
bool unix_addr_of(const std::string& path, sockaddr_un& a) {
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connect that gives up after timeoutMs even when the peer never answers.
int connect_within(int fd, const sockaddr* sa, socklen_t len, int timeoutMs) {
    // The descriptor is non-blocking only while connecting, and its old flags come back at the
    // end. The early failure returns skip that, so a caller has to close the descriptor after a
    // failure, as do_connect does.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, sa, len);
    if (r < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        // A signal is not an answer from the peer, so an interrupted poll is started again.
        do n = ::poll(&p, 1, timeoutMs);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // A socket becomes writable when the connect has failed as well as when it has succeeded.
        // Only SO_ERROR tells which, and its value goes into errno, where the caller looks for the
        // reason.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return -1;
        if (soerr) {
            errno = soerr;
            return -1;
        }
        r = 0;
    }
    fcntl(fd, F_SETFL, flags);
    return r;
}

class Runner {
public:
    // Works on its own copy of the options and fills the gaps, so the other methods can call auth,
    // out and err without testing them.
    explicit Runner(const RunOptions& o) : o_(o), timeout_(o.timeoutMs) {
        if (!o_.auth) o_.auth = &framework_authenticator();
        if (!o_.out) o_.out = [](const std::string&) {};
        if (!o_.err) o_.err = [](const std::string&) {};
    }
    ~Runner() {
        // Done by hand because the stream may hold a pointer to id_, and id_, being declared
        // later, would otherwise be destroyed before the stream.
        s_.reset();
        close_listener();
    }

    // Returns 0 when every command succeeded and 1 at the first that failed; the commands after it
    // are not run.
    int run(const Script& script) {
        install_capture_factories();
        for (const Command& c : script.commands) {
            why_.clear();
            if (!step(c)) {
                o_.err("line " + std::to_string(c.line) + ": " + c.name + ": " + why_);
                return 1;
            }
        }
        return 0;
    }

private:
    bool fail(const std::string& why) {
        why_ = why;
        return false;
    }

    // The words are used as parsed, with no test for a failed parse, so a Script has to be checked
    // for word counts and ranges before it gets here.
    bool step(const Command& c) {
        switch (c.op) {
            case Op::Connect:
                return do_connect(c, false);
            case Op::ConnectUnix:
                return do_connect(c, true);
            case Op::ConnectUdp:
                return do_connect_udp(c);
            case Op::Listen:
                // Listening waits for its first connection at once; later ones on the same
                // listener are taken with accept.
                return do_listen(c, false) && do_accept(c);
            case Op::ListenUnix:
                return do_listen(c, true) && do_accept(c);
            case Op::ListenUdp:
                return do_listen_udp(c);
            case Op::Accept:
                return do_accept(c);
            case Op::Close:
                // Only the connection goes; the listener stays open, so an accept can follow.
                s_.reset();
                writing_ = false;
                return true;
            case Op::Timeout:
                // Applies at once to an open stream and, through timeout_, to later connections,
                // connects and accepts. The value is in milliseconds, up to one hour.
                timeout_ = static_cast<int>(*parse_int(c.args[0], 1, 3600000));
                if (s_ && s_->fileDesc()) s_->fileDesc()->set_timeout(timeout_);
                return true;
            case Op::Version:
                // Becomes the version of all later headers, except where a send gives its own
                // version option.
                version_ = static_cast<int>(*parse_int(c.args[0], INT_MIN, INT_MAX));
                return true;
            case Op::Send:
                return do_send(c);
            case Op::Put:
                return do_put(c);
            case Op::Elem:
                return do_elem(c);
            case Op::Record:
                // Writes only the start of a record, its element kind and record kind. The fields
                // and the closing number are commands of their own, so a script can also leave a
                // record incomplete.
                return put_ints({WQ_TYPE_CONTEXT, static_cast<int>(*parse_int(c.args[0], 0, 1023))});
            case Op::Field:
                return put_ints({static_cast<int>(*parse_int(c.args[0], 1, INT_MAX))});
            case Op::RecordEnd:
                return put_ints({WQ_SPEC_END});
            case Op::RecordArray: {
                // The count goes out as the script gives it, negative or not, and is not compared
                // with the records that follow. The step is 5 when left out.
                int count = static_cast<int>(*parse_int(c.args[0], INT_MIN, INT_MAX));
                int stepv = c.args.size() > 1 ? static_cast<int>(*parse_int(c.args[1], INT_MIN, INT_MAX)) : 5;
                return put_ints({WQ_TYPE_ARRAY, WQ_TYPE_CONTEXT, count, stepv});
            }
            case Op::End:
                return do_end();
            case Op::Eot:
                return do_eot(c);
            case Op::RawHex:
                return do_raw(c);
            case Op::Body:
                return do_body(c);
            case Op::ReadBody:
            case Op::ExpectBody:
                return do_read_body(c);
            case Op::Read:
                return do_read(c, false);
            case Op::Expect:
                return do_read(c, true);
            case Op::ReadHeader:
            case Op::ExpectHeader:
                return do_header(c);
            case Op::ReadElement:
                return do_element(false);
            case Op::ReadRecord:
                return do_element(true);
            case Op::Next:
                // Skips whatever is left unread of the current record, so the next read starts at
                // the following one.
                if (!reading()) return false;
                if (!s_->skiprecord()) return fail(read_failure("the rest of the record"));
                return true;
            case Op::ExpectEof:
                return do_expect_eof();
            case Op::Print: {
                std::string line;
                for (size_t i = 0; i < c.args.size(); ++i) line += (i ? " " : "") + c.args[i];
                o_.out(line);
                return true;
            }
        }
        return fail("not implemented");
    }

    // ---- connections ---------------------------------------------------

    std::string auth_of(const Command& c, bool unixSocket) const {
        // An auth option wins; otherwise a Unix socket uses peercred and a TCP one munge.
        auto it = c.opts.find("auth");
        if (it != c.opts.end()) return it->second;
        return unixSocket ? "peercred" : "munge";
    }

    // Makes fd the current stream and drops the one before. From here on the callers no longer
    // close fd themselves, so every failure that needs a close has to be handled before this call.
    void adopt(int fd, bool udp) {
        auto* d = new FileDesc(fd);
        d->set_timeout(timeout_);
        s_ = std::make_unique<WqStream>(d);
        udp_ = udp;
        writing_ = false;
        // Clears the identity left by an earlier connection, so it cannot show up for this one.
        id_ = PeerIdentity{};
        s_->set_datagram(udp);
    }

    // Connects, retrying for at most about the wait option's time, then does the opening unless
    // auth=none. With expect=refused the meaning is turned round: an accepted opening fails the
    // step, and a refused one passes it and leaves no stream.
    bool do_connect(const Command& c, bool unixSocket) {
        s_.reset();
        int waitMs = c.opts.count("wait") ? static_cast<int>(*parse_int(c.opts.at("wait"), 0, 600000)) : 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        std::string where = unixSocket ? "unix " + c.args[0] : c.args[0] + " " + c.args[1];
        int fd = -1;
        for (;;) {
            // Each try gets a new socket, since one whose connect has failed is not to be used
            // again.
            fd = ::socket(unixSocket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket: " + errno_text(errno));
            int r;
            if (unixSocket) {
                sockaddr_un a;
                unix_addr_of(c.args[0], a);
                r = connect_within(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_);
            } else {
                if (auto it = c.opts.find("from"); it != c.opts.end()) {
                    sockaddr_in from = inet_addr_of(it->second, 0);
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
                        // Saved first because close may change errno.
                        int e = errno;
                        ::close(fd);
                        return fail("cannot bind to " + it->second + ": " + errno_text(e));
                    }
                }
                sockaddr_in a = inet_addr_of(c.args[0], static_cast<int>(*parse_int(c.args[1], 1, 65535)));
                r = connect_within(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_);
            }
            if (r == 0) break;
            int e = errno;
            ::close(fd);
            // Only two errors are worth another try: nobody listens yet, or the Unix socket file
            // is not there yet. With no wait option the deadline has already come, so the first
            // failure is final.
            bool retry = (e == ECONNREFUSED || e == ENOENT) && Clock::now() < deadline;
            if (!retry) return fail("cannot connect to " + where + ": " + errno_text(e));
            // A bounded poll for a server that is still starting.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        adopt(fd, false);
        std::string method = auth_of(c, unixSocket);
        bool wantRefused = c.opts.count("expect") > 0;
        if (method != "none") {
            if (!o_.auth->available()) return fail("this build of the peer has no authentication; use auth=none");
            // The flag follows the auth word, not the kind of socket. A result of 0 counts as
            // refused, whatever the cause.
            int ok = o_.auth->clientOpen(*s_, method == "peercred");
            if (wantRefused) {
                if (ok) return fail("the opening to " + where + " was accepted, not refused");
                o_.out("refused " + where);
                s_.reset();
                return true;
            }
            if (!ok) return fail("the opening to " + where + " was refused or failed");
        } else if (wantRefused) {
            return fail("expect=refused needs an opening (auth=munge or peercred)");
        }
        o_.out("connected " + where + " auth=" + method);
        return true;
    }

    // There is no opening on a datagram socket, so the auth option plays no part here.
    bool do_connect_udp(const Command& c) {
        s_.reset();
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket: " + errno_text(errno));
        if (auto it = c.opts.find("from"); it != c.opts.end()) {
            sockaddr_in from = inet_addr_of(it->second, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
                int e = errno;
                ::close(fd);
                return fail("cannot bind to " + it->second + ": " + errno_text(e));
            }
        }
        sockaddr_in a = inet_addr_of(c.args[0], static_cast<int>(*parse_int(c.args[1], 1, 65535)));
        // For UDP this only fixes the peer's address and sends nothing, so success does not show
        // that anybody is listening.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            int e = errno;
            ::close(fd);
            return fail("cannot connect to " + c.args[0] + " " + c.args[1] + ": " + errno_text(e));
        }
        adopt(fd, true);
        o_.out("connected udp " + c.args[0] + " " + c.args[1]);
        return true;
    }

    // Can be called at any time, also twice: both members go back to their empty state. Only a
    // path that do_listen has bound itself is unlinked.
    void close_listener() {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        if (!listenPath_.empty()) ::unlink(listenPath_.c_str());
        listenPath_.clear();
    }

    bool do_listen(const Command& c, bool unixSocket) {
        s_.reset();
        // There is one listener at a time. The old one goes first, so a script can listen again on
        // the same address or path.
        close_listener();
        int fd = ::socket(unixSocket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket: " + errno_text(errno));
        std::string where;
        if (unixSocket) {
            sockaddr_un a;
            unix_addr_of(c.args[0], a);
            // Only a stale socket is removed, never another kind of file.
            struct stat st {};
            if (::lstat(c.args[0].c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(c.args[0].c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
                int e = errno;
                ::close(fd);
                return fail("cannot bind to " + c.args[0] + ": " + errno_text(e));
            }
            // Set only after the bind has worked, so that a failed bind never makes close_listener
            // remove a file this runner did not create.
            listenPath_ = c.args[0];
            where = "unix " + c.args[0];
        } else {
            int one = 1;
            // Lets the port be bound again while connections of an earlier run are still in
            // TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a = inet_addr_of(c.args[0], static_cast<int>(*parse_int(c.args[1], 0, 65535)));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
                int e = errno;
                ::close(fd);
                return fail("cannot bind to " + c.args[0] + " " + c.args[1] + ": " + errno_text(e));
            }
            socklen_t len = sizeof a;
            // With port 0 the kernel has picked the number, so it is read back and the "listening"
            // line shows the real port, which the other side needs.
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            where = c.args[0] + " " + std::to_string(ntohs(a.sin_port));
        }
        if (::listen(fd, 16) < 0) {
            int e = errno;
            ::close(fd);
            return fail("listen: " + errno_text(e));
        }
        listenFd_ = fd;
        listenUnix_ = unixSocket;
        // Kept for later accepts on this listener that give no auth option of their own.
        listenAuth_ = auth_of(c, unixSocket);
        o_.out("listening " + where);
        return true;
    }

    // A bound datagram socket needs no accept, so it becomes the current stream right away. The
    // stream listener is closed before, and an accept after this fails until a new listen.
    bool do_listen_udp(const Command& c) {
        s_.reset();
        close_listener();
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket: " + errno_text(errno));
        sockaddr_in a = inet_addr_of(c.args[0], static_cast<int>(*parse_int(c.args[1], 0, 65535)));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            int e = errno;
            ::close(fd);
            return fail("cannot bind to " + c.args[0] + " " + c.args[1] + ": " + errno_text(e));
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        adopt(fd, true);
        o_.out("listening udp " + c.args[0] + " " + std::to_string(ntohs(a.sin_port)));
        return true;
    }

    // Takes one connection in place of the current one. The listener stays open, also after a
    // refused opening.
    bool do_accept(const Command& c) {
        if (listenFd_ < 0) return fail("no listener (listen or listen-unix first)");
        s_.reset();
        // accept4 has no time limit of its own, so poll waits first and a client that never comes
        // ends in an error, not a hang.
        pollfd p{listenFd_, POLLIN, 0};
        int n;
        do n = ::poll(&p, 1, timeout_);
        while (n < 0 && errno == EINTR);
        if (n == 0) return fail("no connection within " + std::to_string(timeout_) + " ms");
        if (n < 0) return fail("poll: " + errno_text(errno));
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) return fail("accept: " + errno_text(errno));
        adopt(fd, false);
        // An auth option on this command overrides the one from the listen command for this
        // connection only.
        std::string method = c.opts.count("auth") ? c.opts.at("auth") : listenAuth_;
        std::string address = listenUnix_ ? "unix" : addr_text(reinterpret_cast<sockaddr*>(&peer));
        bool wantRefused = c.opts.count("expect") > 0;
        if (method == "none") {
            if (wantRefused) return fail("expect=refused needs an opening (auth=munge or peercred)");
            o_.out("accepted method=none address=" + address);
            return true;
        }
        if (!o_.auth->available()) return fail("this build of the peer has no authentication; use auth=none");
        // Fills id_ as well as answering; the identity is attached to the stream only once the
        // opening has been accepted.
        int ok = o_.auth->serverAccept(*s_, s_->get_fd(), method == "peercred", id_);
        if (wantRefused) {
            if (ok) return fail("the opening from " + address + " was accepted, not refused");
            o_.out("refused address=" + address);
            s_.reset();
            return true;
        }
        if (!ok) return fail("the opening from " + address + " was refused or failed");
        // The stream gets a pointer to the member, not a local, because the identity has to last
        // as long as the connection.
        s_->set_peer_identity(&id_);
        // Names the method the identity reports and not the word in the script, so the output
        // shows what really took place.
        const char* m = id_.method == PeerIdentity::kMunge      ? "munge"
                        : id_.method == PeerIdentity::kPeerCred ? "peercred"
                                                                : "none";
        // The identity's own address is preferred; the socket's peer address stands in when that
        // is empty.
        o_.out(std::string("accepted method=") + m + " uid=" + std::to_string(static_cast<long>(id_.uid)) +
               " gid=" + std::to_string(static_cast<long>(id_.gid)) +
               " address=" + (id_.address.empty() ? address : std::string(id_.address.c_str())));
        return true;
    }

    // ---- writing -------------------------------------------------------

    bool writing() {
        if (!s_) return fail("no connection");
        // Turning a stream from reading to writing first has to finish the record being read, and
        // that can fail.
        if (s_->decoding() && !s_->encode()) return fail("cannot finish reading the record before writing");
        return true;
    }

    // Marks the record as open after each success. do_send and do_raw depend on that mark, so
    // writes go through here or set it themselves.
    bool wrote(int ok, const std::string& what) {
        if (!ok) return fail("cannot write " + what);
        writing_ = true;
        return true;
    }

    bool put_ints(std::initializer_list<int> values) {
        if (!writing()) return false;
        for (int v : values) {
            // route() works for both directions and takes a reference it may write to, while the
            // values of an initializer list are const, so a copy is needed.
            int x = v;
            if (!wrote(s_->route(x), "an int")) return false;
        }
        return true;
    }

    // Writes a header and, if the command has fields, the declared body. The record stays open
    // either way, so more items can follow until end.
    bool do_send(const Command& c) {
        if (!writing()) return false;
        // Each transaction starts a record of its own.
        if (writing_ && !s_->endofrecord(true)) return fail("cannot end the record before the header");
        writing_ = false;
        // The first kind is the sender and the second the receiver; both are 0 when the option is
        // left out.
        auto kinds = c.opts.count("kinds") ? *parse_kinds(c.opts.at("kinds")) : std::make_pair(0, 0);
        std::unique_ptr<wq::TransBody> body;
        // A plain number needs no declared body here, so a script can send a code the library does
        // not know, as long as it gives no fields.
        int named = -1;
        if (auto n = parse_int(c.args[0], 0, 0xFFFFFF))
            named = static_cast<int>(*n);
        else
            body = body_named(c.args[0], named, why_);
        unsigned code = static_cast<unsigned>(named);
        // The code takes the low 24 bits, the receiver the next four and the sender the top four.
        // Code 5 with kinds 2,3 gives 0x23000005.
        unsigned flag = code | (static_cast<unsigned>(kinds.second) << 24) | (static_cast<unsigned>(kinds.first) << 28);
        int version =
            c.opts.count("version") ? static_cast<int>(*parse_int(c.opts.at("version"), INT_MIN, INT_MAX)) : version_;
        // The stream is told the flag before anything is routed, as do_header does on the reading
        // side.
        s_->set_route_flag(flag);
        if (!wrote(wq::route_trans_header(*s_, flag, version), "the header")) return false;
        if (c.fields.empty()) return true;
        // Still null when the command gave a number. Fields can only be written through a declared
        // body, so here a code without one fails the step.
        if (!body) body = body_named(c.args[0], named, why_);
        return body && put_body(*body, c.fields);
    }

    // Writes a declared body's items (the record stays open).
    bool put_body(wq::TransBody& body, const BodyFields& fields) {
        // All fields are checked and set before the first item goes out, so a bad one never leaves
        // part of a body in the record.
        if (!set_body_fields(body, fields, why_)) return false;
        wq::StreamBodyRoute r(*s_);
        if (!body.route(r)) return fail(std::string("cannot write ") + body.name() + " item " + r.failed());
        writing_ = true;
        return true;
    }

    bool do_body(const Command& c) {
        if (!writing()) return false;
        int code = -1;
        // The code is not used: no header is written, so an answer body, whose code is -1, works
        // as well.
        auto body = body_named(c.args[0], code, why_);
        return body && put_body(*body, c.fields);
    }

    // Writes one bare value of the kind the script names, with no element kind in front of it;
    // do_elem is the one that writes elements.
    bool do_put(const Command& c) {
        if (!writing()) return false;
        const std::string& w = c.args[0];
        switch (*c.kind) {
            case Kind::Int: {
                int v = static_cast<int>(*parse_int(w, INT_MIN, INT_MAX));
                return wrote(s_->route(v), "an int");
            }
            case Kind::Uint: {
                unsigned v = static_cast<unsigned>(*parse_uint(w, UINT_MAX));
                return wrote(s_->route(v), "a uint");
            }
            case Kind::Int64: {
                long long v = *parse_int(w, LLONG_MIN, LLONG_MAX);
                return wrote(s_->route(v), "an int64");
            }
            case Kind::Uint64: {
                unsigned long long v = *parse_uint(w, ULLONG_MAX);
                return wrote(s_->route(v), "a uint64");
            }
            case Kind::Bool: {
                bool v = *parse_bool(w);
                return wrote(s_->route(v), "a bool");
            }
            case Kind::Double: {
                double v = *parse_double(w);
                return wrote(s_->route(v), "a double");
            }
            case Kind::Float: {
                float v = static_cast<float>(*parse_double(w));
                return wrote(s_->route(v), "a float");
            }
            case Kind::String: {
                String v(w.data(), static_cast<int>(w.size()));
                return wrote(s_->route(v), "a string");
            }
            case Kind::Opaque: {
                std::string bytes = *parse_hex(w);
                // The datum only points at the bytes, so the buffer has to live until route()
                // returns. An empty block goes out as a null pointer with size 0.
                std::vector<char> buf(bytes.begin(), bytes.end());
                datum d;
                d.size = static_cast<unsigned>(buf.size());
                d.bytes = buf.empty() ? nullptr : buf.data();
                return wrote(s_->route(d), "an opaque");
            }
            case Kind::Bytes: {
                std::string bytes = *parse_hex(w);
                std::vector<char> buf(bytes.begin(), bytes.end());
                return wrote(s_->route_bytes(buf.data(), static_cast<unsigned>(buf.size())), "bytes");
            }
        }
        return fail("unknown kind");
    }

    // Builds the element, routes it once and releases it. For "array int 1 2" the second word is
    // the member kind and the values start at index 2.
    bool do_elem(const Command& c) {
        if (!writing()) return false;
        const std::string& k = c.args[0];
        Element* e = nullptr;
        if (k == "null") {
            e = Element::allocate_null();
        } else if (k == "undefined") {
            e = Element::allocate_undefined();
        } else if (k == "int") {
            e = Element::allocate_int(static_cast<int>(*parse_int(c.args[1], INT_MIN, INT_MAX)));
        } else if (k == "int64") {
            e = Element::allocate_int64(*parse_int(c.args[1], LLONG_MIN, LLONG_MAX));
        } else if (k == "float") {
            e = Element::allocate_float(*parse_double(c.args[1]));
        } else if (k == "string") {
            e = Element::allocate_string(String(c.args[1].data(), static_cast<int>(c.args[1].size())));
        } else {
            const std::string& m = c.args[1];
            // The step is 5 unless given, as for the record-array command, and can be at most
            // 1048576.
            int stepv = c.opts.count("step") ? static_cast<int>(*parse_int(c.opts.at("step"), 0, 1 << 20)) : 5;
            // Any member word other than int, int64 and float is taken as string.
            int member = m == "int"     ? WQ_TYPE_INTEGER
                         : m == "int64" ? WQ_TYPE_INT64
                         : m == "float" ? WQ_TYPE_FLOAT
                                        : WQ_TYPE_STRING;
            auto* a = new ArrayElement(member, stepv);
            for (size_t i = 2; i < c.args.size(); ++i) {
                const std::string& v = c.args[i];
                Element* x =
                    member == WQ_TYPE_INTEGER ? Element::allocate_int(static_cast<int>(*parse_int(v, INT_MIN, INT_MAX)))
                    : member == WQ_TYPE_INT64 ? Element::allocate_int64(*parse_int(v, LLONG_MIN, LLONG_MAX))
                    : member == WQ_TYPE_FLOAT ? Element::allocate_float(*parse_double(v))
                                              : Element::allocate_string(String(v.data(), static_cast<int>(v.size())));
                a->append(x);
            }
            e = a;
        }
        int ok = e->route(*s_);
        // Released before the result is looked at, so a failed write leaves nothing behind.
        e->deallocate();
        return wrote(ok, "the element");
    }

    bool do_end() {
        if (!s_) return fail("no connection");
        // On a reading stream there is no record of ours to end, so the command is an error there
        // and does not turn the stream round.
        if (s_->decoding()) return fail("nothing written to end (the stream is reading)");
        // This is the step that sends the record; until then the written items may still be
        // waiting in the stream.
        if (!s_->endofrecord(true)) return fail("cannot send the record: " + errno_text(errno));
        writing_ = false;
        return true;
    }

    bool do_eot(const Command& c) {
        Command h = c;
        // Only the code is replaced, by 0, so options such as kinds and version still apply. The
        // stream is dropped afterwards, and more traffic needs a new connection.
        h.args = {"0"};
        if (!do_send(h) || !do_end()) return false;
        s_.reset();
        return true;
    }

    bool do_raw(const Command& c) {
        if (!writing()) return false;
        // The bytes below go straight to the descriptor, past the stream, so items still held in
        // an open record would arrive after them.
        if (writing_) return fail("raw bytes would overtake the record being written: end it first");
        std::string bytes = *parse_hex(c.args[0]);
        // A short write counts as a failure; the rest is not sent again.
        if (s_->fileDesc()->write(bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return fail("cannot write: " + errno_text(errno));
        return true;
    }

    // ---- reading -------------------------------------------------------

    bool reading() {
        if (!s_) return fail("no connection");
        // What was written goes out before waiting for an answer; otherwise both sides could wait
        // for each other. It also ends the record, so writing_ is cleared.
        if (s_->encoding()) {
            if (!s_->decode()) return fail("cannot send what was written before reading");
            writing_ = false;
        }
        return true;
    }

    // Tells a closed connection from a record that was too short or a timeout. It asks the stream
    // about its last read, so it has to be called right after the failure and before the stream is
    // dropped.
    std::string read_failure(const std::string& what) {
        if (s_->at_eof()) return "the peer closed the connection before " + what;
        return "cannot read " + what + " (the record ended, or nothing came within " + std::to_string(timeout_) +
               " ms)";
    }

    // Reads one value, prints it and, for expect, compares it. The line is printed before a
    // mismatch is reported, so the output shows what really came.
    bool do_read(const Command& c, bool check) {
        if (!reading()) return false;
        Kind k = *c.kind;
        std::string got;
        bool same = true;
        // The expected word exists only for expect; a plain read has no second argument.
        const std::string want = check ? c.args[1] : std::string();
        switch (k) {
            case Kind::Int: {
                int v = 0;
                if (!s_->route(v)) return fail(read_failure("an int"));
                got = std::to_string(v);
                if (check) same = v == static_cast<int>(*parse_int(want, INT_MIN, INT_MAX));
                break;
            }
            case Kind::Uint: {
                unsigned v = 0;
                if (!s_->route(v)) return fail(read_failure("a uint"));
                got = std::to_string(v);
                if (check) same = v == static_cast<unsigned>(*parse_uint(want, UINT_MAX));
                break;
            }
            case Kind::Int64: {
                long long v = 0;
                if (!s_->route(v)) return fail(read_failure("an int64"));
                got = std::to_string(v);
                if (check) same = v == *parse_int(want, LLONG_MIN, LLONG_MAX);
                break;
            }
            case Kind::Uint64: {
                unsigned long long v = 0;
                if (!s_->route(v)) return fail(read_failure("a uint64"));
                got = std::to_string(v);
                if (check) same = v == *parse_uint(want, ULLONG_MAX);
                break;
            }
            case Kind::Bool: {
                bool v = false;
                if (!s_->route(v)) return fail(read_failure("a bool"));
                got = v ? "1" : "0";
                if (check) same = v == *parse_bool(want);
                break;
            }
            case Kind::Double: {
                double v = 0;
                if (!s_->route(v)) return fail(read_failure("a double"));
                got = value_text_double(v);
                // An exact comparison with no tolerance.
                if (check) same = v == *parse_double(want);
                break;
            }
            case Kind::Float: {
                float v = 0;
                if (!s_->route(v)) return fail(read_failure("a float"));
                got = value_text_double(v);
                // The expected value is narrowed to float first, since 0.1 as a double differs
                // from 0.1 as a float. The printed text is that of the widened value,
                // 0.10000000149011612, and still matches an expected 0.1.
                if (check) same = v == static_cast<float>(*parse_double(want));
                break;
            }
            case Kind::String: {
                String v;
                if (!s_->route(v)) return fail(read_failure("a string"));
                std::string t(v.c_str(), static_cast<size_t>(v.length()));
                got = quote(t);
                if (check) same = t == want;
                break;
            }
            case Kind::Opaque: {
                datum d;
                if (!s_->route(d)) return fail(read_failure("an opaque"));
                std::string t(d.bytes ? d.bytes : "", d.size);
                // Reading allocated the block and leaves it to the caller, so it is freed once the
                // bytes are copied.
                delete[] d.bytes;
                got = to_hex(t);
                if (check) same = t == *parse_hex(want);
                break;
            }
            case Kind::Bytes:
                return fail("bytes cannot be read");
        }
        o_.out(std::string(kind_name(k)) + " " + got);
        if (!same) {
            std::string shown = k == Kind::String ? quote(want) : want;
            return fail(std::string("expected ") + kind_name(k) + " " + shown + ", got " + kind_name(k) + " " + got);
        }
        return true;
    }

    // Goes through a float element so that bare numbers are printed in the same form as those in
    // element dumps.
    static std::string value_text_double(double v) {
        Element* e = Element::allocate_float(v);
        std::string t = value_text(e);
        e->deallocate();
        return t;
    }

    bool do_header(const Command& c) {
        if (!reading()) return false;
        // A header starts a record: whatever is left of the one before goes.
        if (!s_->skiprecord()) return fail(read_failure("the end of the record before the header"));
        unsigned flag = 0;
        int version = 0;
        if (!wq::route_trans_header(*s_, flag, version)) return fail(read_failure("a header"));
        s_->set_route_flag(flag);
        // Undoes the packing in do_send: 0x23000005 gives code 5, receiver 3 and sender 2. The
        // flag is unsigned, so the shift for the sender brings in zeros.
        int code = static_cast<int>(flag & 0xFFFFFF);
        int receiver = static_cast<int>((flag >> 24) & 0xF);
        int sender = static_cast<int>(flag >> 28);
        std::string line = "header code=" + std::to_string(code) + " name=" + wq::trans_code_label(code) +
                           " sender=" + std::to_string(sender) + " receiver=" + std::to_string(receiver) +
                           " version=" + std::to_string(version);
        // Only a datagram has a sender of its own for each record; for a stream the address was
        // printed at the accept.
        if (udp_ && s_->peer_len() > 0) line += " from=" + addr_text(s_->peer());
        o_.out(line);
        if (c.op != Op::ExpectHeader) return true;
        // The word "any" skips the code check but not the checks of kinds and version below.
        if (c.args[0] != "any" && code != *parse_int(c.args[0], 0, 0xFFFFFF))
            return fail("expected code " + c.args[0] + ", got " + std::to_string(code));
        if (auto it = c.opts.find("kinds"); it != c.opts.end()) {
            auto k = *parse_kinds(it->second);
            if (k.first != sender || k.second != receiver)
                return fail("expected kinds " + it->second + ", got " + std::to_string(sender) + "," +
                            std::to_string(receiver));
        }
        if (auto it = c.opts.find("version"); it != c.opts.end() && version != *parse_int(it->second, INT_MIN, INT_MAX))
            return fail("expected version " + it->second + ", got " + std::to_string(version));
        return true;
    }

    // Every element is dumped, also one that is not a record when a record was wanted, so the
    // output shows what came before the step fails.
    bool do_element(bool recordOnly) {
        if (!reading()) return false;
        Element* e = nullptr;
        if (!Element::route_decode(*s_, e)) return fail(read_failure("an element"));
        bool isRecord = dynamic_cast<Context*>(e) != nullptr;
        for (const std::string& line : dump_element(e)) o_.out(line);
        // The decode left the element to this method. Its kind was noted before, as it cannot be
        // asked after this.
        release_element(e);
        if (recordOnly && !isRecord) return fail("expected a record");
        return true;
    }

    bool do_read_body(const Command& c) {
        if (!reading()) return false;
        int code = -1;
        auto body = body_named(c.args[0], code, why_);
        if (!body) return false;
        wq::StreamBodyRoute r(*s_);
        if (!body->route(r)) {
            std::string item = r.failed() ? r.failed() : "?";
            // The items read before the failing one may already own memory, and the guard below
            // does not exist yet.
            wq::free_body(*body);
            return fail(read_failure(std::string(body->name()) + " item " + item));
        }
        // Frees the body's items on every way out from here, while body_lines and body_matches can
        // still read them.
        wq::BodyFree freed(*body);
        for (const std::string& line : body_lines(*body)) o_.out(line);
        if (c.op == Op::ExpectBody) return body_matches(*body, c.fields, why_) || fail(why_);
        return true;
    }

    // Passes only when the peer has closed. The rest of the current record is skipped without
    // complaint, but data in a later record fails the step.
    bool do_expect_eof() {
        if (!reading()) return false;
        if (!s_->skiprecord()) {
            if (s_->at_eof()) return eof_seen();
            return fail(read_failure("the end of the record"));
        }
        int v = 0;
        // A read that works means there is more data. One that fails proves nothing by itself,
        // since it may have timed out, so at_eof is asked next.
        if (s_->route(v))
            return fail("expected the end of the connection, got more data (int " + std::to_string(v) + ")");
        if (!s_->at_eof()) return fail("expected the end of the connection; " + read_failure("anything"));
        return eof_seen();
    }

    // The connection is of no more use, so it is dropped, and a later read or write fails with "no
    // connection".
    bool eof_seen() {
        o_.out("eof");
        s_.reset();
        return true;
    }

    RunOptions o_;
    int timeout_;
    int version_ = kDefaultProtocolVersion;
    // Null means there is no connection, which writing() and reading() test before anything else.
    std::unique_ptr<WqStream> s_;
    bool udp_ = false;
    bool writing_ = false;  // bytes written since the last end of record
    // Has to outlive the stream, which may point at it after an accepted opening.
    PeerIdentity id_;
    int listenFd_ = -1;
    bool listenUnix_ = false;
    std::string listenAuth_;
    // Empty unless this runner has bound a Unix socket, whose file it then has to remove.
    std::string listenPath_;
    std::string why_;
};

}  // namespace

// Made on first use and kept until the process ends, so a Runner may hold a plain pointer to it.
Authenticator& framework_authenticator() {
    static FrameworkAuth auth;
    return auth;
}

// Each script gets a Runner of its own, so no connection, listener or version carries over, and
// whatever the script left open is closed on return.
int run_script(const Script& script, const RunOptions& options) {
    Runner r(options);
    return r.run(script);
}

}  // namespace wqpeer
