// PurgeJob (16), from the schedd purge program that stands in for a dead
// schedule daemon: the step and the port of the program's own listener.
// Only a daemon (root or the administrator, on a configured machine) may
// send it. Answered 1 when the step is here, else 0. A step that is here
// sends its status reports to the sending machine at that port from now
// on; one still running is killed in order (its final status follows
// there), one that has ended sends its final status there again.
#include <errno.h>

#include <map>
#include <mutex>

#include "core/Startd.h"
#include "log/Debug.h"
#include "orders/ClientTransactions.h"
#include "records/Machine.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStartd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// Who took each step over (step id -> machine record); records are never
// freed while the process runs. Kept small: one entry per purged step.
std::mutex g_takers_mutex;
std::map<String, const Machine*> g_takers;

void note_taker(const String& stepId, const Machine* m) {
    std::lock_guard<std::mutex> g(g_takers_mutex);
    if (g_takers.size() > 10000) g_takers.clear();
    g_takers[stepId] = m;
}

class PurgeJobInboundTransaction : public startd::ClientInbound {
public:
    using ClientInbound::ClientInbound;

    void run(WqStream& s, Startd& d) override {
        wq::PurgeJobBody body;
        const char* failed = nullptr;
        if (!wq::decode_body(s, body, &failed)) {
            dprintfx(D_ALWAYS, failed && String(failed) == "port" ? "PURGE_JOB: Cannot read port\n"
                                                                  : "PURGE_JOB: Cannot read sid\n");
            return;
        }
        const String from = machine() ? machine()->name() : String();
        if (!startd::valid_step_id(body.step)) {
            dprintfx(D_ALWAYS, "PURGE_JOB: The step identifier \"%s\" from %s is not valid; the order is refused.\n",
                     body.step.c_str(), from.c_str());
            return;
        }
        StartdStep* step = d.starterTable().getEntry(body.step);
        struct Release {
            StartdStep* s;
            ~Release() {
                if (s) StarterTable::release(s);
            }
        } release{step};
        // The reports go to a listener of the purge program: a real port.
        const bool usable = body.port > 0 && body.port < 65536 && !from.empty();
        if (step && !usable)
            dprintfx(D_ALWAYS, "PURGE_JOB: Step %s: port %d at %s cannot take its reports; the order is refused.\n",
                     body.step.c_str(), body.port, from.c_str());
        wq::AckBody ack(step && usable ? 1 : 0);
        if (!wq::encode_body(s, ack))
            dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", body.step.c_str(), errno);
        status_ = 1;
        if (!step || !usable) {
            if (!step) dprintfx(D_ALWAYS, "PURGE_JOB: Step %s is not here.\n", body.step.c_str());
            return;
        }
        const char* fn = "virtual void PurgeJobInboundTransaction::do_command()";
        {
            // The reports read where they go under the status lock.
            std::lock_guard<RankedMutex> g(step->statusLock());
            step->lockStep(fn);
            step->purgePort = body.port;
            step->purgeHost = from;
            step->unlockStep(fn);
        }
        note_taker(body.step, machine());
        dprintfx(D_ALWAYS, "PURGE_JOB: Step %s: its status reports go to the purge program on %s port %d.\n",
                 body.step.c_str(), from.c_str(), body.port);
        if (!step->isTerminated()) {
            d.starterTable().terminate_job(1, body.step);
            return;
        }
        std::lock_guard<RankedMutex> g(step->statusLock());
        startd::processStatus(step);
    }
};

}  // namespace

namespace startd {

const Machine* purge_taker(const String& stepId) {
    std::lock_guard<std::mutex> g(g_takers_mutex);
    auto it = g_takers.find(stepId);
    return it == g_takers.end() ? nullptr : it->second;
}

int ClientInbound::commandFilter() {
    return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0;
}

void ClientInbound::do_command() {
    if (stream() && Startd::theStartd) run(*stream(), *Startd::theStartd);
}

CommandRun purge_handler() {
    return &CommandDriver<PurgeJobInboundTransaction>::run;
}

CommandRun client_handler(int code) {
    switch (code) {
        case wq::TC_PurgeJobCmd:
            return purge_handler();
        case wq::TC_PassOpenSocketStartd:
        case wq::TC_SpawnParallelTaskManager:
            return hand_off_handler(code);
        case wq::TC_DaemonInfo:
            return daemon_info_handler();
        default:
            return nullptr;
    }
}

}  // namespace startd
