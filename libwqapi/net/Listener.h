// Listener descriptions: what a daemon listens on and the state of the
// thread that serves it. The framework fills the socket and the thread when
// it starts a listener (NetProcess::startStreamConnectionThread and the
// like); a daemon keeps extra listeners as members and stops them with
// stop().
//
// Run state: 1 not started (or its socket could not be opened), 0 serving,
// 2 stopped. Stopping changes 0 to 2 atomically, so only one stopper acts.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>

#include "base/String.h"
#include "net/Socket.h"

class ListenInfo {
public:
    enum RunState { kServing = 0, kIdle = 1, kStopped = 2 };
    // Kinds of connection handling: plain, or the TLS listener of the
    // multicluster port (the process's SSL security object's keys; see
    // NetProcess::sslSecurity).
    enum ListenKind { kPlain = 0, kSsl = 4 };

    ListenInfo() = default;
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the listening socket object when there is one.
    virtual void close();
    // The identity text (for log lines).
    virtual const String& identity() { return identity_; }
    void set_identity(const String& id) { identity_ = id; }

    // Atomically 0 -> 2; when that succeeds the serving thread is woken and
    // ends by itself (no cancellation needed). Returns 1 when this call
    // stopped it. The socket is closed by the serving thread as it ends, or
    // by close() when it never served.
    int stop();
    bool stopped() const { return run_state.load() == kStopped; }

    std::atomic<int> run_state{kIdle};
    int kind = kPlain;
    Socket* socket = nullptr;  // the listening socket, owned
    pthread_t thread{};        // the serving thread once it runs
    bool has_thread = false;
    // When set, the listener serves datagrams rather than connections.
    bool datagram = false;
    // True while the serving thread is inside its loop (close waits for it
    // to leave before it frees the socket).
    std::atomic<bool> loop_active{false};

protected:
    String identity_;
};

// A TCP or UDP listener.
class InetListenInfo : public ListenInfo {
public:
    InetListenInfo() = default;
    explicit InetListenInfo(int p) : port(p) {}
    ~InetListenInfo() override = default;

    // "port N" unless an identity was set; kept for later calls.
    const String& identity() override;

    int port = 0;  // 0 before start: a free port is taken and stored here
    String service_name;
    // The address to bind; empty: the process's machine address (or every
    // address when the machine has none).
    String address;
};

// A Unix-domain stream or datagram listener.
class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() = default;
    explicit UnixListenInfo(const String& p) : path(p) {}
    ~UnixListenInfo() override;

    // The path unless an identity was set.
    const String& identity() override;
    // Closes the socket and removes its file.
    void close() override;

    String path;
    uid_t owner_uid = static_cast<uid_t>(-1);  // -1: the process's
    gid_t owner_gid = static_cast<gid_t>(-1);
    // Every local user may connect: the kernel tells the daemon who did.
    mode_t mode = 0666;
};
