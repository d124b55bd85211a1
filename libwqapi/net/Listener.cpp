#include "net/Listener.h"

#include <poll.h>
#include <unistd.h>

namespace {

// Waits (bounded) for a serving thread to leave its loop after it was
// woken; the socket is freed only then.
bool wait_loop_left(const std::atomic<bool>& active) {
    for (int i = 0; i < 500 && active.load(); ++i) ::poll(nullptr, 0, 10);
    return !active.load();
}

}  // namespace

ListenInfo::~ListenInfo() {
    ListenInfo::close();
}

int ListenInfo::stop() {
    int expected = kServing;
    if (!run_state.compare_exchange_strong(expected, kStopped)) return 0;
    if (socket) socket->shutdown_io();
    return 1;
}

void ListenInfo::close() {
    if (!socket) return;
    stop();
    if (run_state.load() != kServing) run_state.store(kStopped);
    socket->shutdown_io();
    if (!wait_loop_left(loop_active)) return;  // still inside: leave it the socket
    delete socket;
    socket = nullptr;
}

const String& InetListenInfo::identity() {
    if (identity_.empty()) identity_ = String::format("port %d", port);
    return identity_;
}

UnixListenInfo::~UnixListenInfo() {
    UnixListenInfo::close();
}

const String& UnixListenInfo::identity() {
    if (identity_.empty()) return path;
    return identity_;
}

void UnixListenInfo::close() {
    bool had = socket != nullptr;
    ListenInfo::close();
    if (had && !socket && !path.empty()) ::unlink(path.c_str());
}
