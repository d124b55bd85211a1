// The central manager's orders about single steps (CmOrders.h).
//
// Each order names a step by its identifier; it is carried out only on a
// step that this daemon holds (the step tree holds only this daemon's
// steps), under that step's lock. The acknowledgement follows the work.
#include "traffic/CmOrders.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/JobQueue.h"
#include "thread/Clock.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

// Carries out orders on single steps: each do_command passes its stream to a KxDaemon handler,
// except the terminate order, which is worked through in its own do_command. A step that findStep
// returns comes with a reference, so the paths that found one end with unlockStep and then
// rel_stepRef. Flags and priority can be refused with a special answer when the store fails, while
// the other orders answer 1 once decoded with a usable identifier. Reports of unknown steps go
// through tellCMRemoved, whose table of recent reports has a lock of its own.
KxDaemon* daemon_() {
    return KxDaemon::theKxDaemon;
}

// Whether the decode failed at `item` (the failed item's name).
bool failedAt(const char* failed, const char* item) {
    // The pointer starts out null in the callers, and strcmp must not be given a null, so it is
    // tested first.
    return failed && std::strcmp(failed, item) == 0;
}

// A step without a job counts as not interactive.
bool interactive(ScheddStep* ss) {
    Job* j = ss->getStep()->job();
    return j && j->isInteractive();
}

// Who cancelled the step, for the owner's completion mail.
void recordCanceller(ScheddStep* ss, const String& user, const char* emptyLine) {
    // An interactive step gets a whole sentence with the time, even when the user name is empty.
    // Any other step gets just the bare name, and an empty name leaves messageText alone and is
    // only logged.
    if (interactive(ss)) {
        char when[64];
        time_t now = time(nullptr);
        // ctime_r needs room for 26 bytes and returns null on failure; the empty string then keeps
        // the %s below valid.
        if (!ctime_r(&now, when)) when[0] = '\0';
        String text;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s", user.c_str(), when);
        ss->messageText += text;
    } else if (user.length()) {
        ss->messageText += user;
    } else {
        dprintfx(D_SCHEDD, emptyLine, ss->getStepId().c_str());
    }
}

}  // namespace

// Reports a step as removed at most once per kRemovedRetellNs, as long as the table has not been
// emptied for size in between. The decision is made under removedToldLock, and the queueing
// happens after that lock is released.
void KxDaemon::tellCMRemoved(const String& stepId) {
    String id = stepId;
    {
        const int64_t now = Clock::now_ns();
        std::lock_guard<std::mutex> g(removedToldLock);
        // Drops entries whose age has reached kRemovedRetellNs, so that whatever is left
        // afterwards is recent enough to suppress a report. erase returns the next iterator, which
        // keeps the loop valid.
        for (auto it = removedTold.begin(); it != removedTold.end();)
            it = now - it->second >= kRemovedRetellNs ? removedTold.erase(it) : std::next(it);
        // If the table is still full after the sweep, it is emptied to bound its size. The price
        // is that a step reported lately may be reported once more.
        if (removedTold.size() >= kMaxRemovedTold) removedTold.clear();
        // emplace leaves an existing entry and its time untouched, so repeated orders do not
        // prolong the silence: it runs from the first report, not from the latest order.
        auto [it, fresh] = removedTold.emplace(id.c_str(), now);
        if (!fresh) {
            // Told already and resent until answered: an order that names
            // the step again is not answered with another report.
            dprintfx(D_SCHEDD, "Step %s was reported removed to the central manager lately; not again.\n", id.c_str());
            return;
        }
    }
    if (!queueNegotiator(new JobStatusOutboundTransaction(wq::TC_JobRemoved, id)))
        dprintfx(D_ALWAYS, "Cannot queue the removal of step %s to the central manager.\n", id.c_str());
}

// ---- flags (4) and priority (5) ---------------------------------------------------------

