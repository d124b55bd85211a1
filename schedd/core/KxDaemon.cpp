// The schedule daemon's process object: its hooks in the framework's daemon
// life (stores at start-up, the reset request, the shutdown notice and the
// emptying of the trees), its signals and central-manager recovery.
#include "core/KxDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/CentralManagerTransactions.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Reservation.h"
#include "records/Step.h"
#include "thread/Thread.h"

KxDaemon* KxDaemon::theKxDaemon = nullptr;

namespace {

const char* const kShutdownName = "void KxDaemon::shutdown()";
const char* const kSwitchName = "virtual int KxDaemon::switchTableIndex()";

// Restores the file-creation mask when a store has been opened.
class UmaskZero {
public:
    UmaskZero() : old_(::umask(0)) {}
    ~UmaskZero() { ::umask(old_); }
    UmaskZero(const UmaskZero&) = delete;
    UmaskZero& operator=(const UmaskZero&) = delete;

private:
    mode_t old_;
};

template <class Store>
String open_store(const String& path, std::unique_ptr<Store>& out, const char* who, const char* what) {
    UmaskZero mask;
    try {
        out = std::make_unique<Store>(path.c_str(), O_RDWR | O_CREAT, 0660);
        return String();
    } catch (const StoreError& e) {
        return String::format("%s: Cannot create %s. %s", who, what, e.text().c_str());
    } catch (...) {
        StoreError last = Store::err();
        return String::format("%s: Cannot create %s. %s", who, what, last.text().c_str());
    }
}

}  // namespace

KxDaemon::KxDaemon() : WqNetProcess(1) {
    theKxDaemon = this;
    // The notice may take its whole wait; the trees and stores come after.
    setShutdownDeadline(kShutdownNoticeWait + std::chrono::milliseconds(60000));
    installAllocators();
}

KxDaemon::~KxDaemon() {
    stopTimers();
    stopLanes();
    // A job termination still under way uses this object and the records
    // the trees hold: let it end first (bounded, so a stuck one cannot hang
    // the end of a test or program for good).
    for (int i = 0; i < 3000 && terminationThreads.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close_history();
    if (historyEnv) HistoryFile::setEnvironment(nullptr);
    if (theKxDaemon == this) theKxDaemon = nullptr;
}

// ---- names and ports ---------------------------------------------------------

const char* KxDaemon::myName() {
    return scheddName;
}

const char* KxDaemon::myDCEName() {
    return scheddName_DCE;
}

int KxDaemon::statusPort() {
    return daemonPort(daemonSpec()->ports[1]);
}

// ---- start-up ----------------------------------------------------------------

void KxDaemon::initialize(int argc, char** argv) {
    WqNetProcess::initialize(argc, argv);
    // The command table exists now.
    registerCommands();
}

void KxDaemon::init_params() {
    WqNetProcess::init_params();
    // The history objects are rebuilt at every read, so a changed path or
    // accounting word takes effect at SIGHUP.
    init_history();
    init_ssl();
}

void KxDaemon::init_spool() {
    const SettingSource* s = machineSettings();
    String dir = s ? s->getString(wq::setting::SPOOL) : String();
    if (!dir.empty()) spoolDir = dir;
}

String KxDaemon::createReservationQueue() {
    reservationQueuePath = spoolDir + "/reservation_queue";
    return open_store(reservationQueuePath, reservationQueue, "WqError* KxDaemon::createReservationQueue()",
                      "reservation queue");
}

String KxDaemon::createJobQueue() {
    jobQueuePath = spoolDir + "/job_queue";
    return open_store(jobQueuePath, jobQueue, "WqError* KxDaemon::createJobQueue()", "job queue");
}

void KxDaemon::daemonConfig() {
    init_spool();
    if (spoolDir.empty()) {
        dprintfx(D_ALWAYS, "%s: No spool directory is configured (SPOOL).\n", myName());
        this->exit(1);
    }
    String err = createReservationQueue();
    if (!err.empty()) {
        dprintfx(D_ALWAYS, "RES: %s\n", err.c_str());
        this->exit(1);
    }
    err = createJobQueue();
    if (!err.empty()) {
        dprintfx(D_ALWAYS, "%s\n", err.c_str());
        this->exit(1);
    }
    int reservations = reservationQueue->count();
    dprintfx(D_ALWAYS, "RES: %s: Reservation Queue opened with %d reservations -- Data size = %d, File size = %d\n",
             myName(), reservations, reservationQueue->dataSize(), reservationQueue->fileSize());
    int jobs = jobQueue->count();
    dprintfx(D_ALWAYS, "%s: Job Queue opened with %d jobs -- Data size = %d, File size = %d\n", myName(), jobs,
             jobQueue->dataSize(), jobQueue->fileSize());
    // The trees are filled before the banner: a daemon that says it is up
    // knows every job it owns.
    readReservationQueue();
    readJobQueue();
}

void KxDaemon::set_sigs() {
    for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) registerSignal(sig);
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

void KxDaemon::daemonStartup() {
    startSslConnectionThread();
    // The stream and status listeners serve: the central manager's orders
    // find the daemon listening.
    resetCM();
    startLanes();
    // The context timer is woken as it starts: the central manager learns
    // this daemon's machine record at once, and again every SCHEDD_INTERVAL.
    startTimers();
}

void KxDaemon::daemonReconfig() {
    // SSL set up by this reading, where an earlier one failed: its port now.
    if (sslListener.run_state.load() == ListenInfo::kIdle) startSslConnectionThread();
    print_Reservation("SCHEDD.WqReservation");
    print_Step("SCHEDD.WqStep");
    init_wakeup_timers();
}

void KxDaemon::updateCentralManager() {
    WqMachine* m = myMachine();
    if (!m) {
        dprintfx(D_ALWAYS, "%s: No machine record of this daemon to send to the central manager.\n", myName());
        return;
    }
    updateWqMachine();
    if (!queueCollector(new SendWqMachineOutboundTransaction(m)))
        dprintfx(D_ALWAYS, "%s: Cannot queue the machine record to the central manager.\n", myName());
}

bool KxDaemon::takeNewCentralManager(const String& name) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    bool configured = false;
    if (cfg && name.length()) {
        const Stanza* named = cfg->find_stanza(name.c_str(), StanzaType::Machine);
        for (const String& cm : cfg->centralManagers()) {
            const Stanza* st = cfg->find_stanza(cm.c_str(), StanzaType::Machine);
            if (named && st == named) configured = true;
        }
    }
    if (!configured) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a configured central manager; the central manager stays %s.\n",
                 name.c_str(), activeCentralManager().c_str());
        return false;
    }
    const String former = activeCentralManager();
    setActiveCentralManager(name);
    if (former != activeCentralManager()) releaseFormerCentralManagerQueue(former);
    updateCentralManager();
    return true;
}

