// Control commands and orders to the local daemons. The control command
// (Control, 71) carries the control parameters (a CtlParms record: the
// operation, the class list); it acts only for an administrator, decided
// by the uid the connection authenticated, never by a name inside the
// record, and is answered with one int (0 accepted, -1 refused) before the
// action runs. Drain, resume, flush and suspend become orders (45 to 48)
// to this machine's start and schedule daemons; the class orders (85, 86)
// and the accounting event (61) carry the parameters to the start daemon.
// The file-system thresholds use the same orders and four on/off switches
// (111 logging, 112 saving logs, 113 accounting, 145 reservation
// accounting).
//
// Also here: ProtocolReset (36), from an administrator or a daemon, which
// the master forwards to its central manager, start daemon and schedule
// daemon in that order (each records the machine's protocol version);
// DisableSavelog (121), RequestSchedType (51), and the active
// schedule daemon list: the request to the central manager
// (GetActiveSchedds, 14) and the answer to GetScheddListTx (15).
#include <unistd.h>

#include <cstring>

#include "Master.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Element.h"
#include "model/ModelFields.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/CmdParms.h"
#include "records/Machine.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Drain (45), resume (46), flush (47), suspend (48): the header alone;
// resent until delivered.
class EmptyOrder : public OutboundTransAction {
public:
    // One class serves four orders: the code given here travels in the header and is all that
    // tells the daemon what to do.
    explicit EmptyOrder(int code) : OutboundTransAction(code, WQ_STREAM_SOCKET) {}
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        // Status 1 means the whole record was encoded; no answer is read, so it says nothing about
        // what the daemon did with the order. Without a stream the status is 0.
        setStatus(s && wq::encode_body(*s, body) ? 1 : 0);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s ? s->get_fd() : -1);
    }
};

// Class orders (85, 86) and the accounting event (61): the parameters.
class ParmsOrder : public OutboundTransAction {
public:
    ParmsOrder(int code, CtlParms* parms) : OutboundTransAction(code, WQ_STREAM_SOCKET), parms_(parms) {
        // The order sits in a queue and can outlive the handler that made it, which drops its own
        // reference when it ends. This reference keeps the parameters alive until the destructor
        // gives it back.
        parms_->get_ref("ParmsOrder");
    }
    ~ParmsOrder() override { parms_->rel_ref("ParmsOrder"); }
    void do_command() override {
        WqStream* s = stream();
        if (!s) {
            setStatus(0);
            return;
        }
        wq::ControlBody body(code());
        body.parms = parms_;
        setStatus(wq::encode_body(*s, body) ? 1 : 0);
    }

private:
    CtlParms* parms_;
};

// The on/off switches: an integer element, answered with one int; tried at
// most four times.
class BinaryControlCommand : public OutboundTransAction {
public:
    // Callers pass 1 for on; any other number is sent as 0.
    BinaryControlCommand(int code, int value) : OutboundTransAction(code, WQ_STREAM_SOCKET), value_(value) {}
    void do_command() override {
        WqStream* s = stream();
        const char* name = wq::trans_code_label(code());
        dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
        if (!s) {
            setStatus(0);
            return;
        }
        wq::ControlSwitchBody body(code());
        body.value = Element::allocate_int(value_ == 1 ? 1 : 0);
        // Receives the item at which encoding stopped, so that the log can tell a failure at the
        // end of the record from one in the value itself.
        const char* failed = nullptr;
        int ok = wq::encode_body(*s, body, &failed);
        // The element was allocated for this one send, so it is released whether or not the send
        // worked, and the pointer is cleared so that the body no longer refers to it.
        body.value->deallocate();
        body.value = nullptr;
        if (!ok) {
            if (failed && std::strcmp(failed, wq::kEndOfRecordItem) == 0)
                dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
            else
                dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
        }
        wq::AckBody answer(-1);
        ok = wq::decode_body(*s, answer);
        if (ok) ok = s->skiprecord();
        // The status depends on an answer and its end of record arriving, not on the number inside
        // the answer.
        setStatus(ok ? 1 : 0);
    }
    // The test uses the count before lowering it: 3, 2 and 1 give a resend and 0 gives up, so the
    // first try plus three resends make four.
    int reInit(int) override { return retries_-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    int value_;
    int retries_ = 3;
};

}  // namespace

// ---- orders -------------------------------------------------------------------