void KxDaemon::jobFlagsCommand(WqStream& s) {
    // The same name is given to findStep, lockStep, unlockStep and rel_stepRef, so that the calls
    // belonging together carry one label.
    static const char kWho[] = "void KxDaemon::jobFlagsCommand(WqStream&)";
    wq::JobFlagsBody order;
    const char* failed = nullptr;
    if (!wq::decode_body(s, order, &failed)) {
        if (failedAt(failed, "step"))
            dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        else
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", order.step.c_str());
        // An order that does not decode gets no acknowledgement here, whereas remove, not-run and
        // terminate answer -1.
        return;
    }
    const String& id = order.step;
    const int flags = order.flags;
    dprintfx(D_SCHEDD, "JOB_FLAGS: Step %s new flags %d.\n", id.c_str(), flags);
    ScheddStep* ss = findStep(id, kWho);
    // Flags this daemon could not store are not taken: the answer says so
    // (and why), and the central manager's command refuses the change
    // rather than have it lost when this daemon starts again.
    int answer = 1;
    if (!ss) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.c_str());
        // The acknowledgement stays 1 for an unknown step; that the step is gone travels as a
        // separate report.
        tellCMRemoved(id);
    } else {
        ss->lockStep(kWho);
        Step* st = ss->getStep();
        // Must be read before requeueStepFlags overwrites the flags: this is the only copy from
        // which a failed store can be undone.
        const unsigned old = st->flags();
        int state = st->state();
        if (state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            // A finished or finishing step keeps its flags. The central manager is told REMOVED
            // even when the state here is COMPLETED or REMOVE_PENDING, and the order is still
            // answered with 1.
            tellCM(ss, Step::REMOVED);
        } else {
            // The change is made in memory first because storeStep is handed the step itself, not
            // the new value. If the store fails, the old flags are put back under the same lock,
            // so nobody who takes the lock sees flags that were refused.
            requeueStepFlags(ss, flags);
            if (storeStep(ss, kWho) < 0) {
                // Saved at once, since the logging and the undo that follow may change errno
                // before it is examined again.
                int err = errno;
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id.c_str(), err,
                         strerror(err));
                requeueStepFlags(ss, static_cast<int>(old));
                answer = spoolOutOfSpace(err) ? wq::AckBody::kAckSpoolFull : wq::JobFlagsBody::kNotStored;
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s keeps flags %d; the new flags are refused%s.\n", id.c_str(),
                         static_cast<int>(old),
                         answer == wq::AckBody::kAckSpoolFull ? ": the spool is out of space" : "");
            }
        }
        // The lock is given up before the reference, because unlocking still needs the step to
        // exist.
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
    // Sent after the unlock, so a slow connection does not hold up others who want the step.
    // `answer` is decided by then, which is why it is declared outside the branches.
    if (!send_ack(s, answer)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.c_str());
}

// Follows the same course as jobFlagsCommand, with its own refusal code, but writes the priority
// straight into the step's variables instead of going through a requeue method.
void KxDaemon::jobPrioCommand(WqStream& s) {
    static const char kWho[] = "void KxDaemon::jobPrioCommand(WqStream&)";
    wq::JobPrioBody order;
    const char* failed = nullptr;
    if (!wq::decode_body(s, order, &failed)) {
        if (failedAt(failed, "step"))
            dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        else
            dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", order.step.c_str());
        return;
    }
    const String& id = order.step;
    const int prio = order.priority;
    dprintfx(D_SCHEDD, "PRIO: Step %s new priority %d.\n", id.c_str(), prio);
    ScheddStep* ss = findStep(id, kWho);
    // As for the flags: a priority this daemon could not store is refused.
    int answer = 1;
    if (!ss) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        tellCMRemoved(id);
    } else {
        ss->lockStep(kWho);
        Step* st = ss->getStep();
        int state = st->state();
        if (state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            tellCM(ss, Step::REMOVED);
        } else {
            const int old = st->stepVars().userPriority;
            st->stepVars().userPriority = prio;
            // With a priority of 50 and an order for 80, the step holds 80 while it is being
            // stored; if that fails it returns to 50 and the answer is a refusal instead of 1.
            if (storeStep(ss, kWho) < 0) {
                int err = errno;
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", id.c_str(), prio,
                         err, strerror(err));
                st->stepVars().userPriority = old;
                answer = spoolOutOfSpace(err) ? wq::AckBody::kAckSpoolFull : wq::JobPrioBody::kNotStored;
                dprintfx(D_ALWAYS, "PRIO: Step %s keeps priority %d; the new priority is refused%s.\n", id.c_str(), old,
                         answer == wq::AckBody::kAckSpoolFull ? ": the spool is out of space" : "");
            }
        }
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
    if (!send_ack(s, answer)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.c_str());
}

