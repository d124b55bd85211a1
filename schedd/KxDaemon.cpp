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
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "thread/Thread.h"
#include "util/Debug.h"
#include "util/Printer.h"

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
    // write hold lasts until the process ends, so no handler runs again.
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

    // No job or reservation trees are kept yet: the stores hold everything.
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", kShutdownName,
             jobQueue ? jobQueue->count() : 0);
    jobQueue.reset();
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", kShutdownName,
             reservationQueue ? reservationQueue->count() : 0);
    reservationQueue.reset();

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    std::fflush(nullptr);
    _exit(code);
}
