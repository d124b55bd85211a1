// A small stand-in for Waveq_starter in the start daemon's tests: started
// by the daemon exactly as the real starter is, it talks to the daemon
// over the same Unix sockets and transactions. What it does comes from the
// file "teststarter.mode" in the communication directory:
//   run       fetch the step, report ready and running, then wait for an
//             order: SIGINT/SIGQUIT report removed, SIGTSTP and SIGUSR2
//             (checkpoint and vacate) vacated;
//             SIGUSR1 and SIGCONT are logged; SIGTERM ends it silently;
//             the file "teststarter.finish" there reports it completed
//   complete  fetch the step, report ready, running and completed
//   vanish    fetch the step, report ready and running, and end without a
//             final status (a recovery starter, -r, ends at once)
//   dies      launched for a step, end at once by SIGKILL, before a word
//             to the daemon (a recovery starter, -r, ends at once)
//   burn      as run, with a child that burns 2 seconds of CPU, logs what
//             it used and stays
//   burnquiet as burn, but reports no status until it ends (the schedule
//             daemon hears only the accounting updates)
//   slowfetch as run, but fetches its step only once "teststarter.fetch"
//             exists there
//   handoff   as run, with a hand-off listener (".<pid>_pos_sun"): each
//             client connection the start daemon hands over is logged
//             ("handed off 76") and answered there with the int 7
//   swtbl     as run, and once running reports the windows 3 and 5 of
//             the adapter sxa0, then of the adapter nosuch, failed
//             (SwitchTableFailure), logging each answer
// A running starter also takes the start daemon's orders on its own
// socket and logs each ("order 78 limit 1"); a hard wall-clock limit
// (limit 2) ends the step as removed, as the real starter does. A
// checkpoint order (94) is logged with its type and time limits, answered
// 1, and carried out as the file "teststarter.ckpt" says (first word):
//   end        ask (CkptUpdate request), start, and end well (the default)
//   fail       ask, start, and end failed (return code -1)
//   startfail  report a start failure
//   hold       ask and start; end well once "teststarter.ckptend" exists
//   forge ID   report a start for the step ID, which is not ours
//   none       nothing
// each update logged ("ckpt request answered 1", "ckpt start sent").
// Without -s it is a prestarted starter: it listens on its own socket,
// announces itself (AvailableStarter) and waits for JobStep.
// Every step of the way is one line in "teststarter.log" there.
#include <fcntl.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model/Element.h"
#include "net/Auth.h"
#include "net/HandOff.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Status.h"
#include "records/Step.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesUserCommand.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

std::string g_comm;
// The job of our step, kept for a start daemon that asks for it back.
Job* g_job = nullptr;
// The signals caught and not yet taken, one bit each: a suspend and the
// vacate right behind it may both be caught before either is taken.
std::atomic<unsigned> g_signals{0};
std::atomic<bool> g_hard_limit{false};