// ---- remove (6) and not run (65) ----------------------------------------------------------

void KxDaemon::jobRemoveCommand(WqStream& s) {
    static const char kWho[] = "void KxDaemon::jobRemoveCommand(WqStream&)";
    wq::JobRemoveBody order;
    const char* failed = nullptr;
    if (!wq::decode_body(s, order, &failed)) {
        if (failedAt(failed, "step"))
            dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        else
            dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        send_ack(s, -1);
        return;
    }
    const String& id = order.step;
    const String& user = order.user;
    // An empty identifier decodes without error, so it needs its own test. Without it the order
    // would go on to the lookup and could be answered with 1 as a step already removed.
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        send_ack(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
    ScheddStep* ss = findStep(id, kWho);
    if (!ss) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
        // What the order asks for already holds when the step is gone, so the answer is 1 and not
        // an error. The report follows because it is separate from this exchange.
        send_ack(s, 1);
        tellCMRemoved(id);
        return;
    }
    ss->lockStep(kWho);
    // Recorded before the removal, so that the canceller is already in messageText while
    // doJobRemoveCommand works on the step.
    recordCanceller(ss, user, "REMOVE_STEP: No user name stored for cancelled step %s.\n");
    doJobRemoveCommand(ss);
    ss->unlockStep(kWho);
    ss->rel_stepRef(kWho);
    // Says that the order was taken; no result of doJobRemoveCommand is consulted.
    send_ack(s, 1);
}

// Ends a step that can never run, in one of two ways: an interactive step is set to NOT_RUN and
// its API is told, any other goes through completeStep. An unknown step is simply acknowledged
// with 1, without the removal report that the other orders send.
void KxDaemon::jobNotrunCommand(WqStream& s) {
    static const char kWho[] = "void KxDaemon::jobNotrunCommand(WqStream&)";
    wq::JobNotRunOrderBody order;
    const char* failed = nullptr;
    if (!wq::decode_body(s, order, &failed)) {
        if (failedAt(failed, "step"))
            dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        else
            dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        send_ack(s, -1);
        return;
    }
    const String& id = order.step;
    const String& messages = order.message;
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s\n", messages.c_str());
    dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s as not runnable.\n", id.c_str());
    ScheddStep* ss = findStep(id, kWho);
    if (ss) {
        ss->lockStep(kWho);
        Step* st = ss->getStep();
        // The code, the messages and the flag below are all set before the branch at the end, so
        // that completeStep and tellAPI find them on the step.
        st->completionCode = 1002;
        ss->messageText += messages;
        // The reason stays with the step: its listing and its history
        // record say why it never ran.
        if (!messages.empty()) {
            // Works on a copy with the trailing newlines cut one at a time: "no machine\n\n"
            // becomes "no machine". messageText above keeps the message as it was received.
            String text = messages;
            while (!text.empty() && text.c_str()[text.length() - 1] == '\n')
                text = String::format("%.*s", static_cast<int>(text.length() - 1), text.c_str());
            st->appendMessage(text);
        }
        ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
        if (interactive(ss)) {
            dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
            // Logged before setState, so that the old and current states printed are those from
            // before the change.
            dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
                     Step::stateName(st->prevState()), st->stateName(), Step::stateName(Step::NOT_RUN));
            st->setState(Step::NOT_RUN);
            st->startTime = 0;
            tellAPI(ss);
        } else {
            completeStep(ss, Step::NOT_RUN);
        }
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
    send_ack(s, 1);
}

// ---- the transaction classes ----------------------------------------------------------------

