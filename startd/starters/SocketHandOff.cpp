// PassOpenSocket (76) and SpawnParallelTaskManager (130): a client of a
// running step (the parallel environment's task start-up) asks the start
// daemon to hand its connection to the step's starter, which talks to it
// from then on (net/HandOff.h). The client must be the step's owner, or
// root or the administrator: the starter starts tasks as the owner on
// that connection.
//
// 76 is answered 1 before the hand-off, 130 not at all; a step that is not
// here is answered -8. After a hand-off the start daemon keeps no
// descriptor of the connection; after a failed one the connection is
// closed, which is all the client hears.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/Startd.h"
#include "log/Debug.h"
#include "net/HandOff.h"
#include "net/PeerIdentity.h"
#include "orders/ClientTransactions.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// How long one write to the starter's hand-off listener may take.
constexpr int kHandOffTimeoutMs = 10000;

template <int Code>
class HandOffInboundTransaction : public startd::ClientInbound {
public:
    using ClientInbound::ClientInbound;

    void run(WqStream& s, Startd& d) override {
        const bool pass = Code == wq::TC_PassOpenSocketStartd;
        wq::StarterStepBody body(Code);
        if (!wq::decode_body(s, body)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            return;
        }
        s.skiprecord();
        dprintfx(D_STARTD, "PASS_SOCKET: received %s for job step %s.\n",
                 pass ? "PASS_OPEN_SOCKET" : "SPAWN_PARALLEL_TASKMANAGER", body.step.c_str());
        StartdStep* step = startd::valid_step_id(body.step) ? d.starterTable().getEntry(body.step) : nullptr;
        if (step && !owner_or_daemon(step, d)) {
            StarterTable::release(step);
            return;
        }
        if (pass) {
            wq::AckBody ack(1);
            if (!wq::encode_body(s, ack)) {
                if (step) StarterTable::release(step);
                return;
            }
        }
        status_ = 1;
        if (!step) {
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", body.step.c_str());
            wq::AckBody none(-8);
            wq::encode_body(s, none);
            return;
        }
        pass_open_socket(s, step, d);
        StarterTable::release(step);
    }

private:
    // The connection's peer may use the step: its owner, root or the
    // administrator (logged when not).
    bool owner_or_daemon(StartdStep* step, Startd& d) {
        const PeerIdentity* id = stream()->peer_identity();
        const long uid = id && id->authenticated ? static_cast<long>(id->uid) : -1;
        if (uid == 0 || (uid >= 0 && uid == d.adminUid()) || (uid >= 0 && uid == step->ownerUid())) return true;
        dprintfx(D_ALWAYS,
                 "PASS_OPEN_SOCKET: Job %s: uid %ld is neither its owner (%d) nor a daemon; the connection is "
                 "refused.\n",
                 step->id().c_str(), uid, step->ownerUid());
        return false;
    }

    // The client's descriptor leaves the stream for the starter. Only the
    // descriptor: its FileDesc stays with the stream, as the connection's
    // server still uses it after this handler, and frees it.
    void pass_open_socket(WqStream& s, StartdStep* step, Startd& d) {
        const String id = step->id();
        FileDesc* held = s.fileDesc();
        const int fd = held ? held->detach_fd() : -1;
        if (fd < 0) return;
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        const int pid = step->starterPid();
        const String path = d.commDirectory() + "/." + String::format("%d", pid) + "_pos_sun";
        const int rc = pid > 0 ? wq::hand_off_connection(path, Code, fd, kHandOffTimeoutMs) : wq::kHandOffNoContact;
        const int e = errno;
        switch (rc) {
            case wq::kHandOffOk:
                dprintfx(D_STARTD, "PASS_OPEN_SOCKET: Job %s: the connection is handed to starter %d (command %d).\n",
                         id.c_str(), pid, Code);
                break;
            case wq::kHandOffNoContact:
                dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id.c_str(), e);
                dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id.c_str(), e);
                break;
            case wq::kHandOffNoCommand:
                dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", id.c_str(),
                         e);
                break;
            default:
                dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id.c_str(), e);
                break;
        }
        // Only the starter holds the client's connection now (or nobody).
        ::close(fd);
    }
};

}  // namespace

namespace startd {

CommandRun hand_off_handler(int code) {
    switch (code) {
        case wq::TC_PassOpenSocketStartd:
            return &CommandDriver<HandOffInboundTransaction<wq::TC_PassOpenSocketStartd>>::run;
        case wq::TC_SpawnParallelTaskManager:
            return &CommandDriver<HandOffInboundTransaction<wq::TC_SpawnParallelTaskManager>>::run;
        default:
            return nullptr;
    }
}

}  // namespace startd
