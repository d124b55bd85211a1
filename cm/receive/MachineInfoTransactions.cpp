// What the start and schedule daemons tell the central manager about their
// machine: their machine records (StartdInfo 20, ScheddInfo 19 and 23, the
// start daemon's SendAllAdapters 120), a schedule daemon's reset (22) and
// the ends of both daemons (ScheddShutdown 24, StartdShutdown 27). Every
// one sets the machine's heard-from bit first.
//
// A machine record is taken only from that machine itself: the framework
// has already matched the connection to the authenticated, configured
// machine at the sender's address, and the record must name that machine.
// The record is decoded into a scratch record first, so that one naming
// another machine changes nothing before it is refused.
//
// StartdInfo, ScheddInfo and SendAllAdapters are not decoded on the
// listener thread: the handler reads the record's bytes and queues them,
// with the machine, on the machine's own local queue, whose thread decodes
// them under the machine lock, one record at a time per machine and in
// arrival order, and acts on them (cmMachine::startdInfo and scheddInfo).
// Only SendAllAdapters is answered (past version 90).
//
// The listener handlers and the start daemon's queued records give the run
// control up, the schedule daemon's queued record takes it (the default).
// The control is off in this daemon (thread/Thread.h), so neither choice
// orders them against other threads: the machine lock does.
#include "receive/MachineInfoTransactions.h"

#include <memory>
#include <vector>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

void traced_machine_lock(cmMachine& m, const char* fn) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for wqmachine for machine %s in %s\n", m.name().c_str(), fn);
    m.machine_lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for wqmachine for machine %s in %s\n", m.name().c_str(), fn);
}

void traced_machine_unlock(cmMachine& m, const char* fn) {
    m.machine_lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for wqmachine for machine %s in %s\n\n", m.name().c_str(), fn);
}

void update_queues_write(const char* fn) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    cmModel::current().update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void update_queues_release(const char* fn) {
    cmModel::current().update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

// Gives up a record decoded into `e` (and what it holds).
void free_record(Element*& e) {
    wq::discard_element(e);
}

// Base of every handler here: never filtered, and the sender is marked as
// heard from before its handler runs.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return 0; }
    void log_trans_start() override {
        InboundTransAction::log_trans_start();
        if (cmMachine* m = sender()) {
            m->lock(__PRETTY_FUNCTION__);
            m->set(MACH_HEARD_FROM);
            m->unlock(__PRETTY_FUNCTION__);
        }
    }

protected:
    cmMachine* sender() const { return dynamic_cast<cmMachine*>(machine()); }
    const char* sender_name() const { return machine() ? machine()->name().c_str() : "(unknown)"; }
    // Null (logged) when the connection has no machine of the central
    // manager's own behind it.
    cmMachine* checked_sender(const char* function) {
        cmMachine* m = sender();
        if (!m) dprintfx(D_ALWAYS, "%s: Transaction from an unknown machine dropped.\n", function);
        return m;
    }
};

// Reads a record's block; the caller frees it.
template <class Body>
bool read_record(WqStream* s, Body& body, const char* failure, const char* who) {
    const char* failed = nullptr;
    if (s && wq::decode_body(*s, body, &failed)) return true;
    dprintfx(D_ALWAYS, failure, who);
    return false;
}

// A record waiting on its machine's local queue: the bytes belong to it.
class MachineRecordLocalTransaction : public OutboundTransAction {
public:
    using Decode = int (*)(cmMachine&, const datum&);
    MachineRecordLocalTransaction(int code, cmMachine* m, const datum& record, Decode decode, bool own_control)
        : OutboundTransAction(code, WQ_STREAM_SOCKET),
          machine_(m),
          bytes_(record.bytes, record.bytes + record.size),
          decode_(decode),
          own_control_(own_control) {}
    void set_thread_control() override {
        if (own_control_)
            Thread::loseControl();
        else
            OutboundTransAction::set_thread_control();
    }
    void do_command() override {
        datum d;
        d.size = static_cast<unsigned>(bytes_.size());
        d.bytes = bytes_.data();
        status_ = decode_(*machine_, d);
        std::vector<char>().swap(bytes_);
    }

private:
    cmMachine* machine_;
    std::vector<char> bytes_;
    Decode decode_;
    bool own_control_;
};

// Reads the record's bytes and queues them for the machine's local queue.
template <class Body>
void queue_record(InboundTransAction& t, cmMachine* m, const char* failure, int code,
                  MachineRecordLocalTransaction::Decode decode, bool own_control) {
    Body body;
    wq::BodyFree release(body);
    if (!read_record(t.stream(), body, failure, m->name().c_str())) return;
    auto* local = new MachineRecordLocalTransaction(code, m, body.record, decode, own_control);
    if (!m->local_queue()->enQueue(local, m))
        dprintfx(D_ALWAYS, "The machine record of %s cannot be queued; it is dropped.\n", m->name().c_str());
    t.setStatus(1);
}