JobFlagsInboundTransaction::~JobFlagsInboundTransaction() = default;
// The status is 1 whatever the handler decides; a refusal travels in the acknowledgement instead.
// Without a daemon object nothing is read from the stream and nothing is answered. The priority,
// remove and not-run classes work the same way.
void JobFlagsInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = daemon_()) d->jobFlagsCommand(*stream());
}

JobPrioInboundTransaction::~JobPrioInboundTransaction() = default;
void JobPrioInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = daemon_()) d->jobPrioCommand(*stream());
}

JobRemoveInboundTransaction::~JobRemoveInboundTransaction() = default;
void JobRemoveInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = daemon_()) d->jobRemoveCommand(*stream());
}

JobNotrunInboundTransaction::~JobNotrunInboundTransaction() = default;
void JobNotrunInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = daemon_()) d->jobNotrunCommand(*stream());
}

JobTerminateInboundTransaction::~JobTerminateInboundTransaction() = default;
// Handles the terminate order from decoding to acknowledgement, calling the daemon for the work.
// The order of the cases matters: a purged step is ended first, then interactive steps are turned
// to removal, and only then does the switch act on the type.
void JobTerminateInboundTransaction::do_command() {
    static const char kWho[] = "virtual void JobTerminateInboundTransaction::do_command()";
    status_ = 1;
    KxDaemon* d = daemon_();
    WqStream& s = *stream();
    wq::JobTerminateBody order;
    const char* failed = nullptr;
    // Has to come before anything that uses d, and here it also comes before the order is read.
    if (!d) return;
    if (!wq::decode_body(s, order, &failed)) {
        // Built from an empty string when no item was named, so the comparisons work without a
        // null test; such a failure is logged as one of the terminate type.
        const String what(failed ? failed : "");
        if (what == "step")
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        else if (what == "user")
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        else
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        KxDaemon::send_ack(s, -1);
        return;
    }
    if (order.step.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        KxDaemon::send_ack(s, -1);
        return;
    }
    static const char* const kTypes[] = {"REMOVE", "VACATE", "VACATE_AND_USER_HOLD", "VACATE_AND_SYSTEM_HOLD",
                                         "PURGED"};
    // The range test guards the table: type 1 gives "VACATE", while -1 or 5 gives "UNKNOWN"
    // instead of reading outside it. The name serves only the log line.
    const char* typeName = order.type >= 0 && order.type < 5 ? kTypes[order.type] : "UNKNOWN";
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %s.\n", order.step.c_str(), typeName);
    ScheddStep* ss = d->findStep(order.step, kWho);
    if (!ss) {
        dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", order.step.c_str());
        dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", order.step.c_str());
        KxDaemon::send_ack(s, 1);
        d->tellCMRemoved(order.step);
        return;
    }
    ss->lockStep(kWho);
    recordCanceller(ss, order.user, "TERMINATE_STEP: No user name stored for terminated step %s.\n");
    // A copy, because the rule for interactive steps below may replace it; order.type stays as
    // received.
    int type = order.type;
    // Purged while this daemon was away: removed, whatever the step is.
    if (type == wq::kTerminatePurged) {
        d->endPurgedStep(ss);
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
        KxDaemon::send_ack(s, 1);
        return;
    }
    // An interactive step is never vacated or held by this order: type 3, for instance, becomes 0
    // and the step is removed.
    if (interactive(ss) && type != 0) {
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", order.step.c_str());
        type = 0;
    }
    Step* st = ss->getStep();
    switch (type) {
        case 0:
            d->doJobRemoveCommand(ss);
            break;
        case 1:
            d->vacateStep(ss);
            break;
        case 2:
            // The hold is added with a bitwise or, which keeps the flags already set, and it goes
            // on before vacateStep, so the step is already held when it is vacated. Type 3 does
            // the same with the system hold.
            d->requeueStepFlags(ss, static_cast<int>(st->flags() | USER_HOLD));
            d->vacateStep(ss);
            break;
        case 3:
            d->requeueStepFlags(ss, static_cast<int>(st->flags() | SYSTEM_HOLD));
            d->vacateStep(ss);
            break;
        default:
            break;
    }
    ss->unlockStep(kWho);
    ss->rel_stepRef(kWho);
    KxDaemon::send_ack(s, 1);
}
