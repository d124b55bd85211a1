// The start daemons' status reports (StatusUpdateTransaction.h).
#include "traffic/StatusUpdateTransaction.h"

#include <memory>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "core/SerialLanes.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "trans/BodiesStatus.h"
#include "xdr/WqStream.h"

namespace {

const char* const kWho = "StatusUpdateInboundTx";

// Why the report cannot be applied to `ss` for `m` (null: it can).
const char* reportProblem(ScheddStep* ss, WqMachine* m, int dispatch) {
    Step* s = ss->getStep();
    if (!s) return "no step";
    Status* st = m ? s->statusOf(m) : nullptr;
    if (!st) return "no status";
    if (st->isTerminated()) return "terminated";
    if (dispatch != 0 && dispatch != s->dispatchTime) return "dispatch";
    return nullptr;
}

// A decoded report, freed with its status when the last holder lets go.
using HeldReport = std::shared_ptr<wq::JobStatusBody>;

void logProblem(const char* problem, ScheddStep* ss, const wq::JobStatusBody& report, const String& when,
                const char* machineName) {
    Step* st = ss ? ss->getStep() : nullptr;
    if (problem == std::string_view("no step"))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 report.step.c_str(), when.c_str());
    else if (problem == std::string_view("no status"))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", report.step.c_str(),
                 machineName);
    else if (problem == std::string_view("terminated"))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", report.step.c_str(),
                 machineName);
    else
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
                 "for step %s.\n",
                 when.c_str(), dispatch_time_text(st ? st->dispatchTime : 0).c_str(), report.step.c_str());
}

// Applies an answered report to the step, under its lock: the status
// record is looked at again, since another report may have ended it
// meanwhile. Gives back the step's and the machine's references.
void applyReport(ScheddStep* ss, WqMachine* m, const HeldReport& report) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    auto* received = dynamic_cast<Status*>(report->status);
    ss->lockStep(kWho);
    if (const char* problem = reportProblem(ss, m, report->dispatch_time)) {
        logProblem(problem, ss, *report, dispatch_time_text(report->dispatch_time), m->name().c_str());
    } else if (d && received) {
        Status* own = ss->getStep()->statusOf(m);
        // The record keeps naming its own machine, whatever the report says.
        String name = own->machineName();
        own->update(*received);
        own->setMachineName(name);
        d->beginReportWork(ss);
        d->jobStatusCommand(m, ss);
    }
    if (d) d->endReportWork(ss);
    ss->unlockStep(kWho);
    ss->rel_stepRef(kWho);
    m->rel_ref(kWho);
}

}  // namespace

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() = default;

void StatusUpdateInboundTransaction::do_command() {
    WqStream& s = *stream();
    auto* m = dynamic_cast<WqMachine*>(machine());
    const char* machineName = m ? m->name().c_str() : "(unknown)";
    HeldReport held = wq::make_held_body<wq::JobStatusBody>();
    wq::JobStatusBody& report = *held;
    const char* failed = nullptr;
    if (!wq::decode_body(s, report, &failed)) {
        if (std::string_view(failed ? failed : "") == "step")
            dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", machineName);
        else if (std::string_view(failed ? failed : "") == "dispatch_time")
            dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                     machineName, report.step.c_str());
        else
            dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                     report.step.c_str(), dispatch_time_text(report.dispatch_time).c_str(), machineName);
        status_ = 0;
        return;
    }
    const String when = dispatch_time_text(report.dispatch_time);
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             report.step.c_str(), when.c_str(), machineName);
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from "
                 "Startd on %s.\n",
                 report.step.c_str(), when.c_str(), machineName);
        status_ = 0;
        return;
    }
    auto* received = dynamic_cast<Status*>(report.status);
    KxDaemon* d = KxDaemon::theKxDaemon;
    ScheddStep* ss = d && received ? d->findStep(report.step, kWho) : nullptr;

    // The report is the start daemon's word: it is applied only to a step of
    // this daemon, for a machine of that step, in the dispatch it was given.
    int answer = -1;
    if (!ss) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 report.step.c_str(), when.c_str());
    } else {
        ss->readLockStep(kWho);
        const char* problem = reportProblem(ss, m, report.dispatch_time);
        ss->unlockStep(kWho);
        if (problem) {
            logProblem(problem, ss, report, when, machineName);
        } else {
            dprintfx(D_FULLDEBUG, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     report.step.c_str(), when.c_str());
            answer = 1;
        }
    }
    status_ = KxDaemon::send_ack(s, answer);
    if (!status_)
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", report.step.c_str());
    if (received)
        dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 report.step.c_str(), received->stateName(), machineName);
    if (answer != 1) {
        if (ss) ss->rel_stepRef(kWho);
        return;
    }
    // Applied on the step's lane: the next report on this connection is
    // read meanwhile, and this step's reports still apply in their order.
    // The piece takes over the step's reference and one on the machine.
    m->get_ref(kWho);
    d->reportLanes().post(report.step.c_str(), [ss, m, held] { applyReport(ss, m, held); });
}