void note(const std::string& line) {
    const std::string text = std::to_string(::getpid()) + " " + line + "\n";
    int fd = ::open((g_comm + "/teststarter.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

void on_signal(int sig) {
    g_signals.fetch_or(1u << sig);
}

// The lowest signal caught and not yet taken (0: none).
int take_signal() {
    unsigned pending = g_signals.load();
    while (pending != 0) {
        const int sig = __builtin_ctz(pending);
        if (g_signals.compare_exchange_weak(pending, pending & ~(1u << sig))) return sig;
    }
    return 0;
}

int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A listener at `path` (made anew); -1 when it cannot be.
int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// A connection to the start daemon with the transaction's header written.
std::unique_ptr<WqStream> open_to_startd(int code) {
    int fd = connect_unix(g_comm + "/startd_sun");
    if (fd < 0) return nullptr;
    auto* d = new FileDesc(fd);
    d->set_timeout(20000);
    auto s = std::make_unique<WqStream>(d);
    if (!wq::auth_client_open(*s, true)) return nullptr;
    unsigned flag = (5u << 28) | (4u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    if (!wq::route_trans_header(*s, flag, version)) return nullptr;
    return s;
}

void end_transmission(WqStream& s) {
    unsigned flag = 0;
    int version = wq::kProtocolVersion;
    s.encode();
    if (wq::route_trans_header(s, flag, version)) s.endofrecord(true);
}

// One transaction: the body, then (when `answered`) an Ack.
bool send(int code, wq::TransBody& body, bool answered, int* answer = nullptr) {
    // The daemon learns this pid when the launch returns: a first try may
    // come before that and be refused.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::unique_ptr<WqStream> s = open_to_startd(code);
        if (!s) {
            ::usleep(100000);
            continue;
        }
        if (!wq::encode_body(*s, body)) {
            ::usleep(100000);
            continue;
        }
        if (!answered) {
            end_transmission(*s);
            return true;
        }
        wq::AckBody ack;
        if (wq::decode_body(*s, ack) && s->skiprecord()) {
            if (answer) *answer = ack.value;
            end_transmission(*s);
            return true;
        }
        ::usleep(100000);
    }
    return false;
}

// Unanswered transactions of `code` on one connection, in order, as the
// starter's queue to the start daemon sends them (each on a connection of
// its own may be taken in either order).
bool send_in_order(int code, const std::vector<wq::TransBody*>& bodies) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::unique_ptr<WqStream> s = open_to_startd(code);
        if (!s) {
            ::usleep(100000);
            continue;
        }
        bool ok = true;
        for (size_t i = 0; ok && i < bodies.size(); ++i) {
            if (i > 0) {
                unsigned flag = (5u << 28) | (4u << 24) | static_cast<unsigned>(code);
                int version = wq::kProtocolVersion;
                s->encode();
                s->set_route_flag(flag);
                ok = wq::route_trans_header(*s, flag, version);
            }
            ok = ok && wq::encode_body(*s, *bodies[i]);
        }
        if (ok) {
            end_transmission(*s);
            return true;
        }
        // Refused at the first: the daemon did not know this pid yet.
        ::usleep(100000);
    }
    return false;
}

bool report(const std::string& step, int state) {
    Status st;
    st.state(state);
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    u_int used = 0;
    {
        WqStream s(&x);
        Element* e = &st;
        if (s.route(e)) used = xdr_getpos(&x);
    }
    xdr_destroy(&x);
    wq::StarterStatusBody body;
    body.step = step.c_str();
    body.status.bytes = buf.data();
    body.status.size = used;
    int answer = 0;
    const bool ok = used > 0 && send(wq::TC_JobStatus, body, true, &answer);
    body.status = datum();
    note("status " + std::to_string(state) + " answered " + std::to_string(ok ? answer : -99));
    return ok;
}

// SendJobStep: the job of the step, then our acknowledgement.
bool fetch_step(const std::string& step) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::unique_ptr<WqStream> s = open_to_startd(wq::TC_SendJobStep);
        wq::StarterStepBody req(wq::TC_SendJobStep);
        req.step = step.c_str();
        wq::AckBody ack;
        if (!s || !wq::encode_body(*s, req)) {
            ::usleep(100000);
            continue;
        }
        if (!wq::decode_body(*s, ack)) {
            ::usleep(100000);
            continue;
        }
        if (ack.value != 1) {
            note("step refused " + std::to_string(ack.value));
            return false;
        }
        s->skiprecord();
        s->set_route_flag(wq::kRouteJobToStarter);
        wq::StarterJobBody job;
        wq::BodyFree freed(job);
        if (!wq::decode_body(*s, job) || !s->skiprecord()) return false;
        auto* j = static_cast<Job*>(job.job);
        Step* first = j && j->stepCount() > 0 ? j->step(0) : nullptr;
        note(std::string("got step ") + (first ? first->id().c_str() : "(none)"));
        if (j) {
            j->get_ref("teststarter");
            g_job = j;
        }
        wq::AckBody mine(1);
        wq::encode_body(*s, mine);
        end_transmission(*s);
        return true;
    }
    return false;
}