class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        cmMachine* m = checked_sender(__PRETTY_FUNCTION__);
        if (!m) return;
        queue_record<wq::ScheddInfoBody>(*this, m, "Cannot receive context buffer from schedd at %s\n",
                                         wq::TC_ScheddInfo, wq::cm_schedd_info, false);
    }
};

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        cmMachine* m = checked_sender(__PRETTY_FUNCTION__);
        if (!m) return;
        queue_record<wq::StartdInfoBody>(*this, m, "Cannot receive context buffer from startd at %s\n",
                                         wq::TC_StartdInfo, wq::cm_startd_info, true);
    }
};

// ScheddInfo decoded at once (23): the machine record comes straight on
// the connection. It is read into a scratch record and handed on as the
// block code 19 carries, so that the same sender check applies.
class ScheddInfoCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override {
        cmMachine* m = checked_sender(__PRETTY_FUNCTION__);
        WqStream* s = stream();
        if (!m || !s) return;
        // The layout is ScheddInfoRecordBody's; it is read into a plain
        // scratch WqMachine (this daemon's own allocator makes its machine
        // kind), so that nothing of this daemon's own changes before the
        // sender check.
        s->decode();
        Element* e = new WqMachine;
        wq::ScheddInfoBody block;
        const bool read = Element::route_decode(*s, e) && block.set_machine(static_cast<WqMachine*>(e), routeFlag());
        free_record(e);
        if (read)
            status_ = wq::cm_schedd_info(*m, block.record);
        else
            dprintfx(D_ALWAYS, "Cannot receive the machine record from schedd at %s\n", sender_name());
        block.release();
    }
};

// SendAllAdapters (120): the start daemon's machine record with its
// adapters at start-up; a daemon newer than version 90 is answered with
// the cluster's scheduler type and preempt support type, which it checks
// against its own configuration.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    static constexpr int kNoReplyVersion = 90;
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        const char* fn = "SendAllAdaptersInboundTransaction::do_command";
        cmMachine* m = checked_sender(fn);
        if (!m) return;
        status_ = 0;
        queue_record<wq::SendAllAdaptersBody>(
            *this, m, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
            wq::TC_SendAllAdapters, adapter_record, true);
        if (!status_) return;
        if (remoteVersion() <= kNoReplyVersion) return;
        WqStream* s = stream();
        if (!s) return;
        wq::SchedulerTypeAnswer answer;
        answer.scheduler_type = scheduler_type();
        answer.preempt_support = preempt_support_type();
        const char* failed = nullptr;
        status_ = wq::encode_body(*s, answer, &failed);
        if (!status_) dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", fn, failed ? failed : "");
    }

private:
    // On the machine's local queue, under "serverpath" (shared) and the
    // machine lock.
    static int adapter_record(cmMachine& m, const datum& record) {
        const char* fn = "SendAllAdaptersInboundTransaction::do_command";
        dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", m.name().c_str());
        cm* daemon = cm::thecm;
        if (daemon) TracedLock::read(daemon->serverpath_lock, fn, "serverpath");
        traced_machine_lock(m, fn);
        const int ok = wq::cm_machine_record(m, record, wq::MachineReporter::StartDaemon);
        if (!ok) dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", fn, m.name().c_str());
        traced_machine_unlock(m, fn);
        if (daemon) TracedLock::release(daemon->serverpath_lock, fn, "serverpath");
        return ok;
    }
    static int scheduler_type() { return cm::thecm ? cm::thecm->settings().scheduler_type : -1; }
    static int preempt_support_type() {
        RecordRef<WqCluster> c = WqConfigRecords::cluster();
        return c ? c->preempt_support_type() : 0;
    }
};

class ScheddShutdownCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override {
        const char* fn = "ScheddShutdownCommand::do_command";
        cmMachine* m = checked_sender(fn);
        if (!m) return;
        dprintfx(D_ALWAYS, "SCHEDD shutdown for \"%s\"\n", m->name().c_str());
        if (WqStream* s = stream()) s->skiprecord();
        wq::cm_schedd_shutdown(*m);
        status_ = 1;
    }
};

class StartdShutdownCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override {
        const char* fn = "StartdShutdownCommand::do_command";
        cmMachine* m = checked_sender(fn);
        if (!m) return;
        dprintfx(D_ALWAYS, "STARTD shutdown for \"%s\"\n", m->name().c_str());
        if (WqStream* s = stream()) s->skiprecord();
        wq::cm_startd_shutdown(*m);
        status_ = 1;
    }
};

class ScheddResetCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override {
        const char* fn = "ScheddResetCommand::do_command";
        cmMachine* m = checked_sender(fn);
        if (!m) return;
        dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", m->name().c_str());
        if (WqStream* s = stream()) s->skiprecord();
        status_ = wq::cm_schedd_reset(*m);
    }
};

}  // namespace

namespace wq {

int cm_machine_record(cmMachine& m, const datum& record, MachineReporter who) {
    const char* fn = "cm_machine_record";
    const char* daemon = who == MachineReporter::StartDaemon ? "start daemon's" : "schedule daemon's";
    // A fenced schedule daemon's record is read (and checked) and dropped.
    // The report is read into a scratch record: its name says whose record
    // it is, and only the fields the sending daemon owns are taken from it.
    // What steps hold of the machine (its step list, its consumable
    // resources, the windows on its adapters) is this daemon's own count.
    WqStream in(record);
    Element* into = new WqMachine;
    const int ok = Element::route_decode(in, into);
    auto* scratch = dynamic_cast<WqMachine*>(into);
    if (!ok || !scratch) {
        free_record(into);
        dprintfx(D_ALWAYS, "%s: The %s machine record from %s cannot be decoded; it is dropped.\n", fn, daemon,
                 m.name().c_str());
        return 0;
    }
    const String named = scratch->name();
    if (named.empty() || stricmp(named.c_str(), m.name().c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: A %s machine record for machine \"%s\" sent by machine %s (%s) is refused.\n", fn,
                 daemon, named.c_str(), m.name().c_str(), m.address().c_str());
        free_record(into);
        return 0;
    }
    if (who == MachineReporter::FencedScheduleDaemon) {
        free_record(into);
        return 1;
    }
    if (who == MachineReporter::ScheduleDaemon) {
        m.take_schedd_figures(*scratch);
        free_record(into);
        return 1;
    }
    // The adapters are the start daemon's word; the windows steps hold on
    // them stay with their names.
    for (int i = 0; i < m.adapters().size(); ++i) {
        WqAdapter* a = m.adapters()[i];
        if (!a || a->windowsHeld() == 0) continue;
        if (WqAdapter* now = scratch->get_adapter(a->adapterName())) {
            now->takeHoldings(*a);
        } else {
            dprintfx(D_ALWAYS, "%s: Adapter %s of machine %s is no longer reported; the windows steps held there go.\n",
                     fn, a->adapterName().c_str(), m.name().c_str());
        }
    }
    m.take_startd_report(*scratch);
    free_record(into);
    return 1;
}

int cm_schedd_info(cmMachine& m, const datum& record) {
    return m.scheddInfo(record);
}

int cm_startd_info(cmMachine& m, const datum& record) {
    return m.startdInfo(record);
}

void cm_schedd_shutdown(cmMachine& m) {
    const char* fn = "ScheddShutdownCommand::do_command";
    update_queues_write(fn);
    traced_machine_lock(m, fn);
    m.last_contact = Clock::now();
    m.set_connected(0);
    if (m.has(MACH_SCHEDD_UP)) m.schedd_down();
    update_queues_release(fn);
    traced_machine_unlock(m, fn);
}

void cm_startd_shutdown(cmMachine& m) {
    const char* fn = "StartdShutdownCommand::do_command";
    traced_machine_lock(m, fn);
    m.last_contact = Clock::now();
    m.set_startd_running(0);
    m.clear(MACH_STARTD_UP);
    m.set_startd_state("Down");
    cmModel::current().update_serverpath(&m);
    traced_machine_unlock(m, fn);
}

int cm_schedd_reset(cmMachine& m) {
    const char* fn = "ScheddResetCommand::do_command";
    if (m.fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m.name().c_str());
        return 0;
    }
    update_queues_write(fn);
    traced_machine_lock(m, fn);
    m.last_contact = Clock::now();
    m.schedd_state = 0;
    m.set_connected(1);
    m.schedd_reset();
    update_queues_release(fn);
    traced_machine_unlock(m, fn);
    return 1;
}

CommandRun machine_info_handler(int code) {
    switch (code) {
        case TC_ScheddInfo:
            return &CommandDriver<ScheddInfoInboundTransaction>::run;
        case TC_StartdInfo:
            return &CommandDriver<StartdInfoInboundTransaction>::run;
        case TC_ScheddInfoCmd:
            return &CommandDriver<ScheddInfoCommand>::run;
        case TC_SendAllAdapters:
            return &CommandDriver<SendAllAdaptersInboundTransaction>::run;
        case TC_ScheddReset:
            return &CommandDriver<ScheddResetCommand>::run;
        case TC_ScheddShutdown:
            return &CommandDriver<ScheddShutdownCommand>::run;
        case TC_StartdShutdown:
            return &CommandDriver<StartdShutdownCommand>::run;
        default:
            return nullptr;
    }
}

}  // namespace wq
