// The start daemon's job step: its fields, local state, files and the
// starter queue (StartdStep.h).
#include "starters/StartdStep.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/Debug.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/StepVars.h"
#include "starters/ExecuteDir.h"
#include "starters/SpareFiles.h"
#include "trans/MachineQueue.h"

namespace startd {

// Text for the log lines of accept_start_job_request(). localtime_r fills the caller's own tm, so
// threads can call this at the same time.
String dispatch_text(int t) {
    if (t == 0) return "UNKNOWN";
    time_t tt = t;
    char buf[64];
    struct tm tm;
    // When strftime returns 0 the contents of buf are undefined, so that case must give UNKNOWN
    // and never buf.
    if (!localtime_r(&tt, &tm) || !strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm)) return "UNKNOWN";
    return buf;
}

String user_name(int uid) {
    if (uid < 0) return String();
    // The buffer grows until the entry fits.
    std::vector<char> buf(256);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
        // Doubling from 256 bytes reaches the 1 MiB cap after twelve rounds; an entry that still
        // does not fit then gives an empty name instead of another round.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getpwuid_r returns 0 with a null `found` when the uid has no entry, so both must be
        // tested.
        return rc == 0 && found ? String(found->pw_name) : String();
    }
}

}  // namespace startd

StartdStep::StartdStep() {
    dprintfx(D_STARTD, "inside StartdStep constructor for %p \n", static_cast<void*>(this));
}

StartdStep::~StartdStep() {
    dprintfx(D_STARTD, "inside destructor for StartdStep %p \n", static_cast<void*>(this));
    // The step gives up its reference instead of deleting the queue; a step whose queue was never
    // asked for has none to give up.
    if (starter_queue_) starter_queue_->rel_ref("StartdStep");
}

Step* StartdStep::create() {
    return new StartdStep;
}

// One initiator, kNoLimit and negative limits come back unchanged. A product that overflows
// becomes kNoLimit instead of wrapping to a negative limit: 3600 for 4 initiators gives 14400,
// while 0x4000000000000000 for 2 gives kNoLimit.
long long StartdStep::limitsFactor(long long limit, int initiators) {
    if (initiators == 1 || limit == kNoLimit || limit < 0) return limit;
    long long out = 0;
    if (__builtin_mul_overflow(limit, static_cast<long long>(initiators), &out)) return kNoLimit;
    return out;
}

// The machine's status is looked up last, so when 1 is returned the other fields and the status
// file object are set all the same, but status_ is null. Without a job or credential the owner uid
// stays as it was, -1 in a new step.
int StartdStep::initialize(WqMachine* self, const String& executeDir) {
    execute_dir_ = executeDir;
    class_name_ = stepVars().jobClass;
    if (Job* j = job()) {
        if (const Credential* c = j->credential()) {
            owner_uid_ = static_cast<int>(c->uid());
            owner_name_ = c->uname();
        }
    }
    initiators_ = 1;
    // A limit of -1 is no limit.
    const WqLimit& cpu = stepVars().cpuLimit;
    // limitsFactor() would hand a negative limit back as it came, so it is turned into kNoLimit
    // here: -1 is stored as kNoLimit, 600 with one initiator as 600. initiators_ must be set
    // before this.
    task_cpu_soft_limit_ = cpu.soft() < 0 ? kNoLimit : limitsFactor(cpu.soft(), initiators_);
    task_cpu_hard_limit_ = cpu.hard() < 0 ? kNoLimit : limitsFactor(cpu.hard(), initiators_);
    // The checkpoint state here starts afresh: what the schedule daemon
    // keeps of its own checkpoints is not this daemon's.
    ckptTimeLimit = stepVars().ckptTimeLimit;
    if (ckpt().ckptInProgress || ckpt().ckptStartTime) {
        editCkpt().ckptInProgress = 0;
        editCkpt().ckptStartTime = 0;
    }
    // This makes the object; the file on disk comes later, when accept_start_job_request() takes a
    // spare or calls create().
    status_file_ = std::make_unique<StatusFile>(executeDir, id());
    status_ = self ? statusOf(self) : nullptr;
    if (status_) return 0;
    WqMachine* first = getFirstMachine();
    if (first)
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
                 "found in the job.\n",
                 "int StartdStep::initialize()", id().c_str(), self ? self->name().c_str() : "", first->name().c_str());
    else
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the "
                 "job.\n",
                 "int StartdStep::initialize()", id().c_str(), self ? self->name().c_str() : "");
    return 1;
}