// Prestarted: announce, then take JobStep on our own listener.
std::string wait_for_step() {
    const std::string path = g_comm + "/." + std::to_string(::getpid()) + "_startd_sun";
    const int lfd = listen_unix(path);
    if (lfd < 0) return "";
    wq::AvailableStarterBody avail;
    avail.pid = ::getpid();
    send(wq::TC_AvailableStarterCmd, avail, false);
    note("available");
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (g_signals.load() & (1u << SIGTERM)) return "";
            continue;
        }
        auto* d = new FileDesc(fd);
        d->set_timeout(20000);
        WqStream s(d);
        PeerIdentity id;
        if (!wq::auth_server_accept(s, fd, true, id)) continue;
        unsigned flag = 0;
        int version = 0;
        s.decode();
        if (!wq::route_trans_header(s, flag, version)) continue;
        if ((flag & 0xffffff) != static_cast<unsigned>(wq::TC_JobStepCmd)) continue;
        s.set_route_flag(flag);
        wq::StarterJobBody job(true);
        wq::BodyFree freed(job);
        if (!wq::decode_body(s, job) || !s.skiprecord()) continue;
        auto* j = static_cast<Job*>(job.job);
        Step* first = j && j->stepCount() > 0 ? j->step(0) : nullptr;
        const std::string step = first ? first->id().c_str() : "";
        if (j) {
            j->get_ref("teststarter");
            g_job = j;
        }
        note("job step " + step);
        wq::AckBody ack(1);
        wq::encode_body(s, ack);
        ::close(lfd);
        ::unlink(path.c_str());
        return step;
    }
}

CkptUpdateData* new_ckpt_update(const std::string& step, int event, int rc, const std::string& message) {
    auto* u = new CkptUpdateData;
    u->get_ref("teststarter");
    u->stepId = step.c_str();
    u->event = event;
    const int now = static_cast<int>(::time(nullptr));
    u->time = now;
    u->startTime = event == CkptUpdateData::START_FAIL ? 0 : now;
    if (event == CkptUpdateData::END || event == CkptUpdateData::FAILED) u->endTime = now;
    u->returnCode = rc;
    u->message = message.c_str();
    return u;
}

std::string ckpt_event_name(int event) {
    static const char* const kNames[] = {"request", "start", "failed", "end", "start failure"};
    return event >= 0 && event <= 4 ? kNames[event] : "event";
}

// CkptUpdate (93) of `step` with `event`; a request waits for its answer.
void ckpt_update(const std::string& step, int event, int rc = 0, const std::string& message = "") {
    CkptUpdateData* u = new_ckpt_update(step, event, rc, message);
    wq::CkptUpdateBody body;
    body.update = u;
    int answer = -99;
    const bool request = event == CkptUpdateData::REQUEST;
    const bool ok = send(wq::TC_CkptUpdate, body, request, &answer);
    body.update = nullptr;
    u->rel_ref("teststarter");
    if (request)
        note("ckpt " + ckpt_event_name(event) + " answered " + std::to_string(ok ? answer : -99));
    else
        note("ckpt " + ckpt_event_name(event) + (ok ? " sent" : " not sent"));
}

// The start and, at once, the end (`event`) of a checkpoint, in that order
// on one connection.
void ckpt_start_and_end(const std::string& step, int event, int rc = 0, const std::string& message = "") {
    CkptUpdateData* start = new_ckpt_update(step, CkptUpdateData::START, 0, "");
    CkptUpdateData* end = new_ckpt_update(step, event, rc, message);
    wq::CkptUpdateBody first, second;
    first.update = start;
    second.update = end;
    const bool ok = send_in_order(wq::TC_CkptUpdate, {&first, &second});
    first.update = second.update = nullptr;
    start->rel_ref("teststarter");
    end->rel_ref("teststarter");
    note(std::string("ckpt start") + (ok ? " sent" : " not sent"));
    note("ckpt " + ckpt_event_name(event) + (ok ? " sent" : " not sent"));
}

bool wait_for_file(const std::string& name);

// What a checkpoint order makes of the step (the file teststarter.ckpt).
void checkpoint(const std::string& step) {
    std::ifstream in(g_comm + "/teststarter.ckpt");
    std::string how;
    std::string other;
    if (!(in >> how)) how = "end";
    in >> other;
    if (how == "none") return;
    if (how == "startfail") {
        ckpt_update(step, CkptUpdateData::START_FAIL, 0, "the test starter cannot checkpoint");
        return;
    }
    if (how == "forge") {
        ckpt_update(other, CkptUpdateData::START);
        return;
    }
    ckpt_update(step, CkptUpdateData::REQUEST);
    if (how == "fail") {
        ckpt_start_and_end(step, CkptUpdateData::FAILED, -1, "the test checkpoint failed");
        return;
    }
    if (how != "hold") {
        ckpt_start_and_end(step, CkptUpdateData::END);
        return;
    }
    ckpt_update(step, CkptUpdateData::START);
    if (!wait_for_file("teststarter.ckptend")) return;
    ckpt_update(step, CkptUpdateData::END);
}