void KxDaemon::sendHoldCmd(WqHoldParms* parms, int type) {
    if (!parms) return;
    parms->holdType = type;
    parms->command = 58;
    // The schedule daemon's own request: the central manager honours it
    // only from a configured schedule-daemon machine.
    parms->origin = 2;
    if (!queueNegotiator(new ScheddHoldOutboundTransaction(parms)))
        dprintfx(D_ALWAYS, "%s: Cannot queue the hold to the central manager.\n", myName());
}

void KxDaemon::resetCM() {
    auto* t = new ResetCMOutboundTransaction();
    if (!queueNegotiator(t))
        dprintfx(D_ALWAYS, "%s: Cannot queue the reset request to the central manager.\n", myName());
}

int KxDaemon::switchTableIndex() {
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             kSwitchName, kSwitchName, switchTableIndexLock.state(), switchTableIndexLock.sharedLocks());
    switchTableIndexLock.p();
    dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", kSwitchName, kSwitchName,
             switchTableIndexLock.state(), switchTableIndexLock.sharedLocks());
    int index = nextSwitchTableIndex++;
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", kSwitchName, kSwitchName,
             switchTableIndexLock.state(), switchTableIndexLock.sharedLocks());
    switchTableIndexLock.v();
    return index;
}

// ---- central-manager recovery ----------------------------------------------

int KxDaemon::cmTimeoutThreshold() {
    if (cmTimeoutOverride >= 0) return cmTimeoutOverride;
    // The central manager is dead after CENTRAL_MANAGER_TIMEOUT missed
    // heartbeats of CENTRAL_MANAGER_HEARTBEAT_INTERVAL seconds each.
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    long long beat = config ? config->cluster().getInt(wq::setting::CENTRAL_MANAGER_HEARTBEAT_INTERVAL) : 300;
    long long count = config ? config->cluster().getInt(wq::setting::CENTRAL_MANAGER_TIMEOUT) : 6;
    if (beat <= 0) beat = 300;
    if (count <= 0) count = 6;
    long long t = beat * count;
    return t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
}