// One real limit, hard or soft, is enough. Zero counts as no limit here: hard 0 with soft 600
// gives 1, hard 0 with soft kNoLimit gives 0.
int StartdStep::jobLimits() const {
    auto limit = [](long long v) { return v != kNoLimit && v > 0; };
    return limit(task_cpu_hard_limit_) || limit(task_cpu_soft_limit_) ? 1 : 0;
}

void StartdStep::change_state(int code) {
    // The code is stored before the time, so a thread that reads the new time and then the code
    // does not get the older code.
    local_state_.store(code);
    state_time_.store(static_cast<int>(::time(nullptr)));
}

// Any code outside the two ranges counts as ended, 0 and unknown codes included: 5 and 18 give
// false, 6 and 21 give true.
bool StartdStep::terminatedState(int code) {
    return !((code >= 1 && code <= 5) || (code >= 18 && code <= 20));
}

bool StartdStep::isTerminated() const {
    // A step without a status for this machine counts as ended, so nobody waits for it.
    return status_ ? terminatedState(status_->state()) : true;
}

void StartdStep::validateStatus() {
    if (!status_) return;
    const int s = status_->state();
    int next = 0;
    // States 5 and 18 to 20 are not terminated ones either, yet they are left as they are, like a
    // final state that was already reported.
    if (s == 1 || s == 2) next = Status::REJECTED;
    if (s == 3 || s == 4) next = Status::VACATED;
    if (!next) return;
    status_->state(next);
    status_->setMessage("Starter terminated abnormally without reporting status.", 2);
    // Saved at once, so that a later restoreFromFile() finds the corrected state and not the one
    // the starter left.
    if (status_file_) status_file_->saveState(*status_);
}

void StartdStep::setStarterPid(int pid) {
    starter_pid_.store(pid);
}

// After delete_files(), move_files() or detachFiles() there is no status file object, and this
// returns kSfIoError without writing.
int StartdStep::saveToFile(const Status* state) {
    StatusFile* f = status_file_.get();
    if (!f) return kSfIoError;
    // One write for them all (and the state that goes with them).
    StatusFile::Batch b;
    // The starter's pid is not in this batch: setStarterPid() changes the member alone, while
    // restoreFromFile() expects the pid under kRecStarterPid.
    b.add(kRecClass, class_name_)
        .add(kRecOwnerUid, owner_uid_)
        .add(kRecCpuSoft, task_cpu_soft_limit_)
        .add(kRecCpuHard, task_cpu_hard_limit_)
        .add(kRecInitiators, initiators_)
        .add(kRecJobKey, jobKey)
        .add(kRecDispatchTime, dispatchTime)
        .add(kRecPrimary, primary_node_);
    if (state) b.addState(*state);
    return f->save(b) == kSfIoError ? kSfIoError : kSfOk;
}

