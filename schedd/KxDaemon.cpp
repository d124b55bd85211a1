// The schedule daemon's process object: start-up, signals and shutdown.
#include "KxDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "CentralManagerTransactions.h"
#include "ScheddJob.h"
#include "ScheddRecords.h"
#include "ScheddStep.h"
#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "thread/Thread.h"
#include "util/Debug.h"
#include "util/Job.h"
#include "util/Printer.h"
#include "util/Reservation.h"
#include "util/Step.h"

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
    statusListener.run_state.store(ListenInfo::kIdle);
    theKxDaemon = this;
    installAllocators();
}

KxDaemon::~KxDaemon() {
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

const char* KxDaemon::netprocessService() {
    return ScheddService;
}

const char* KxDaemon::myName() {
    return scheddName;
}

const char* KxDaemon::myDCEName() {
    return scheddName_DCE;
}

int KxDaemon::netprocessStreamPort() {
    const SettingSource* s = machineSettings();
    if (!s) return kDefaultStreamPort;
    int port = s->getInt("SCHEDD_STREAM_PORT");
    return port > 0 ? port : kDefaultStreamPort;
}

int KxDaemon::statusPort() {
    const SettingSource* s = machineSettings();
    if (!s) return kDefaultStatusPort;
    int port = s->getInt("SCHEDD_STATUS_PORT");
    return port > 0 ? port : kDefaultStatusPort;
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
}

void KxDaemon::init_spool() {
    const SettingSource* s = machineSettings();
    String dir = s ? s->getString("SPOOL") : String();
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

void KxDaemon::config() {
    inConfig.store(true);
    init_params();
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
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          WAVEQ_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    inConfig.store(false);
}

void KxDaemon::set_sigs() {
    for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) registerSignal(sig);
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

void KxDaemon::startThreads() {
    if (startStreamConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the stream listener on port %d.\n", myName(), netprocessStreamPort());
        this->exit(1);
    }
    statusListener.port = statusPort();
    statusListener.service_name = ScheddStatusService;
    if (startStreamConnectionThread(statusListener) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the status listener on port %d.\n", myName(), statusListener.port);
        this->exit(1);
    }
    // The listeners run before the central manager is asked to reset its
    // view, so that its orders find the daemon listening.
    Thread::synchronize();
    resetCM();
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
    long long beat = config ? config->cluster().getInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL") : 300;
    long long count = config ? config->cluster().getInt("CENTRAL_MANAGER_TIMEOUT") : 6;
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
    shutdown_from_signal();
}

void KxDaemon::handleSigint() {
    dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
    shutdown_from_signal();
}

void KxDaemon::handleSigterm() {
    dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
    shutdown_from_signal();
}

void KxDaemon::shutdown_from_signal() {
    // A second signal while shutting down ends the process at once.
    if (shuttingDown.load() != 0) shutdown();
    // The orderly end runs on a thread of its own, so that the signal
    // thread stays free to deliver that second signal while shutdown
    // waits on the central manager.
    try {
        std::thread([this] { shutdown(); }).detach();
    } catch (const std::system_error&) {
        shutdown();
    }
}

void KxDaemon::handleSighup() {
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    // Shutdown holds "Configuration" for good: waiting for it here would
    // also keep a second SIGTERM from being delivered.
    if (shuttingDown.load() != 0) return;
    // The signal thread holds nothing: take "Configuration" for writing as
    // every reread does.
    SemaphoreConfig::global().p();
    init_params();
    SemaphoreConfig::global().v();
}

// ---- the end -----------------------------------------------------------------

void KxDaemon::exit(int code) {
    exitCode.store(code);
    shutdown();
}

void KxDaemon::shutdown() {
    int code = exitCode.load();
    if (shuttingDown.exchange(1) != 0) {
        // A second signal or exit while shutting down: end at once.
        if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
        _exit(code);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

    // The notice first, so the central manager learns of the end even if
    // the rest is slow. Failure to send it (no central manager) posts too.
    auto wait = std::make_shared<ShutdownNoticeWait>();
    auto* notice = new ScheddShutdownOutboundTransaction(wait);
    if (queueCollector(notice)) {
        if (!wait->wait(kShutdownNoticeWait))
            dprintfx(D_ALWAYS, "%s: The shutdown notice was not sent within %d seconds; going on without it.\n",
                     myName(), static_cast<int>(kShutdownNoticeWait.count() / 1000));
    }

    // From the signal thread nothing holds "Configuration"; during config
    // the framework holds it for writing on this very thread already. The
    // write hold lasts until the process ends, so no reread runs again;
    // handlers do not take it: the framework's shutdown in finish_shutdown
    // ends them and starts no more.
    if (!inConfig.load()) {
        SemaphoreConfig& cfg = SemaphoreConfig::global();
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
                 kShutdownName, cfg.state());
        cfg.p();
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", kShutdownName, cfg.state());
    }
    finish_shutdown(code);
}

void KxDaemon::finish_shutdown(int code) {
    WqNetProcess::shutdown();
    statusListener.stop();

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
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    std::fflush(nullptr);
    _exit(code);
}