void Master::sendDrainCommand(int kind) {
    if (noDaemons()) return;
    // `kind` works like a mask: 1 is the schedule daemon, 2 the start daemon, 3 both. Operation 5
    // passes 2, so this line alone acts. Both daemons get the same code, and another kind sends
    // nothing.
    if ((kind == 2 || kind == 3) && slotPresent(STARTD)) queueLocalDaemon(STARTD, new EmptyOrder(wq::TC_DrainSchedd));
    if ((kind == 1 || kind == 3) && slotPresent(SCHEDD)) queueLocalDaemon(SCHEDD, new EmptyOrder(wq::TC_DrainSchedd));
}

void Master::sendResumeCommand(int kind) {
    // Same kinds as for the drain: operation 11 passes 3 and reaches both daemons, 12 passes 2 and
    // 13 passes 1.
    if (noDaemons()) return;
    if ((kind == 2 || kind == 3) && slotPresent(STARTD)) queueLocalDaemon(STARTD, new EmptyOrder(wq::TC_ResumeSchedd));
    if ((kind == 1 || kind == 3) && slotPresent(SCHEDD)) queueLocalDaemon(SCHEDD, new EmptyOrder(wq::TC_ResumeSchedd));
}

void Master::sendFlushCommand() {
    // Whatever the name of the code suggests, the flush goes to the start daemon alone. There is
    // no test of the no-daemons option here; an empty slot is what stops the order.
    if (slotPresent(STARTD)) queueLocalDaemon(STARTD, new EmptyOrder(wq::TC_FlushSchedd));
}

void Master::sendSuspendCommand() {
    // Like the flush, this reaches the start daemon only and does nothing when its slot is empty.
    if (slotPresent(STARTD)) queueLocalDaemon(STARTD, new EmptyOrder(wq::TC_SuspendStartd));
}