// Needs initialize() first, which makes the status file object and clears the checkpoint start
// time that is set again here. The first required record that cannot be read ends the restore with
// its code; fields read before it keep their new values.
int StartdStep::restoreFromFile() {
    StatusFile* f = status_file_.get();
    if (!f) return kSfIoError;
    if (status_) {
        if (int rc = f->restoreState(*status_)) return rc;
    }
    // These three are read into locals, so the pid, job key and dispatch time of the step change
    // only when every required record was read.
    int pid = 0;
    int key = -1;
    int dispatch = 0;
    int rc = f->restore(kRecClass, class_name_);
    if (!rc) rc = f->restore(kRecOwnerUid, owner_uid_);
    // The name is not in the file but looked up from the uid; an unknown uid leaves it empty and
    // does not fail the restore.
    if (!rc) owner_name_ = startd::user_name(owner_uid_);
    if (!rc) rc = f->restore(kRecCpuSoft, task_cpu_soft_limit_);
    if (!rc) rc = f->restore(kRecCpuHard, task_cpu_hard_limit_);
    if (!rc) rc = f->restore(kRecStarterPid, pid);
    if (!rc) rc = f->restore(kRecInitiators, initiators_);
    if (!rc) rc = f->restore(kRecJobKey, key);
    if (!rc) rc = f->restore(kRecDispatchTime, dispatch);
    if (!rc) rc = f->restore(kRecPrimary, primary_node_);
    if (rc) return rc;
    starter_pid_.store(pid);
    jobKey = key;
    dispatchTime = dispatch;
    // What the starter wrote of its checkpoints, when it wrote any.
    int ckpt = 0;
    // From here on a missing record is no error: the member keeps its value and the result stays
    // 0.
    if (f->restore(kRecCkptState, ckpt) == kSfOk) checkpointing.store(ckpt == 1 ? 1 : 0);
    if (f->restore(kRecCkptTime, ckpt) == kSfOk) {
        ckptStarted.store(ckpt);
        editCkpt().ckptStartTime = ckpt;
    }
    if (f->restore(kRecCkptEndTime, ckpt) == kSfOk) ckptEndTime.store(ckpt);
    if (f->restore(kRecCkptEndRc, ckpt) == kSfOk) ckptEndRc.store(ckpt);
    return 0;
}

void StartdStep::delete_files() {
    if (status_file_ && status_file_->fileExists()) status_file_->remove();
    status_file_.reset();
    // The usage file path is built from the execute directory, so it is not touched before
    // initialize() has set one.
    if (!execute_dir_.empty()) startd::remove_usage_file(usageFile());
}

namespace {

// Moves `from` into `dir` under its own name; a missing file is no fault.
void move_into(const String& from, const String& dir) {
    // The name after the last slash is kept: /exec/a.1 moved into /done becomes /done/a.1. A name
    // without a slash is used whole.
    const char* base = std::strrchr(from.c_str(), '/');
    const String to = dir + "/" + (base ? base + 1 : from.c_str());
    // rename replaces a file of that name in `dir`, and it cannot cross file systems; when it
    // fails the file stays where it was.
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.c_str(), to.c_str(), errno);
}

}  // namespace

void StartdStep::move_files(const String& terminatedDir) {
    if (!status_file_) return;
    // The status file is nearly always there: the rename alone finds out.
    move_into(status_file_->path(), terminatedDir);
    // Dropped even when the move failed, so a second call does nothing. The path had to be read
    // before this.
    status_file_.reset();
    // Most steps have no usage file (no accounting event came).
    if (!execute_dir_.empty() && startd::may_exist(usageFile().path())) move_into(usageFile().path(), terminatedDir);
}

int StartdStep::recordUsageEvent(const String& name, int time, bool withUsage) {
    UsageEvent e;
    e.name = name;
    e.time = time;
    // Without a status, or with `withUsage` false, the event is still appended, its usage left as
    // UsageEvent sets it up.
    if (status_ && withUsage) {
        e.job = status_->rusage();
        e.starter = status_->starterRusage();
    }
    UsageFile f = usageFile();
    const int rc = execute_dir_.empty() ? kSfIoError : f.append(e);
    if (rc != kSfOk)
        dprintfx(D_ALWAYS, "Step %s: the accounting event %s cannot be written to %s, errno = %d.\n", id().c_str(),
                 name.c_str(), f.path().c_str(), errno);
    return rc;
}

void StartdStep::detachFiles() {
    // Lets go of the object and leaves the file on disk, unlike delete_files().
    status_file_.reset();
}

