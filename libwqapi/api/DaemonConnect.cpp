// The connection of a command to a daemon (DaemonConnect.h).
#include "internal/DaemonConnect.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "records/Machine.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// How long a daemon has to accept the connection and to answer each read.
constexpr int kConnectTimeoutMs = 30000;
// Below this a daemon that answers at all still does.
constexpr int kLeastWaitMs = 1000;

// What this process waited for daemons that did not answer (connections
// and openings that timed out): a command that asks several daemons in turn
// waits one timeout in all for those, not one for each. Once it is used up,
// a daemon still has kLeastWaitMs, far more than one that answers at all
// needs. A long-lived process (the monitor) has the whole timeout again once
// a minute passed without such a wait.
constexpr long long kBudgetRenewMs = 60000;
std::mutex g_budget_mutex;
long long g_waited_ms = 0;
std::chrono::steady_clock::time_point g_last_timeout;

int wait_left_ms() {
    std::lock_guard<std::mutex> g(g_budget_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (g_waited_ms > 0 &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - g_last_timeout).count() > kBudgetRenewMs)
        g_waited_ms = 0;
    const long long left = kConnectTimeoutMs - g_waited_ms;
    return left < kLeastWaitMs ? kLeastWaitMs : static_cast<int>(left);
}

// Charges a wait that ended in a time-out.
void note_timed_out(std::chrono::steady_clock::time_point since) {
    std::lock_guard<std::mutex> g(g_budget_mutex);
    g_last_timeout = std::chrono::steady_clock::now();
    g_waited_ms += std::chrono::duration_cast<std::chrono::milliseconds>(g_last_timeout - since).count();
}

// The daemon's address and stream port: the central manager (its
// configured machine) or the schedule, start or master daemon of `host` (this machine when
// none is named). False when the configuration names no such daemon.
bool destination(ApiProcess* proc, int daemon, const char* host, String& address, String& name, int& port) {
    std::shared_ptr<const ConfigSnapshot> snap = proc->theConfig();
    if (!snap) return false;
    name = daemon == WQ_CM ? proc->centralManagerName() : (host && *host ? String(host) : proc->hostName());
    if (name.empty()) return false;
    WqMachine* m = WqConfigRecords::find_machine(name.c_str());
    address = m && !m->address().empty() ? m->address() : name;
    const char* keyword = daemon == WQ_CM       ? "NEGOTIATOR_STREAM_PORT"
                          : daemon == WQ_MASTER ? "MASTER_STREAM_PORT"
                          : daemon == WQ_STARTD ? "STARTD_STREAM_PORT"
                                                : "SCHEDD_STREAM_PORT";
    port = snap->machineSettings(name.c_str()).getInt(keyword);
    return port > 0;
}

}  // namespace

WqStream* connect_daemon(int daemon, const char* host, String& error) {
    ApiProcess* proc = nullptr;
    try {
        proc = ApiProcess::create(1);
    } catch (WqError* e) {
        delete e;
    }
    String address, name;
    int port = 0;
    if (!proc || !destination(proc, daemon, host, address, name, port)) {
        error = "no such daemon is configured";
        return nullptr;
    }
    const char* daemonName = daemon == WQ_CM       ? "central manager"
                             : daemon == WQ_MASTER ? "master"
                             : daemon == WQ_STARTD ? "start daemon"
                                                   : "schedule daemon";
    String why;
    const int wait = wait_left_ms();
    const auto began = std::chrono::steady_clock::now();
    Socket* sock = Socket::connect_inet(address, port, proc->myAddress(), wait, &why);
    if (!sock) {
        if (errno == ETIMEDOUT || errno == EAGAIN) note_timed_out(began);
        error = String::format("cannot connect to the %s at %s:%d: %s", daemonName, address.c_str(), port, why.c_str());
        return nullptr;
    }
    sock->set_timeout(wait);
    auto* s = new WqStream(sock);
    const char expect = static_cast<char>(daemon == WQ_CM       ? Program::Negotiator
                                          : daemon == WQ_MASTER ? Program::Master
                                          : daemon == WQ_STARTD ? Program::Startd
                                                                : Program::Schedd);
    errno = 0;
    bool stranger = false;
    const bool opened = auth_client_open_to(*s, false, expect, &why, &stranger) != 0;
    const int err = errno;
    if (!opened && (err == ETIMEDOUT || err == EAGAIN)) note_timed_out(began);
    // The opening is over: the answers to come have the whole timeout.
    sock->set_timeout(kConnectTimeoutMs);
    errno = err;
    if (!opened) {
        // A daemon that hangs is no refusal: say which one did not answer.
        if (errno == ETIMEDOUT || errno == EAGAIN)
            error = String::format("the %s at %s:%d did not answer within %d seconds (it took the connection)",
                                   daemonName, address.c_str(), port, (wait + 999) / 1000);
        else
            error = why;
        delete s;
        return nullptr;
    }
    if (stranger) {
        // Whatever is sent would only be refused: say so now.
        error = auth_stranger_refusal(daemonName, name, s->get_fd());
        delete s;
        return nullptr;
    }
    return s;
}

}  // namespace wq