// The start daemon's orders on our own listener, logged.
void serve_orders() {
    const std::string path = g_comm + "/." + std::to_string(::getpid()) + "_startd_sun";
    const int lfd = listen_unix(path);
    if (lfd < 0) return;
    std::thread([lfd] {
        for (;;) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto* d = new FileDesc(fd);
            d->set_timeout(20000);
            WqStream s(d);
            PeerIdentity id;
            if (!wq::auth_server_accept(s, fd, true, id)) continue;
            for (;;) {
                unsigned flag = 0;
                int version = 0;
                s.decode();
                if (!s.skiprecord() || !wq::route_trans_header(s, flag, version)) break;
                const int code = static_cast<int>(flag & 0xffffff);
                if (code == 0) break;
                std::string line = "order " + std::to_string(code);
                if (code == wq::TC_JobLimit) {
                    wq::JobLimitBody limit;
                    if (wq::decode_body(s, limit)) line += " limit " + std::to_string(limit.limit_kind);
                    if (limit.limit_kind == wq::JobLimitBody::kWallClockHard) {
                        note(line);
                        g_hard_limit.store(true);
                        continue;
                    }
                }
                if (code == wq::TC_CkptOrder) {
                    s.set_route_flag(flag);
                    wq::UserCommandBody order(wq::TC_CkptOrder);
                    std::string step;
                    if (wq::decode_body(s, order)) {
                        if (auto* p = dynamic_cast<CkptParms*>(order.parms)) {
                            step = p->stepId.c_str();
                            line += " type " + std::to_string(p->type) + " step " + step + " command " +
                                    std::to_string(p->command) + " hard " + std::to_string(p->ckptTimeLimit.hard()) +
                                    " soft " + std::to_string(p->ckptTimeLimit.soft());
                        }
                    }
                    wq::free_body(order);
                    wq::AckBody taken(1);
                    wq::encode_body(s, taken);
                    note(line);
                    if (!step.empty()) std::thread(checkpoint, step).detach();
                    continue;
                }
                if (code == wq::TC_Ping) {
                    wq::AckBody alive(1);
                    wq::encode_body(s, alive);
                }
                if (code == wq::TC_SendJobStep && g_job) {
                    // A restarted start daemon takes its step back.
                    s.set_route_flag(wq::kRouteJobFromStarter);
                    wq::StarterJobBody job;
                    job.job = g_job;
                    wq::AckBody pid(::getpid());
                    if (wq::encode_body(s, job) && wq::encode_body(s, pid)) line += " job given back";
                }
                note(line);
            }
        }
    }).detach();
}

// The hand-off listener: the start daemon passes client connections here.
void serve_hand_offs() {
    const std::string path = g_comm + "/." + std::to_string(::getpid()) + "_pos_sun";
    const int lfd = listen_unix(path);
    if (lfd < 0) return;
    std::thread([lfd] {
        for (;;) {
            int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            int command = 0;
            int fd = -1;
            const int rc = wq::receive_handed_off(conn, &command, &fd, 20000);
            ::close(conn);
            if (rc != wq::kHandOffOk) {
                note("hand-off refused " + std::to_string(rc) + " command " + std::to_string(command));
                continue;
            }
            note("handed off " + std::to_string(command));
            auto* d = new FileDesc(fd);
            d->set_timeout(20000);
            WqStream s(d);
            wq::AckBody seven(7);
            wq::encode_body(s, seven);
        }
    }).detach();
}

// A child that burns CPU until it has used `seconds` of it, logs that and
// stays (so the process table finds it below the starter).
pid_t g_burner = 0;

