// Usage reports and job-object requests of start daemons (StartdReports.h).
#include "traffic/StartdReports.h"

#include <cerrno>
#include <memory>

#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "core/SerialLanes.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/Task.h"
#include "traffic/StartdOrders.h"
#include "traffic/StarterRequests.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

const char* sender_name(Machine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

// The index of `sender` among the step's machines, or -1.
int machine_index(ScheddStep* ss, Machine* sender) {
    for (int i = 0; ss && sender && i < ss->machineCount(); ++i)
        if (wq::same_machine(ss->machineAt(i), sender)) return i;
    return -1;
}

// Takes a usage report into the sending machine's status record of the
// step, under the step's lock; gives back the step's reference.
void applyUsage(ScheddStep* ss, Machine* sender, const wq::AcctUpdateBody& body, bool answered) {
    static const char* const who = "AcctUpdateTransaction::do_command";
    const String& stepId = body.step;
    ss->lockStep(who);
    const int index = machine_index(ss, sender);
    Step* st = ss->getStep();
    Status* record = st && index >= 0 ? st->statusOf(ss->machineAt(index)) : nullptr;
    auto* received = static_cast<Status*>(body.status);
    if (!record) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", stepId.c_str(),
                 sender_name(sender));
    } else if (!answered || !received) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.c_str(),
                 sender_name(sender));
    } else {
        // Only the usage is taken: the state comes with the status reports.
        record->setRusage(received->rusage());
        record->setStarterRusage(received->starterRusage());
        dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.c_str(),
                 sender_name(sender));
        // Once every machine has reported in this round, the step's total
        // is summed afresh.
        if (++ss->usageReportCount >= ss->machineCount()) {
            ss->usageReportCount = 0;
            st->recalcUsageTotal();
            dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s has used %s.\n", stepId.c_str(), KxDaemon::usageText(*st).c_str());
        }
    }
    // A store gathered by an earlier report of the step may wait for this one.
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->endReportWork(ss);
    ss->unlockStep(who);
    ss->rel_stepRef(who);
}

}  // namespace

// ---- usage (60) ---------------------------------------------------------------------

void KxDaemon::initDispatchUsage(ScheddStep* ss, int machineIndex) {
    Step* st = ss ? ss->getStep() : nullptr;
    WqMachine* m = ss ? ss->machineAt(machineIndex) : nullptr;
    Status* status = st && m ? st->statusOf(m) : nullptr;
    if (!status) return;
    // A new dispatch starts its usage from nothing.
    status->setRusage(Rusage());
    status->setStarterRusage(Rusage());
}

String KxDaemon::usageText(Step& s) {
    auto seconds = [](const struct timeval& t) {
        return String::format("%ld.%06ld", static_cast<long>(t.tv_sec), static_cast<long>(t.tv_usec));
    };
    const struct rusage& job = s.usageTotal.get().usage;
    const struct rusage& starter = s.starterUsageTotal.get().usage;
    return String::format("user %s s, system %s s, maximum resident %ld KiB; starters user %s s, system %s s",
                          seconds(job.ru_utime).c_str(), seconds(job.ru_stime).c_str(),
                          static_cast<long>(job.ru_maxrss), seconds(starter.ru_utime).c_str(),
                          seconds(starter.ru_stime).c_str());
}

AcctUpdateInboundTransaction::~AcctUpdateInboundTransaction() = default;

void AcctUpdateInboundTransaction::do_command() {
    static const char* const who = "AcctUpdateTransaction::do_command";
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    // Held past the handler: the usage is applied on the step's lane.
    std::shared_ptr<wq::AcctUpdateBody> held = wq::make_held_body<wq::AcctUpdateBody>();
    wq::AcctUpdateBody& body = *held;
    const char* failed = nullptr;
    const int decoded = wq::decode_body(*s, body, &failed);
    if (!decoded && failed && std::string_view(failed) == "step") {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        status_ = 0;
        return;
    }
    stepId = body.step;
    bool unknown = false;
    ScheddStep* ss = decoded ? d->findStepOfMachine(*s, stepId, machine(), wq::TC_AcctUpdate, who, &unknown) : nullptr;
    if (!decoded) {
        // No answer to a usage that could not be read.
        dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.c_str(),
                 sender_name(machine()));
        status_ = 0;
        return;
    }
    if (!ss && !unknown) {
        status_ = 0;  // refused: not a machine of the step
        return;
    }
    status_ = KxDaemon::send_ack(*s, ss ? 1 : 0);
    if (!ss) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", stepId.c_str());
        return;
    }
    // On the step's lane, so that a usage and the status reports sent
    // before it apply in the order they came. The piece takes over the
    // step's reference and one on the sending machine.
    Machine* sender = machine();
    if (sender) sender->get_ref(who);
    const bool answered = status_ != 0;
    d->reportLanes().post(stepId.c_str(), [ss, sender, held, answered] {
        applyUsage(ss, sender, *held, answered);
        if (sender) sender->rel_ref(who);
    });
}

// ---- the job object (115) -------------------------------------------------------------

SendJobObjectInboundTransaction::~SendJobObjectInboundTransaction() = default;

int SendJobObjectInboundTransaction::enableRoute(Element* e) {
    StartdJobCut cut;
    cut.stepId = stepId;
    cut.machine = machine() ? machine()->name() : String();
    cut.first = firstMachine;
    cut.firstDataToFirstOnly = false;
    cut.label = "SEND_JOB_OBJECT";
    cut.stepLine = "%s: Sending step %s to Startd on %s.\n";
    return cut_job_for_startd(e, cut);
}

void SendJobObjectInboundTransaction::do_command() {
    static const char* const who = "virtual void SendJobObjectInboundTransaction::do_command()";
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    wq::StepIdBody request(wq::TC_SendJobObject);
    if (!wq::decode_body(*s, request)) {
        dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Error receiving step id from Startd. errno = %d.\n", errno);
        status_ = 0;
        return;
    }
    stepId = request.step;
    bool unknown = false;
    ScheddStep* ss = d->findStepOfMachine(*s, stepId, machine(), wq::TC_SendJobObject, who, &unknown);
    if (unknown) {
        dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Cannot find the data for step %s.\n", stepId.c_str());
        if (!KxDaemon::send_ack(*s, 0))
            dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Error sending ack to Startd for step %s.\n", stepId.c_str());
        return;
    }
    if (!ss) {
        status_ = 0;
        return;
    }
    firstMachine = machine_index(ss, machine()) == 0;
    if (!send_step_job(
            *s, ss, stepId, wq::kJobObjectRouteFlag, [this](Element* e) { return enableRoute(e); }, "SEND_JOB_OBJECT",
            "Startd", who))
        status_ = 0;
    ss->rel_stepRef(who);
}
