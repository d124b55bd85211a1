// The job and reservation history files of the schedule daemon: which of
// them exist (the accounting words of ACCT, read at every parameter read),
// where (HISTORY, RESERVATION_HISTORY), with which permission
// (HISTORY_PERMISSION), and the mail to the administrators when an append
// fails. The files themselves are util/HistoryFile.h.
#include <cctype>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "proc/Mailer.h"
#include "records/Job.h"
#include "records/Reservation.h"
#include "store/JobQueue.h"

namespace {

// What the history files see of this daemon: its accounting word, its
// shutdown, the configured permission and the mail on failure.
class ScheddHistoryEnvironment : public HistoryFile::Environment {
public:
    // Holds a plain pointer: the daemon makes this object with itself as argument and keeps it in
    // historyEnv, so d must outlive it.
    explicit ScheddHistoryEnvironment(KxDaemon* d) : d_(d) {}
    unsigned accountingFlags() override { return d_->accountingFlags(); }
    void clearAccounting(unsigned bits) override { d_->clearAccountingBits(bits); }
    bool shuttingDown() override { return d_->isShuttingDown() != 0; }
    int historyMode() override { return d_->historyMode(); }
    bool logFailure(const HistoryFile::Failure& f) override { return d_->firstHistoryFailure(f); }
    void appendFailed(const HistoryFile::Failure& f) override { d_->reportHistoryFailure(f); }

private:
    KxDaemon* d_;
};

}  // namespace

// Returns the permission bits, kDefaultMode for an empty text, or -1 for one that is neither octal
// nor symbolic. Up to four octal digits are read first, and the mask drops anything above 0777, so
// "7640" gives 0640.
int KxDaemon::parseHistoryPermission(const String& text) {
    const std::string t = text.c_str();
    if (t.empty()) return HistoryFile::kDefaultMode;
    // Octal digits: "660", "0640".
    bool octal = t.size() <= 4;
    for (char c : t)
        if (c < '0' || c > '7') octal = false;
    if (octal) return static_cast<int>(std::stoi(t, nullptr, 8)) & 0777;
    // Symbolic: "rw-rw----".
    if (t.size() == 9) {
        static const char kLetters[] = "rwxrwxrwx";
        int mode = 0;
        // Position i stands for bit 8 - i, and each letter must be in its own place. "rw-rw----"
        // sets bits 8, 7, 5 and 4: 256 + 128 + 32 + 16 = 432, which is 0660. "wr-------" gives -1.
        for (int i = 0; i < 9; ++i) {
            if (t[i] == kLetters[i])
                mode |= 1 << (8 - i);
            else if (t[i] != '-')
                return -1;
        }
        return mode;
    }
    return -1;
}

void KxDaemon::init_history() {
    // ACCT is a cluster-wide word list; the paths and the permission are
    // settings of each machine.
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    const SettingSource* s = machineSettings();
    // Without a configuration the flags stay 0 and both histories are off. The two words are
    // independent: A_RES alone turns on reservation accounting without job accounting.
    unsigned flags = 0;
    String jobPath, resPath, perm;
    if (config) {
        for (const String& w : config->cluster().getList(wq::setting::ACCT)) {
            if (stricmp(w.c_str(), "A_ON") == 0) flags |= HistoryFile::JOB_ACCOUNTING;
            if (stricmp(w.c_str(), "A_RES") == 0) flags |= HistoryFile::RESERVATION_ACCOUNTING;
        }
    }
    if (s) {
        jobPath = s->getString(wq::setting::HISTORY);
        resPath = s->getString(wq::setting::RESERVATION_HISTORY);
        perm = s->getString(wq::setting::HISTORY_PERMISSION);
    }
    int mode = parseHistoryPermission(perm);
    if (mode < 0) {
        dprintfx(D_ALWAYS, "%s: HISTORY_PERMISSION \"%s\" is not a permission; %03o is used.\n", myName(), perm.c_str(),
                 HistoryFile::kDefaultMode);
        mode = HistoryFile::kDefaultMode;
    }
    setHistory(flags, jobPath, resPath, mode);
}