void burn(int seconds) {
    g_burner = ::fork();
    if (g_burner != 0) return;
    struct timespec t {};
    volatile unsigned long spin = 0;
    do {
        for (int i = 0; i < 1000000; ++i) spin = spin + static_cast<unsigned long>(i);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    } while (t.tv_sec < seconds);
    note("burned " + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec / 1000000));
    for (;;) ::pause();
}

// Waits (at most a minute) until the file `name` is in the communication
// directory.
bool wait_for_file(const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
        if (::access((g_comm + "/" + name).c_str(), F_OK) == 0) return true;
        ::usleep(20000);
    }
    return false;
}

std::string read_mode() {
    std::ifstream in(g_comm + "/teststarter.mode");
    std::string mode;
    if (!(in >> mode)) mode = "run";
    return mode;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
    std::string step;
    bool recovery = false;
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-r") recovery = true;
        if (a == "-s" && i + 1 < argc) step = argv[++i];
        if (a == "-c" && i + 1 < argc) g_comm = argv[++i];
    }
    if (g_comm.empty()) return 2;
    // A session of its own, as a starter outlives a start daemon that ends
    // (the harness ends what is left of a daemon's process group).
    ::setsid();
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        ::sigaction(sig, &sa, nullptr);
    }
    const char* ckpt = std::getenv("CHECKPOINT");
    const char* path = std::getenv("PATH");
    note("argv " + args + " CHECKPOINT=" + (ckpt ? ckpt : "(unset)") + " euid=" + std::to_string(::geteuid()) +
         " PATH=" + (path ? path : "(unset)"));
    const std::string mode = read_mode();
    if (recovery) {
        note("recovery ends");
        return 0;
    }
    if (mode == "dies" && !step.empty()) {
        note("dies at once");
        ::raise(SIGKILL);
    }
    if (step.empty()) {
        step = wait_for_step();
        if (step.empty()) {
            note("prestarted ends");
            return 0;
        }
    } else if (mode == "slowfetch" && !wait_for_file("teststarter.fetch")) {
        note("no fetch");
        return 1;
    } else if (!fetch_step(step)) {
        note("no step");
        return 1;
    }
    serve_orders();
    if (mode == "handoff") serve_hand_offs();
    const bool quiet = mode == "burnquiet";
    if (!quiet) report(step, Status::READY);
    if (mode == "burn" || quiet) burn(2);
    if (!quiet) report(step, Status::RUNNING);
    if (mode == "swtbl") {
        for (const char* adapter : {"sxa0", "nosuch"}) {
            wq::SwitchTableFailureBody failure;
            failure.adapter = adapter;
            failure.windows = {3, 5};
            int answer = -99;
            const bool ok = send(wq::TC_SwitchTableFailureCmd, failure, true, &answer);
            note(std::string("switch table failure of ") + adapter + " answered " + std::to_string(ok ? answer : -99));
        }
    }
    if (mode == "complete") {
        report(step, Status::COMPLETED);
        return 0;
    }
    if (mode == "vanish") {
        note("vanishes");
        return 0;
    }
    for (;;) {
        const int sig = take_signal();
        if (sig == 0 && g_hard_limit.exchange(false)) {
            note("hard limit ends the step");
            if (g_burner > 0) ::kill(g_burner, SIGKILL);
            report(step, Status::REMOVED);
            return 0;
        }
        if (sig == 0) {
            if (::access((g_comm + "/teststarter.finish").c_str(), F_OK) == 0) {
                report(step, Status::COMPLETED);
                return 0;
            }
            ::usleep(20000);
            continue;
        }
        note("signal " + std::to_string(sig));
        if (g_burner > 0 && sig != SIGUSR1 && sig != SIGCONT) ::kill(g_burner, SIGKILL);
        if (sig == SIGINT || sig == SIGQUIT) {
            report(step, Status::REMOVED);
            return 0;
        }
        if (sig == SIGTSTP || sig == SIGUSR2) {
            report(step, Status::VACATED);
            return 0;
        }
        if (sig == SIGTERM) return 0;
    }
}

}  // namespace

// Ends as a daemon does, without exit handlers: a checkpoint's thread may
// still be sending while the step's end is reported.
int main(int argc, char** argv) {
    ::_exit(run(argc, argv));
}
