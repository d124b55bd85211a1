// The schedule daemon's process object. One KxDaemon lives from main to
// the process exit; every handler reaches it through theKxDaemon.
//
// Start-up (driven by the framework's main): initialize (options, command
// table), config (parameters, spool, the reservation and job stores, the
// banner), set_sigs, startThreads (stream and status listeners, then the
// reset request to the central manager). The process ends only through
// shutdown(), which a signal or exit(code) reaches.
//
// Lock order: "Configuration" (the framework's) above everything here;
// switchTableIndexLock is never held with another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "fwork/Listener.h"
#include "fwork/NetProcess.h"
#include "thread/Semaphore.h"
#include "util/JobQueue.h"
#include "util/String.h"

class KxDaemon : public WqNetProcess {
public:
    // How long shutdown waits for the shutdown notice to be sent before it
    // goes on without it (a central manager that accepts and then stalls
    // must not keep the daemon alive).
    static constexpr std::chrono::milliseconds kShutdownNoticeWait{30000};
    // Ports used when the framework has no configuration.
    static constexpr int kDefaultStreamPort = 9605;
    static constexpr int kDefaultStatusPort = 9606;

    KxDaemon();
    ~KxDaemon() override;

    static KxDaemon* theKxDaemon;

    // ---- framework operations -------------------------------------------
    void startThreads() override;
    // exitCode := code, then shutdown; does not return.
    void exit(int code) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* myName() override;
    const char* myDebugName() override { return "schedd_debug"; }
    void init_params() override;
    void init_spool() override;
    const char* myDCEName() override;
    int switchTableIndex() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // ---- the daemon's own ------------------------------------------------
    // Queues the reset request (code 22) to the central manager.
    void resetCM();
    // The orderly end; never returns.
    [[noreturn]] void shutdown();

    // Open (creating when absent) the two stores in the spool directory.
    // Empty on success, else the error text.
    String createReservationQueue();
    String createJobQueue();

    int statusPort();
    const String& spoolDirectory() const { return spoolDir; }
    // For tests: the spool directory the stores are opened in.
    void setSpoolDirectory(const String& dir) { spoolDir = dir; }
    JobQueue* jobQueueStore() const { return jobQueue.get(); }
    ReservationQueue* reservationQueueStore() const { return reservationQueue.get(); }
    const String& jobQueueFile() const { return jobQueuePath; }
    const String& reservationQueueFile() const { return reservationQueuePath; }
    int isShuttingDown() const { return shuttingDown.load(); }

    // ==== records, trees, step queues, requeue and counts ==================
    // (ScheddJob.h, ScheddStep.h, ScheddMachine.h; ScheddTrees.cpp,
    // JobInsertion.cpp, StepRequeue.cpp)
    // Makes every job the library decodes a KxJob and every machine record a
    // ScheddMachine; called by the constructor.
    static void installAllocators();
    // ==== end records ========================================================

    // ==== job arrival, spool files, command table ============================
    // (SpoolFiles.cpp, JobArrival.cpp, ArrivalTransactions.h, CommandTable.cpp)
    // Fills the framework's command table with this daemon's handlers.
    void registerCommands();
    // ==== end arrival ========================================================

    // ==== start-up rebuild, history, reports, recovery =======================
    // (KxDaemon.cpp, Startup.cpp, History.cpp, Reports.cpp)
    // ==== end start-up =======================================================

private:
    // Lets the rest of shutdown run after the notice; also used when the
    // process ends while it holds "Configuration" already.
    [[noreturn]] void finish_shutdown(int code);
    // What SIGINT, SIGQUIT and SIGTERM lead to.
    void shutdown_from_signal();

    InetListenInfo statusListener;
    std::atomic<int> exitCode{0};
    String spoolDir;
    String jobQueuePath;
    String reservationQueuePath;
    int drainState = 0;
    std::unique_ptr<JobQueue> jobQueue;
    std::unique_ptr<ReservationQueue> reservationQueue;
    std::atomic<int> shuttingDown{0};
    int nextSwitchTableIndex = 0;
    Semaphore switchTableIndexLock{1, 0};
    // True while config runs: the framework holds "Configuration" for
    // writing on this thread then, so shutdown must not take it again.
    std::atomic<bool> inConfig{false};

    // ==== private: records ====
    // ==== end private: records ====
    // ==== private: arrival ====
    // ==== end private: arrival ====
    // ==== private: start-up ====
    // ==== end private: start-up ====
};