void KxDaemon::cmRecovery(String cm, int seconds) {
    if (seconds <= cmTimeoutThreshold()) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
    if (!myMachine()) {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", machineName().c_str());
        return;
    }
    // The master of this machine decides about central-manager failover.
    if (!queueStreamMaster(new CMtimeoutOutboundTransaction(cm)))
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", machineName().c_str());
}

// ---- signals -------------------------------------------------------------------

void KxDaemon::handleSigquit() {
    dprintfx(D_SCHEDD, "SIGQUIT occurred, exiting.\n");
    requestShutdown(0);
}

void KxDaemon::handleSigint() {
    dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
    requestShutdown(0);
}

void KxDaemon::handleSigterm() {
    dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
    requestShutdown(0);
}

void KxDaemon::handleSighup() {
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    requestReconfig();
}

// ---- the end -----------------------------------------------------------------

const char* KxDaemon::shutdownName() {
    return kShutdownName;
}

void KxDaemon::daemonShutdownBegin() {
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    stopTimers();
    // The notice first, so the central manager learns of the end even if
    // the rest is slow. Failure to send it (no central manager) posts too.
    auto wait = std::make_shared<ShutdownNoticeWait>();
    auto* notice = new ScheddShutdownOutboundTransaction(wait);
    if (queueCollector(notice)) {
        if (!wait->wait(kShutdownNoticeWait))
            dprintfx(D_ALWAYS, "%s: The shutdown notice was not sent within %d seconds; going on without it.\n",
                     myName(), static_cast<int>(kShutdownNoticeWait.count() / 1000));
    }
}

void KxDaemon::daemonShutdown() {
    // The reports already answered are applied (and stored) before the
    // records go.
    stopLanes();
    // Jobs, from the last entry of the job tree on: each job's steps out of
    // the step tree first (each step holds a reference on its job), then
    // the job. No handler runs any more, but a job termination thread may
    // still be at work on a job: each job's "ScheddJob lock" is taken
    // first (it comes before the tree lock), so a termination under way
    // ends before its job is touched, and one that ended took its job out
    // already.
    BTreePath& jobs = trees().ScheddJobTreePath;
    BTreePath& steps = trees().ScheddStepTreePath;
    BT_Path::Stack jpath(0, 5);
    BT_Path::Stack spath(0, 5);
    schedd_write_lock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", kShutdownName,
             trees().ScheddJobTree.count());
    schedd_unlock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
    for (;;) {
        schedd_write_lock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
        BT_Path::reset(jpath);
        auto* sj = static_cast<ScheddJob*>(jobs.locate_last(jpath));
        if (sj) sj->get_ref(kShutdownName);
        schedd_unlock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
        if (!sj) break;
        String id = sj->id();
        sj->lock(kShutdownName);
        schedd_write_lock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
        BT_Path::reset(jpath);
        if (jobs.locate_value(jpath, &id) == sj) {
            if (Job* job = sj->job()) {
                for (int i = 0; i < job->stepCount(); ++i) {
                    Step* st = job->step(i);
                    if (!st) continue;
                    String key = st->id();
                    BT_Path::reset(spath);
                    auto* ss = static_cast<ScheddStep*>(steps.locate_value(spath, &key));
                    if (!ss) continue;
                    steps.delete_element(spath);
                    ss->rel_stepRef(kShutdownName);
                }
            }
            jobs.delete_element(jpath);
            sj->rel_ref(kShutdownName);  // the tree's
        }
        schedd_unlock(globalScheddTreeLock, kShutdownName, "globalScheddTreeLock");
        sj->unlock(kShutdownName);
        int left = sj->rel_ref(kShutdownName);
        if (left == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kShutdownName, id.c_str(),
                     left);
        else
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", kShutdownName, id.c_str(), left);
    }
    jobQueue.reset();

    // Reservations, from the last one on.
    schedd_write_lock(globalScheddReservationTreeLock, (String("RES: ") + kShutdownName).c_str(),
                      "globalScheddReservationTreeLock");
    BTreePath& res = trees().globalScheddReservationTreePath;
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", kShutdownName,
             trees().ScheddReservationTree.count());
    BT_Path::Stack rpath(0, 5);
    while (auto* r = static_cast<Reservation*>(res.locate_last(rpath))) {
        res.delete_element(rpath);
        BT_Path::reset(rpath);
        r->rel_ref(kShutdownName);
    }
    schedd_unlock(globalScheddReservationTreeLock, (String("RES: ") + kShutdownName).c_str(),
                  "globalScheddReservationTreeLock");
    reservationQueue.reset();

    close_history();

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
}
