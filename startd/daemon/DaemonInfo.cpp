// DaemonInfo (82): a command's query of the start daemon's performance
// data. With the performance bit (0x80) in the query parameters the answer
// is one StartdPerfData record: the statuses delivered to the schedule
// daemons by final kind, the transaction counts over every machine, and
// the steps with a starter now by local state. Without it nothing is
// answered.
#include "core/Startd.h"
#include "log/Debug.h"
#include "orders/ClientTransactions.h"
#include "records/CmdParms.h"
#include "records/StartdPerfData.h"
#include "starters/StartdStep.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesStartd.h"
#include "trans/TransAction.h"
#include "trans/TransActionCounter.h"
#include "xdr/WqStream.h"

namespace {

class DaemonInfoCommand : public startd::ClientInbound {
public:
    using ClientInbound::ClientInbound;

    void run(WqStream& s, Startd& d) override {
        wq::QueryRequestBody request(wq::TC_DaemonInfo);
        wq::BodyFree freed(request);
        auto* parms = wq::decode_body(s, request) ? dynamic_cast<QueryParms*>(request.parms) : nullptr;
        if (!parms) {
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Failure routing QueryParms.\n");
            return;
        }
        status_ = 1;
        if (!(parms->flags & QueryParms::QUERY_PERF)) {
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Transaction not performed.\n");
            return;
        }
        status_ = d.performanceDataRequest(s) ? 1 : 0;
    }
};

}  // namespace

namespace startd {

CommandRun daemon_info_handler() {
    return &CommandDriver<DaemonInfoCommand>::run;
}

}  // namespace startd

void Startd::incrJobCount(int code) {
    const int k = job_count_index(code);
    if (k >= 0) job_counts_[k].fetch_add(1);
}

int Startd::job_count_index(int code) {
    switch (code) {
        case Status::START_ACCEPTED:
            return 0;
        case Status::COMPLETED:
            return 1;
        case Status::REMOVED:
            return 2;
        case Status::VACATED:
            return 3;
        case Status::REJECTED:
            return 4;
        case Status::SUSPENDED:
            return 5;
        default:
            return -1;
    }
}

void Startd::fillPerfData(StartdPerfData& p) {
    p.acceptedStatuses = job_counts_[0].load();
    p.completedStatuses = job_counts_[1].load();
    p.removedStatuses = job_counts_[2].load();
    p.vacatedStatuses = job_counts_[3].load();
    p.rejectedStatuses = job_counts_[4].load();
    p.suspendedStatuses = job_counts_[5].load();
    TransActionCounter all;
    TransActionCounter::accumAll(all);
    p.connections = all.getData(TransActionCounter::CONNECTIONS);
    p.failedConnections = all.getData(TransActionCounter::FAILED_CONNECTIONS);
    p.outTransactions = all.getData(TransActionCounter::OUT_TRANSACTIONS);
    p.failedOutTransactions = all.getData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
    p.inTransactions = all.getData(TransActionCounter::IN_TRANSACTIONS);
    p.failedInTransactions = all.getData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    for (StartdStep* step : starterTable().snapshot()) {
        if (step->starterPid() > 0) {
            ++p.totalSteps;
            const int l = step->localState();
            if (l == StartdStep::RUNNING) ++p.runningSteps;
            if (l == StartdStep::SUSPENDED || l == 1024) ++p.suspendedSteps;
            if (l == StartdStep::PENDING) ++p.pendingSteps;
        }
        StarterTable::release(step);
    }
}

bool Startd::performanceDataRequest(WqStream& s) {
    auto* perf = new StartdPerfData;
    perf->get_ref("DaemonInfo");
    fillPerfData(*perf);
    wq::StartdPerfDataBody answer;
    answer.record = perf;
    const bool sent = wq::encode_body(s, answer);
    answer.record = nullptr;
    perf->rel_ref("DaemonInfo");
    if (!sent) dprintfx(D_ALWAYS, "DaemonInfoCommand: Cannot send the performance data.\n");
    return sent;
}