// Replaces both history files with ones for the new settings. A file object exists only when its
// flag is set and its path is not empty, so the append methods take a null object as "off".
void KxDaemon::setHistory(unsigned flags, const String& jobPath, const String& resPath, int mode) {
    histMode.store(mode);
    // Made once and registered before the first file object; later parameter reads keep the same
    // one.
    if (!historyEnv) {
        historyEnv = std::make_unique<ScheddHistoryEnvironment>(this);
        HistoryFile::setEnvironment(historyEnv.get());
    }
    // Exclusive, while the append methods hold this lock shared for the whole write: a file object
    // is not destroyed under a running append.
    std::unique_lock<RankedSharedMutex> g(historyObjectsLock);
    // The accounting bits come from the configuration at every read, as the
    // failure mail promises ("re-enable with reconfig").
    acctFlags.store(flags);
    historyPath = jobPath;
    reservationHistoryPathName = resPath;
    jobHistoryFile.reset();
    if ((flags & HistoryFile::JOB_ACCOUNTING) && !historyPath.empty())
        jobHistoryFile = std::make_unique<JobHistoryFile>(historyPath);
    reservationHistoryFile.reset();
    if ((flags & HistoryFile::RESERVATION_ACCOUNTING) && !reservationHistoryPathName.empty())
        reservationHistoryFile = std::make_unique<ReservationHistoryFile>(reservationHistoryPathName);
    dprintfx(D_SCHEDD, "%s: Job accounting is %s (%s), reservation accounting is %s (%s).\n", myName(),
             jobHistoryFile ? "on" : "off", historyPath.c_str(), reservationHistoryFile ? "on" : "off",
             reservationHistoryPathName.c_str());
}

// Waits for running appends to finish. Later ones find no object and return without writing, until
// setHistory makes the files again.
void KxDaemon::close_history() {
    std::unique_lock<RankedSharedMutex> g(historyObjectsLock);
    jobHistoryFile.reset();
    reservationHistoryFile.reset();
}

// True when the failure should be logged. A job that fails at every retry is logged once, as its
// id stays in the set until its record is written or the job is gone; failures of other kinds are
// logged each time.
bool KxDaemon::firstHistoryFailure(const HistoryFile::Failure& f) {
    if (f.kind != HistoryFile::Failure::JOB) return true;
    std::lock_guard<std::mutex> g(historyWaitLock);
    return historyFailureLogged.insert(f.id.c_str()).second;
}

void KxDaemon::reportHistoryFailure(const HistoryFile::Failure& f) {
    if (f.kind == HistoryFile::Failure::JOB) {
        {
            std::lock_guard<std::mutex> g(historyWaitLock);
            // One message and one mail for each outage, however many jobs fail in it.
            // appendJobHistory clears the flag once no job waits any more.
            if (historyOutageTold) return;
            historyOutageTold = true;
        }
        dprintfx(D_ALWAYS,
                 "%s: The history file %s cannot be written (errno = %d): jobs that end stay in the job queue until "
                 "their records are written, retried every %d seconds.\n",
                 myName(), historyPath.c_str(), f.error, HistoryFile::kRetrySeconds);
    }
    String subject;
    std::vector<String> lines;
    HistoryFile::failureMail(f, myName(), machineName(), subject, lines);
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    String to;
    if (config)
        for (const String& a : config->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += a + " ";
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to tell that accounting was switched off (WAVEQ_ADMIN).\n", myName());
        return;
    }
    LocalMailer mail;
    mail.initialize(to, String(), subject);
    // Passed through "%s" because a line may hold a percent sign, from a path for instance.
    for (const String& l : lines) mail.append_line("%s", l.c_str());
    mail.send();
}

void KxDaemon::appendJobHistory(Job* job) {
    appendJobHistory(job, nullptr);
}