namespace {

void class_order(Master& m, int kind, CtlParms* parms, int code, const char* what) {
    // The size must be tested first, since the second test reads entry 0. Only that entry is
    // looked at: a list that starts with an empty name counts as empty even if more names follow.
    if (parms->classes.size() == 0 || parms->classes[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for %sCommand is empty, not sending %sCommand to StartD\n", what, what);
        return;
    }
    // Class orders exist for the start daemon only, so 2 is the one kind that passes; the kinds 1
    // and 3 of the plain drain are logged and dropped here.
    if (kind != 2) {
        dprintfx(D_FULLDEBUG, "Unknown destination for the %s command \n",
                 code == wq::TC_DrainClass ? "DRAINCLASS" : "RESUMECLASS");
        return;
    }
    // ParmsOrder takes its own reference while it is constructed, so the caller may release the
    // parameters as soon as this returns.
    if (m.slotPresent(Master::STARTD)) m.queueLocalDaemon(Master::STARTD, new ParmsOrder(code, parms));
}

}  // namespace

void Master::sendDrainClassCommand(int kind, CtlParms* parms) {
    class_order(*this, kind, parms, wq::TC_DrainClass, "DrainClass");
}

void Master::sendResumeClassCommand(int kind, CtlParms* parms) {
    class_order(*this, kind, parms, wq::TC_ResumeClass, "ResumeClass");
}

void Master::sendAcctEventCommand(CtlParms* parms) {
    // The record is forwarded whole and unchecked; unlike the class orders, an empty class list
    // does not stop it.
    if (slotPresent(STARTD)) queueLocalDaemon(STARTD, new ParmsOrder(wq::TC_AcctEventStartd, parms));
}

namespace {

// The schedule daemon gets every switch, the other two only when asked for: logging and log saving
// go to all three, the two accounting switches to the schedule daemon alone. Each target needs an
// object of its own, because the stream and the count of retries belong to one transaction.
void switch_orders(Master& m, int code, int on, bool toStartd, bool toCm) {
    if (toStartd && m.slotPresent(Master::STARTD))
        m.queueLocalDaemon(Master::STARTD, new BinaryControlCommand(code, on));
    if (m.slotPresent(Master::SCHEDD)) m.queueLocalDaemon(Master::SCHEDD, new BinaryControlCommand(code, on));
    // The central manager is reached through its own queue rather than by slot, but the slot is
    // still tested, so a machine whose table holds no central manager sends nothing.
    if (toCm && m.slotPresent(Master::CM)) m.queueNegotiator(new BinaryControlCommand(code, on));
}

}  // namespace

// Returns the state before the call. The daemons get the order on each call, while the master's
// own printer changes only when the state does: after logs were on, two calls with 0 return 1 and
// then 0, and queue the orders twice.
int Master::enableLogs(int on) {
    switch_orders(*this, wq::TC_ControlLogging, on, true, true);
    const int was = logs_on_.load();
    if (was && !on) {
        // This line has to be logged before the printer is turned off, or it would not appear.
        // Turning logs on goes the other way round: the printer first, then the message.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        if (Printer* p = Printer::getDefPrinter()) p->enablePrint(0);
        logs_on_.store(0);
    } else if (!was && on) {
        if (Printer* p = Printer::getDefPrinter()) p->enablePrint(on);
        logs_on_.store(1);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

void Master::enableSavelogs(int on) {
    // Any value but 0 is stored as 1. The master's own flag is set before the orders are queued,
    // so it holds the new state even when no daemon is there to be told.
    savelogs_on_.store(on ? 1 : 0);
    switch_orders(*this, wq::TC_ControlSavelog, on, true, true);
    dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
}

void Master::enableAccounting(int on) {
    // Only the job bit changes. With reservations already on, 0x8 becomes 0x9, and turning jobs
    // off brings it back to 0x8. The atomic operations keep a simultaneous change of the other bit
    // from being lost.
    if (on)
        acct_flags_.fetch_or(kJobAccounting);
    else
        acct_flags_.fetch_and(~kJobAccounting);
    switch_orders(*this, wq::TC_ControlAccounting, on, false, false);
}

void Master::enableReservationAccounting(int on) {
    // The counterpart for the reservation bit: turning it off takes 0x9 to 0x1 and leaves job
    // accounting on.
    if (on)
        acct_flags_.fetch_or(kReservationAccounting);
    else
        acct_flags_.fetch_and(~kReservationAccounting);
    switch_orders(*this, wq::TC_ControlReservationAccounting, on, false, false);
}

// ---- the protocol reset ---------------------------------------------------------------

void Master::reset_protocol(const String& machine, int version) {
    // Central manager, start daemon, schedule daemon: the order the resets
    // are queued in.
    static constexpr struct {
        int slot;
        const char* name;
    } kTargets[] = {{CM, "central manager"}, {STARTD, "start daemon"}, {SCHEDD, "schedule daemon"}};
    for (const auto& t : kTargets) {
        // A machine without one of the daemons is normal, so its slot is passed over and the rest
        // still get the reset. The order is that of queueing only; nothing here waits for one
        // daemon before turning to the next.
        if (!slotPresent(t.slot)) continue;
        dprintfx(D_ALWAYS, "Forwarding the protocol reset of machine %s to version %d to the %s.\n", machine.c_str(),
                 version, t.name);
        queueLocalDaemon(t.slot, new OutProtocolResetCommand(machine, version));
    }
}

// ---- the active schedule daemons ---------------------------------------------------

void Master::setActiveSchedds(std::vector<WqMachine*>& machines) {
    std::unique_lock<RankedSharedMutex> g(schedd_list_mutex_);
    // The swap keeps the exclusive lock short: the old list leaves in the caller's vector and is
    // destroyed there, after the lock is gone. The rotation position is left alone, so it may lie
    // past the end of a shorter list.
    active_schedds_.swap(machines);
}

std::vector<String> Master::getActiveSchedds() {
    std::shared_lock<RankedSharedMutex> g(schedd_list_mutex_);
    std::vector<String> out;
    // Names are copied while the lock is held, so the caller never works on the shared list
    // itself.
    for (WqMachine* m : active_schedds_) out.push_back(m->name());
    return out;
}

std::vector<String> Master::getActivePublicSchedds() {
    std::shared_lock<RankedSharedMutex> g(schedd_list_mutex_);
    // The list is only read, so a shared lock is enough for it, but rotation_ is written, and
    // callers sharing the list lock would otherwise race on it. The list lock is taken first, then
    // this one.
    std::lock_guard<RankedMutex> r(rotation_mutex_);
    std::vector<String> out;
    const int n = static_cast<int>(active_schedds_.size());
    if (n == 0) {
        // Forgetting the position makes the next list that is not empty start at its first
        // machine.
        rotation_ = -1;
        return out;
    }
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    // Without a configuration no machine counts as public and the result is empty. One snapshot
    // serves both passes below, so a reread in between cannot make them disagree.
    auto is_public = [&](int i) {
        return snap && snap->machineSettings(active_schedds_[i]->name().c_str()).getBool(wq::setting::SCHEDD_HOST);
    };
    // Each call starts one past the machine that led the last answer. With A, B, C where A and C
    // are public and rotation_ 0, the search starts at B, stops at C (2) and the answer is C, A;
    // the next call wraps to 0 and gives A, C.
    int start = rotation_ + 1;
    // Covers both the wrap after the last machine and a list that became shorter since the last
    // call.
    if (start >= n) start = 0;
    rotation_ = -1;
    for (int k = 0; k < n; ++k) {
        int i = (start + k) % n;
        if (is_public(i)) {
            rotation_ = i;
            break;
        }
    }
    // No public machine was found: rotation_ stays -1, so the next call searches from the first
    // machine again.
    if (rotation_ < 0) return out;
    // One full circle from the chosen machine, so each public machine in the list is visited once
    // and the chosen one comes first.
    for (int k = 0; k < n; ++k) {
        int i = (rotation_ + k) % n;
        if (is_public(i)) out.push_back(active_schedds_[i]->name());
    }
    return out;
}

namespace {

// GetActiveSchedds (14) to the central manager: string elements, one
// machine each, ended by an integer element.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(wq::TC_GetActiveScheddsCmd, WQ_STREAM_SOCKET) {}
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        if (!s || !wq::encode_body(*s, body)) {
            dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
            setStatus(0);
            return;
        }
        dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
        s->decode();
        // A central manager that does not answer must not hold the queue
        // to it: the next tick asks again.
        FileDesc* fd = s->fileDesc();
        if (fd) fd->set_deadline(kAnswerTimeoutMs);
        read(*s);
        // read returns here on failure as well as on success, so the deadline is lifted either
        // way.
        if (fd) fd->clear_deadline();
    }
    // Nothing is resent: the timer queues a new request at its next tick.
    int reInit(int) override { return REINIT_GIVE_UP; }

private:
    static constexpr int kAnswerTimeoutMs = 30 * 1000;
    // The names up to the integer element that ends them.
    void read(WqStream& st) {
        WqStream* s = &st;
        std::vector<WqMachine*> found;
        // At most one element per configured machine and the end.
        for (int n = 0; n < 100000; ++n) {
            // Starting from null lets the failure branch tell whether a half-decoded element is
            // left to release.
            Element* e = nullptr;
            if (!Element::route_decode(*s, e) || !e) {
                dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
                if (e) e->deallocate();
                // Names received so far are dropped with the local vector, so a broken answer
                // leaves the earlier list in place instead of a partial one.
                setStatus(0);
                return;
            }
            // The type and the text are taken out before the element is released, and the end is
            // tested only after that, so the closing integer element is released too.
            const int type = e->type();
            String name;
            if (type == WQ_TYPE_STRING) e->to_string(name);
            e->deallocate();
            if (type == WQ_TYPE_INTEGER) break;
            // A name that matches no known machine is left out of the list.
            if (WqMachine* m = Machine::find_machine(name.c_str())) found.push_back(m);
        }
        s->skiprecord();
        // An answer without a single known machine does not replace the list; the last one stays
        // in use.
        if (!found.empty() && Master::theMaster) {
            dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", static_cast<int>(found.size()));
            Master::theMaster->setActiveSchedds(found);
        }
    }
};

}  // namespace

void ScheddHostTimer::IntervalAction() {
    master_.queueNegotiator(new GetActiveScheddsOutboundTransaction);
    int p = interval();
    // The interval is in milliseconds. From 60000 it goes to 120000, 240000 and 480000, then
    // 960000 is cut to 600000, where the test fails and the period stays. An interval of 0 or less
    // is not changed.
    if (p > 0 && p <= 599999) update_interval(p * 2 > 600000 ? 600000 : p * 2);
}

// ---- inbound ------------------------------------------------------------------------

namespace master {

namespace {

// For log lines only; permission is never decided by this name. A uid without an account comes out
// as "uid 1001".
String uid_name(uid_t uid) {
    UserIdentity u;
    if (UserDb::current().userByUid(uid, u) == 0) return u.name;
    return String::format("uid %ld", static_cast<long>(uid));
}

// Whether the connection's authenticated uid is one of the configured
// administrators (WAVEQ_ADMIN); a name inside a record never counts.
bool sender_is_admin(Master& m, InboundTransAction& t) {
    std::shared_ptr<const ConfigSnapshot> snap = m.theConfig();
    // The list is built again for each command, so a changed administrator list counts without a
    // restart of the master.
    Vector<String> admins;
    if (snap)
        for (const String& a : snap->cluster().getList(wq::setting::WAVEQ_ADMIN)) admins.insert(a);
    return t.admin_match(&admins);
}

struct ControlName {
    int code;
    const char* name;
};
// These names serve the log only. What an operation does is decided by the switch in
// ControlCommand, so a new operation needs an entry in both places. The numbers have a gap at 9,
// hence a search instead of an index.
constexpr ControlName kControls[] = {
    {1, "SHUTDOWN"},      {2, "RECYCLE"},       {3, "RECONFIG"},     {4, "DRAIN"},    {5, "DRAINSTARTD"},
    {6, "DRAINSCHEDD"},   {7, "DRAINCLASS"},    {8, "FLUSH"},        {10, "SUSPEND"}, {11, "RESUME"},
    {12, "RESUMESTARTD"}, {13, "RESUMESCHEDD"}, {14, "RESUMECLASS"}, {15, "CAPTURE"},
};

const char* control_name(int code) {
    for (const ControlName& c : kControls)
        if (c.code == code) return c.name;
    return nullptr;
}

}  // namespace

class ControlCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        WqStream* s = stream();
        wq::ControlBody body;
        // A decoded body may hold no parameters or a record of another type; the cast yields null
        // for both. This path sends no answer and only releases what was decoded.
        if (!wq::decode_body(*s, body) || !dynamic_cast<CtlParms*>(body.parms)) {
            dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
            wq::free_body(body);
            status_ = 0;
            return;
        }
        // The parameters are ours from here; the orders that carry them
        // take references of their own.
        auto* parms = static_cast<CtlParms*>(body.parms);
        // Our reference is taken before the body lets go of the pointer. From here each way out
        // must release it, the refusal as well as the end of the switch.
        parms->get_ref("ControlCommand");
        body.parms = nullptr;
        dprintfx(D_FULLDEBUG, "Received Control command \n");
        const PeerIdentity* id = s->peer_identity();
        const bool ok = sender_is_admin(m, *this);
        const String who = id && id->authenticated ? uid_name(id->uid) : String("(unauthenticated)");
        if (!ok)
            dprintfx(D_ALWAYS,
                     "Only the Waveqor administrator is permitted to issue control commands (%s, uid %ld, refused).\n",
                     who.c_str(), id ? static_cast<long>(id->uid) : -1L);
        // The answer reports permission, not success: it goes out before the operation is looked
        // at, so an unknown operation from an administrator also gets 0. Sending it first matters
        // for shutdown and restart, which end the process that would have to answer.
        wq::AckBody ack(ok ? 0 : -1);
        // A failed answer is kept in the status but does not stop the action that follows.
        status_ = wq::encode_body(*s, ack);
        if (!ok) {
            parms->rel_ref("ControlCommand");
            return;
        }
        const int op = parms->operation;
        const char* name = control_name(op);
        // Used in the log line only; 0 stands for a request that carried no numbers.
        const int pid = parms->numbers.size() == 0 ? 0 : parms->numbers[0];
        const char* host = machine() && !wq_validation_failed(machine()) ? machine()->name().c_str() : "";
        if (name)
            dprintfx(D_ALWAYS, "Got %s command from \"%s\" with pid = %d on machine \"%s\"\n", name, who.c_str(), pid,
                     host);
        else
            dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with pid = %d on machine \"%s\"\n", who.c_str(), pid,
                     host);
        // Operations 4 to 6 and 11 to 13 differ only in the kind they pass: 3 for both daemons, 2
        // for the start daemon, 1 for the schedule daemon.
        switch (op) {
            case 1:
                m.shutdownCmd();
                break;
            case 2:
                m.restart_master();
                break;
            case 3:
                m.reconfigCmd();
                break;
            case 4:
                m.sendDrainCommand(3);
                break;
            case 5:
                m.sendDrainCommand(2);
                break;
            case 6:
                m.sendDrainCommand(1);
                break;
            case 7:
                m.sendDrainClassCommand(2, parms);
                break;
            case 8:
                m.sendFlushCommand();
                break;
            case 10:
                m.sendSuspendCommand();
                break;
            case 11:
                m.sendResumeCommand(3);
                break;
            case 12:
                m.sendResumeCommand(2);
                break;
            case 13:
                m.sendResumeCommand(1);
                break;
            case 14:
                m.sendResumeClassCommand(2, parms);
                break;
            case 15:
                m.sendAcctEventCommand(parms);
                break;
            default:
                break;
        }
        // Released only after the switch, since the class and accounting cases still use the
        // parameters; orders queued there hold references of their own.
        parms->rel_ref("ControlCommand");
    }
};

class DisableSavelogCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        stream()->skiprecord();
        status_ = 1;
        // Several daemons may report the same trouble at about the same time. The exchange reads
        // and clears the switch in one step, so just one of them sees 1 and goes on to log and
        // mail.
        if (m.saveLogSwitch.exchange(0) != 1) return;
        const char* sig = "virtual void DisableSavelogCommandIn::do_command()";
        dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", sig);
        dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", sig);
        m.mail_to_admin("Waveqor Problem",
                        String::format("%s: 7831-434 There is an error attempting to write to the SAVELOG directory. "
                                       "Saving log files is disabled.",
                                       m.programName().c_str()),
                        0);
    }
};

class RequestSchedTypeInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        WqStream* s = stream();
        // The request carries nothing that is used; its record is finished before the stream is
        // turned round for the answer.
        s->skiprecord();
        s->encode();
        std::shared_ptr<const ConfigSnapshot> snap = m.theConfig();
        const wq::SchedulerKind kind =
            snap ? wq::configured_scheduler_kind(snap->cluster()) : wq::SchedulerKind::HoldAndDefer;
        int t = static_cast<int>(kind);
        const int preempt = 0;
        // Peers at version 89 or lower are told 101 in place of the Backfill value; newer peers,
        // and the other scheduler kinds, get the configured value unchanged.
        if (remoteVersion() <= 89 && kind == wq::SchedulerKind::Backfill && preempt != 1) t = 101;
        wq::SchedulerTypeAnswer answer;
        answer.scheduler_type = t;
        answer.preempt_support = preempt;
        const int ok = wq::encode_body(*s, answer);
        if (!ok)
            dprintfx(D_ALWAYS, "%s: Unable to send data.\n",
                     "virtual void RequestSchedTypeInboundTransaction::do_command()");
        status_ = ok;
    }
};

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        s->skiprecord();
        // Asking also moves the rotation on, so with several public machines successive requests
        // get lists that start with different ones, which spreads the load among clients that take
        // the first.
        std::vector<String> names = Master::theMaster->getActivePublicSchedds();
        Vector<String> v;
        for (const String& n : names) v.insert(n);
        wq::ScheddListAnswer answer;
        answer.schedds = Element::allocate_array(v);
        status_ = wq::encode_body(*s, answer);
        answer.schedds->deallocate();
    }
};

