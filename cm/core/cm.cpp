// The central manager's process object: construction with its factories,
// its names, its signals, the start-up hooks and the notice to the local
// master. The settings and the reread are Config.cpp; the command table is
// CommandTable.cpp.
#include "core/cm.h"

#include <signal.h>

#include "config/ConfigSnapshot.h"
#include "core/Orders.h"
#include "core/ScheddReportTransactions.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "state/ClassRec.h"
#include "state/McmAccounting.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

cm* cm::thecm = nullptr;

namespace {

// CMnotify (67): an empty record to the master of this machine; its
// arrival is the notice that the central manager runs. No answer is read.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(wq::TC_CMnotify, WQ_STREAM_SOCKET) {}
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        const bool ok = s && wq::encode_body(*s, body);
        dprintfx(D_FULLDEBUG, "%s, fd = %d.\n", "CMnotifyTxOut::do_command", s ? s->get_fd() : -1);
        setStatus(ok ? 1 : 0);
    }
};

}  // namespace

cm::cm() : WqNetProcess(1) {
    thecm = this;
    cmModel::install(this);
    set_start_time(Clock::now());
    // From here on every record the library decodes or makes is ours.
    Step::_allocFcn = &cmStep::allocate;
    Job::_allocFcn = &cmJob::allocate;
    Machine::_allocFcn = &cmMachine::allocate;
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    WqMcm::registerAlloc(&cmMcm::allocMcm);
}

cm::~cm() {
    stop_periodic_work();
    if (thecm == this) thecm = nullptr;
}

const char* cm::myName() {
    return cmName;
}

const char* cm::myDCEName() {
    return cmName_DCE;
}

const char* cm::netprocessUnixPath() {
    // Computed once: a later change of the communication directory does
    // not move a listener that is open already.
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + NegotiatorUnixStreamFileName;
    return unix_path_.c_str();
}

void cm::initialize(int argc, char** argv) {
    WqNetProcess::initialize(argc, argv);
    registerCommands();
}

void cm::set_sigs() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) registerSignal(sig);
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    requestShutdown(0);
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    requestShutdown(0);
}

void cm::handleSighup() {
    dprintfx(D_ALWAYS, "Re reading config file\n");
    requestReconfig();
}

void cm::daemonConfig() {
    if (!create_scheduler()) this->exit(1);
    TracedLock::write(update_queues, "cm::config", "Update Queues");
    file_configured_classes("cm::config");
    TracedLock::release(update_queues, "cm::config", "Update Queues");
}

void cm::daemonStartup() {
    // The listeners serve: the master's answer, if any, finds us.
    if (!queueStreamMaster(new CMnotifyTxOut, myMachine()))
        dprintfx(D_ALWAYS, "%s: Cannot queue the notice to the local master.\n", myName());
    if (start_negotiation_thread() < 0) requestShutdown(1);
}

void cm::daemonShutdownBegin() {
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    stop_negotiation(false);
    stop_periodic_work();
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
}

void cm::set_rescan_on(cmStep* step, void* skip, void* must_be_null) {
    if (!step || must_be_null)
        WQEXCEPT("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), skip, must_be_null);
    if (step == skip) return;
    Step::writeLock(step, "static void cm::set_rescan_on(cmStep*, void*, void*)", __LINE__);
    if (step->state() == Step::IDLE) {
        dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().c_str());
        step->step_stamp = cmModel::current().stamp_now();
        if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN;
    }
    Step::unlock(step, "static void cm::set_rescan_on(cmStep*, void*, void*)", __LINE__);
}

void cm::send_not_run(cmStep* s, const String& message) {
    if (!queue_schedd_order(s, new JobNotRunOutboundTransaction(s->id(), message))) return;
    dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
             s->schedd_machine->name().c_str(), s->id().c_str());
    dprintfx(D_FULLDEBUG, "Step %s is Not Run: %s", s->id().c_str(), message.c_str());
}

bool cm::add_immediate(cmStep* s) {
    if (immediate_steps_list.contains(s)) return false;
    return immediate_steps_list.insert(s) == 1;
}

void cm::remove_immediate(cmStep* s) {
    while (immediate_steps_list.remove(s)) {
    }
}

void cm::send_remove_duplicate(cmMachine* schedd, const String& job) {
    if (!queue_to_daemon(schedd, wq::Program::Schedd, new RemoveDuplicateRemoteJobOutboundTransaction(job),
                         "RemoveDuplicateRemoteJobOutboundTransaction"))
        return;
    dprintfx(D_VEVEZO, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
             job.c_str(), schedd->name().c_str());
}