// Returns 1 when the record is in the file, -1 when it could not be written and 0 when there is
// nothing to write: no job, or job accounting off. On 0 leaveQueue has not been called, so taking
// the job off the queue is left to the caller.
int KxDaemon::appendJobHistory(Job* job, const std::function<void()>& leaveQueue) {
    if (!job) return 0;
    if (!(accountingFlags() & HistoryFile::JOB_ACCOUNTING)) return 0;
    // The flag was read without this lock and may have changed since; the null test on the file
    // object below is what decides.
    std::shared_lock<RankedSharedMutex> g(historyObjectsLock);
    JobHistoryFile* h = jobHistoryFile.get();
    if (!h) return 0;
    // Taken before the record is written: leaving the queue may free the job.
    const String jobId = job->id();
    // The step ids are copied for the same reason as the job id: they are logged after appendOnce,
    // when the job may be gone.
    std::vector<std::string> steps;
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* s = job->step(i)) steps.emplace_back(s->id().c_str());
    // The mark goes into the job queue before the record into the file, so
    // a daemon killed before the job left the queue finds the record there
    // after its restart instead of writing it twice.
    int error = 0;
    const HistoryFile::AppendOutcome outcome = h->appendOnce(
        job,
        [&](const Job::HistoryMark& mark) {
            // Set on the job first, since updateRecord stores the job as it stands. If there is no
            // queue or the update fails, the mark is taken off again and the append still goes on.
            job->setHistoryMark(mark);
            JobQueue* q = jobQueueStore();
            if (!q || q->updateRecord(*job) < 0) {
                // The job carries only the mark its stored record has.
                job->setHistoryMark(Job::HistoryMark());
                dprintfx(D_ALWAYS, "%s: Job %s is written to the history file without a mark in the job queue.\n",
                         myName(), job->id().c_str());
            }
        },
        leaveQueue, &error);
    if (outcome == HistoryFile::FAILED) {
        dprintfx(D_SCHEDD, "%s: The history record of job %s could not be written (errno = %d).\n", myName(),
                 jobId.c_str(), error);
        return -1;
    }
    // The outage ends only when the last waiting job has its record. With two jobs waiting, the
    // first success leaves one id in the set and says nothing; the second empties it and sets
    // back, and the message is logged after the mutex is released.
    bool back = false;
    {
        std::lock_guard<std::mutex> lg(historyWaitLock);
        historyWaiting.erase(jobId.c_str());
        historyFailureLogged.erase(jobId.c_str());
        if (historyOutageTold && historyWaiting.empty()) {
            historyOutageTold = false;
            back = true;
        }
    }
    if (back)
        dprintfx(D_ALWAYS, "%s: The history file %s can be written again; no job waits for its record.\n", myName(),
                 historyPath.c_str());
    // Logged only for a record written by this call; any other outcome that is not a failure still
    // returns 1, but without a second History event for the steps.
    if (outcome == HistoryFile::WRITTEN)
        for (const std::string& id : steps) wq::log_step_event(wq::StepEvent::History, id.c_str());
    return 1;
}

// Adds the job to those retryHistoryRecords goes through. Calling it again for a job already
// waiting changes nothing and logs nothing.
void KxDaemon::awaitHistory(const String& jobId) {
    bool fresh;
    {
        std::lock_guard<std::mutex> g(historyWaitLock);
        fresh = historyWaiting.insert(jobId.c_str()).second;
    }
    if (fresh)
        dprintfx(D_ALWAYS, "%s: Job %s stays in the job queue until its history record is written.\n", myName(),
                 jobId.c_str());
}

// Hands out a copy, so that the caller can go through the ids without holding historyWaitLock,
// which is not recursive and is taken again by the methods that erase from the set.
std::vector<std::string> KxDaemon::jobsAwaitingHistory() {
    std::lock_guard<std::mutex> g(historyWaitLock);
    return std::vector<std::string>(historyWaiting.begin(), historyWaiting.end());
}

// Tries each waiting job once, by running its termination again. Ids added during the pass are
// left for the next one.
void KxDaemon::retryHistoryRecords() {
    static const char kWho[] = "void KxDaemon::retryHistoryRecords()";
    for (const std::string& id : jobsAwaitingHistory()) {
        if (isShuttingDown()) return;
        String key(id.c_str());
        ScheddJob* sj = findJob(key);
        // The job is gone, so no record can be made for it; its id is dropped, or it would be
        // retried forever and keep the outage from ending.
        if (!sj) {
            std::lock_guard<std::mutex> g(historyWaitLock);
            historyWaiting.erase(id);
            historyFailureLogged.erase(id);
            continue;
        }
        // The snapshot may be old by the time the job's lock is obtained, so both the waiting set
        // and the shutdown are looked at again under it. Without that, a job whose record was
        // written meanwhile would be terminated twice.
        sj->lock(kWho);
        bool waiting;
        {
            // A termination from elsewhere (start-up) may have ended it.
            std::lock_guard<std::mutex> g(historyWaitLock);
            waiting = historyWaiting.count(id) != 0;
        }
        if (waiting && !isShuttingDown())
            if (Job* j = sj->job()) {
                dprintfx(D_SCHEDD, "%s: Writing the history record of job %s again.\n", kWho, id.c_str());
                terminateJob(j);
            }
        // Unlock first, then return findJob's reference: the job may be freed with it.
        sj->unlock(kWho);
        rel_job_ref_logged(sj, kWho);
    }
}

// Unlike a job's record, a reservation's is tried once here: the result of append is not looked at
// and nothing is put on a waiting list.
void KxDaemon::appendReservationHistory(Reservation* r) {
    if (!r) return;
    if (!(accountingFlags() & HistoryFile::RESERVATION_ACCOUNTING)) return;
    std::shared_lock<RankedSharedMutex> g(historyObjectsLock);
    ReservationHistoryFile* h = reservationHistoryFile.get();
    if (!h) return;
    h->append(r);
}