String StartdStep::starterUnixPath(const String& commDir) const {
    // Built from the pid of the moment, so the pid must be set first: pid 4321 in /comm gives
    // /comm/.4321_startd_sun.
    return commDir + "/." + String::format("%d", starterPid()) + "_startd_sun";
}

MachineQueue* StartdStep::unixStreamQueue(const String& commDir) {
    // The lock keeps two threads from each making a queue. The path is fixed by the first call; a
    // later call with another directory, or after a new pid, gets the same queue. Callers must not
    // release it.
    std::lock_guard<RankedMutex> g(queue_mutex_);
    if (!starter_queue_) starter_queue_ = new MachineQueue(starterUnixPath(commDir).c_str(), WQ_STREAM_SOCKET);
    return starter_queue_;
}

namespace {

// 2 when the dispatch times agree (the order is ignored), -1 when not.
int judge_duplicate(int known, int wanted) {
    // The results go out unchanged as those of accept_start_job_request(): a repeat of the same
    // order is harmless, another dispatch of a running step is a conflict.
    if (known == wanted) {
        dprintfx(D_ALWAYS, "Dispatch times for new request and already active step match, start order is ignored.\n");
        return 2;
    }
    dprintfx(D_ALWAYS,
             "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
    return -1;
}

}  // namespace

int StartdStep::accept_start_job_request(const String& terminatedDir, StartdStep* active, startd::SpareFiles* spares) {
    if (!status_file_) return 0;
    // A spare takes the place of a new file only where none is: the same
    // answer as the exclusive create.
    const int spare = spares ? spares->take(status_file_->path()) : 0;
    // take() answers 1, -1 or 0: a spare is in place, the path is occupied, or no spare was had.
    // Only the last goes on to create().
    const int made = spare > 0 ? kSfOk : spare < 0 ? kSfExists : status_file_->create();
    if (made == kSfExists) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().c_str(),
                 startd::dispatch_text(dispatchTime).c_str());
        // Not ours to remove: the file belongs to the step that is here.
        status_file_.reset();
        if (active) {
            dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", active->id().c_str(),
                     startd::dispatch_text(active->dispatchTime).c_str());
            return judge_duplicate(active->dispatchTime, dispatchTime);
        }
        dprintfx(D_ALWAYS,
                 "Unable to find already active step %s in starter table, attempting to reconstruct from status "
                 "file.\n",
                 id().c_str());
        // Our own object was dropped above, so the running step's file is opened anew, for reading
        // its dispatch time. If that cannot be read the order is rejected.
        StatusFile existing(execute_dir_, id());
        int known = 0;
        if (existing.restore(kRecDispatchTime, known) != kSfOk) return -1;
        return judge_duplicate(known, dispatchTime);
    }
    if (made != kSfOk) {
        status_file_.reset();
        return 0;
    }
    // Set before the save, so the first write already carries the accepted state.
    if (status_) status_->state(Status::START_ACCEPTED);
    const int rc = saveToFile(status_);
    if (rc != kSfOk) {
        // The file was made by this very call, so removing it cannot hurt another step.
        delete_files();
        return 0;
    }
    // Ended here already with this dispatch: said once more, not run again.
    StatusFile ended_file(terminatedDir, id());
    int ended_dispatch = 0;
    // Looked for once: most steps never ended here.
    const bool ended_here = ended_file.fileExists();
    // An ended file whose dispatch time differs or cannot be read does not stop the start; it is
    // removed below and the step runs.
    if (ended_here && ended_file.restore(kRecDispatchTime, ended_dispatch) == kSfOk && ended_dispatch == dispatchTime) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                 id().c_str(), startd::dispatch_text(dispatchTime).c_str());
        // The new status file was already made and saved by now, so it has to go again, or the
        // next order would find the step active.
        delete_files();
        return 2;
    }
    if (ended_here) ended_file.remove();
    // Usage left from an earlier run must go too: move_files() replaces it only if this run writes
    // a usage file of its own.
    startd::remove_usage_file(UsageFile(terminatedDir, id()));
    return 1;
}