// ProtocolReset (36): from an administrator or a daemon of a configured
// machine; forwarded to this machine's daemons, answered 1, or -1 refused.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    using InProtocolResetCommand::InProtocolResetCommand;

protected:
    int act() override {
        Master& m = *Master::theMaster;
        const PeerIdentity* id = stream()->peer_identity();
        const String who = id && id->authenticated ? uid_name(id->uid) : String("(unauthenticated)");
        const char* host = machine() ? machine()->name().c_str() : "";
        // Either proof is enough: the authenticated administrator, or a peer that daemonPeer
        // accepts for the machine it came from. The name of the machine to be reset plays no part
        // in the decision.
        if (!sender_is_admin(m, *this) && !m.daemonPeer(id, machine())) {
            dprintfx(D_ALWAYS,
                     "ProtocolReset: Only an administrator or a daemon may reset the protocol version of machine %s "
                     "(%s, uid %ld, on machine \"%s\", refused).\n",
                     machine_.c_str(), who.c_str(), id ? static_cast<long>(id->uid) : -1L, host);
            return wq::kResetRefused;
        }
        dprintfx(D_ALWAYS, "Got ProtocolReset of machine %s to version %d from \"%s\" on machine \"%s\"\n",
                 machine_.c_str(), version_, who.c_str(), host);
        m.reset_protocol(machine_, version_);
        // Done means that the resets were queued, not that the daemons have recorded the new
        // version.
        return wq::kResetDone;
    }
};

// This function and the ones after it hand out plain function pointers, so that commands can be
// registered without the class definitions, which stay in this source.
CommandRun protocol_reset_handler() {
    return &CommandDriver<MasterProtocolResetCommand>::run;
}

CommandRun control_handler() {
    return &CommandDriver<ControlCommand>::run;
}
CommandRun disable_savelog_handler() {
    return &CommandDriver<DisableSavelogCommandIn>::run;
}
CommandRun sched_type_handler() {
    return &CommandDriver<RequestSchedTypeInboundTransaction>::run;
}
CommandRun schedd_list_handler() {
    return &CommandDriver<GetScheddListInboundTransaction>::run;
}

}  // namespace master
