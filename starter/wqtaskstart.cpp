// wqtaskstart: starts one task of the running parallel step on a machine of
// the step, as the step's task launcher does (the master task runs it once
// for each task). It asks the start daemon of MACHINE to hand its
// connection to the step's starter (PassOpenSocket for one task by its id,
// SpawnParallelTaskManager for one process serving every ready task of the
// machine), sends the task's command line, and then copies what the task
// writes to its standard output until the task ends. The task's standard
// input stays open and empty while wqtaskstart runs and ends with it, so a
// task that reads it ends when its launcher does.
//
//   wqtaskstart [-s STEP] (-t TASKID | -a) MACHINE COMMAND [WORD...]
//   wqtaskstart [-s STEP] (-t TASKID | -a) -c MACHINE COMMAND-LINE
//
// STEP defaults to WAVEQ_STEP_ID (the step the caller runs in). The
// starter runs the command line it receives with "/bin/sh -c", as the
// step's owner. The words are joined into one command line, each quoted,
// so that the shell runs exactly these words; with -c the one COMMAND-LINE
// is sent as it is, for the shell to read (";", "$VAR", redirection).
// Exit status: 0 the task ran and
// ended its output; 1 bad usage or no contact; 2 the start daemon has no
// such step; 3 the starter refused the task (the reason is printed).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "base/VersionLine.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kTimeoutMs = 30000;

int usage() {
    std::fprintf(stderr,
                 "usage: wqtaskstart [-s STEP] (-t TASKID | -a) MACHINE COMMAND [WORD...]\n"
                 "       wqtaskstart [-s STEP] (-t TASKID | -a) -c MACHINE COMMAND-LINE\n");
    return 1;
}

// One word of a command line, quoted so that the shell gives it back
// unchanged.
std::string quoted(const char* w) {
    std::string q = "'";
    for (const char* p = w; *p; ++p) q += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return q + "'";
}

bool readAll(int fd, char* p, size_t n) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, kTimeoutMs) <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

const char* refusal(int reply) {
    switch (reply) {
        case -1:
            return "no task of that id on the machine";
        case -2:
            return "no task of the machine is ready, or the task runs already";
        case -8:
            return "the step has ended";
        default:
            return "refused";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        wq::print_version_line(argv[0]);
        return 0;
    }
    const char* env = std::getenv("WAVEQ_STEP_ID");
    std::string step = env ? env : "";
    int task = -1;
    bool all = false, byId = false, line = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "+s:t:ac")) != -1) {
        switch (opt) {
            case 's':
                step = optarg;
                break;
            case 't': {
                char* end = nullptr;
                long v = std::strtol(optarg, &end, 10);
                if (!end || *end || v < 0 || v > 1 << 30) return usage();
                task = static_cast<int>(v);
                byId = true;
                break;
            }
            case 'a':
                all = true;
                break;
            case 'c':
                line = true;
                break;
            default:
                return usage();
        }
    }
    if (all == byId || argc - optind < 2 || (line && argc - optind != 2) || step.empty()) return usage();
    const char* machine = argv[optind];
    std::string command;
    if (line)
        command = argv[optind + 1];
    else
        for (int i = optind + 1; i < argc; ++i) command += (command.empty() ? "" : " ") + quoted(argv[i]);
    if (command.size() > static_cast<size_t>(wq::TaskStartBody::kMaxCommand)) {
        std::fprintf(stderr, "wqtaskstart: the command is longer than %d bytes.\n", wq::TaskStartBody::kMaxCommand);
        return 1;
    }

    ApiProcess* proc = nullptr;
    try {
        proc = ApiProcess::create(1);
    } catch (WqError* e) {
        delete e;
    }
    std::shared_ptr<const ConfigSnapshot> snap = proc ? proc->theConfig() : nullptr;
    if (!snap) {
        std::fprintf(stderr, "wqtaskstart: no configuration.\n");
        return 1;
    }
    WqMachine* m = WqConfigRecords::find_machine(machine);
    if (!m) {
        std::fprintf(stderr, "wqtaskstart: %s is not a machine of the cluster.\n", machine);
        return 1;
    }
    const String address = !m->address().empty() ? m->address() : String(machine);
    const int port = snap->machineSettings(machine).getInt(wq::setting::STARTD_STREAM_PORT);
    String why;
    Socket* sock = port > 0 ? Socket::connect_inet(address, port, proc->myAddress(), kTimeoutMs, &why) : nullptr;
    if (!sock) {
        std::fprintf(stderr, "wqtaskstart: cannot connect to the start daemon of %s: %s\n", machine, why.c_str());
        return 1;
    }
    sock->set_timeout(kTimeoutMs);
    const int fd = sock->fd();
    WqStream s(sock);
    if (!wq::auth_client_open_to(s, false, static_cast<char>(wq::Program::Startd), &why)) {
        std::fprintf(stderr, "wqtaskstart: the start daemon of %s: %s\n", machine, why.c_str());
        return 1;
    }
    const int code = all ? wq::TC_SpawnParallelTaskManager : wq::TC_PassOpenSocketStartd;
    s.encode();
    unsigned flag = (1u << 28) | (4u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    wq::StarterStepBody order(code);
    order.step = step.c_str();
    if (!wq::route_trans_header(s, flag, version) || !wq::encode_body(s, order)) {
        std::fprintf(stderr, "wqtaskstart: cannot send the request to the start daemon of %s.\n", machine);
        return 1;
    }
    // PassOpenSocket: the start daemon's own answer first (1, or -8 when
    // it has no such step); SpawnParallelTaskManager: the starter's early
    // acknowledgement 0.
    wq::AckBody first;
    if (!wq::decode_body(s, first)) {
        std::fprintf(stderr, "wqtaskstart: the start daemon of %s refused the request (step %s).\n", machine,
                     step.c_str());
        return 2;
    }
    s.skiprecord();
    if (first.value == -8) {
        std::fprintf(stderr, "wqtaskstart: step %s does not run on %s.\n", step.c_str(), machine);
        return 2;
    }
    wq::TaskStartBody request(!all);
    request.task = task;
    request.command = command.c_str();
    if (!wq::encode_body(s, request)) {
        std::fprintf(stderr, "wqtaskstart: cannot send the task to %s.\n", machine);
        return 1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // The reply record is read from the descriptor itself: the task's
    // output follows it on the same connection, unframed.
    char rec[8];
    if (!readAll(fd, rec, sizeof rec)) {
        std::fprintf(stderr, "wqtaskstart: no answer from the starter on %s.\n", machine);
        return 1;
    }
    uint32_t mark, value;
    std::memcpy(&mark, rec, 4);
    std::memcpy(&value, rec + 4, 4);
    const int reply = static_cast<int>(ntohl(value));
    if (ntohl(mark) != (0x80000000u | 4u)) {
        std::fprintf(stderr, "wqtaskstart: a bad answer from the starter on %s.\n", machine);
        return 1;
    }
    if (reply != 0) {
        std::fprintf(stderr, "wqtaskstart: the starter on %s refused the task: %s.\n", machine, refusal(reply));
        return 3;
    }
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (std::fwrite(buf, 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got)) break;
        std::fflush(stdout);
    }
    return 0;
}
