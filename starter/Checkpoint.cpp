// Checkpoints of a running step, in the starter. An order of the start
// daemon (or a report from inside the job) asks for one; the starter checks
// that one may start, asks its start daemon (a request update, answered on
// the same connection), runs the checkpoint program wqckptstarter as the
// step's owner, reads its result from a pipe, reports the outcome to the
// start daemon and carries out what the order asked for afterwards
// (continue, remove, hold or vacate the step). Records 19 to 22 of the
// status file keep the bookkeeping.
//
// The checkpoint file is "<tag>.0" or "<tag>.1", the tag being the step's
// checkpoint directory and file name: two generations, so that a failed
// checkpoint never destroys the last good one. The names come from the
// job command file: they never climb out of their directory and are only
// ever opened by the checkpoint program, which runs as the owner and
// follows no link it did not make.
//
// This platform has no kernel checkpoint and restart: a task's
// checkpoint-restart id is its process id, and a restart from a checkpoint
// succeeds without effect, so a restarted step's master ends at once with
// exit code 251.
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "JobMgr.h"
#include "SerialMgr.h"
#include "Starter.h"
#include "StarterCmds.h"
#include "StarterProcess.h"
#include "StatusMgr.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "proc/StatusFile.h"
#include "proc/UserCred.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "records/Step.h"
#include "records/Task.h"

namespace {

const char* pfx() {
    return Starter::stepPrefix();
}

// The fallback name serves messages written while no Starter object exists.
const char* prog() {
    return Starter::theStarter ? Starter::theStarter->programName().c_str() : "Waveq_starter";
}

const char* machine() {
    return Starter::theStarter ? Starter::theStarter->machineName().c_str() : "";
}

int nowSeconds() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// The text ends in a newline, as the log format in ckptStarterCompleted expects: there the end
// time follows the start time with no line break of its own. A time that cannot be converted gives
// "?\n", so the layout holds.
String calendar(int t) {
    time_t tt = t;
    char buf[64];
    struct tm tmv;
    if (!::localtime_r(&tt, &tmv) || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &tmv) == 0) return "?\n";
    return buf;
}

// The platform's checkpoint and restart calls: a task's id is its pid, a
// restart succeeds without doing anything, and the restored image never
// comes back.
int platform_mkcrid() {
    return 0;
}
int platform_getcrid(pid_t pid) {
    return static_cast<int>(pid);
}
int platform_restart(const String&, int, int, const String&, const String&) {
    return 0;
}
int platform_restart_wait() {
    return 0;
}

// What the checkpoint program's child runs on; filled by the parent before
// it forks, read by the child only.
struct CkptPlan {
    // Handed to execve as it stands, so no PATH search takes place.
    String path;
    std::vector<String> argv;
} g_ckpt;

// Runs in the forked child and never returns: it either becomes the checkpoint program or exits.
// Its non-zero exit codes reach ckptStarterCompleted through the wait status and make the
// checkpoint count as failed. The change to the owner comes first, so that everything opened or
// executed afterwards is subject to the owner's rights.
void ckptChild(StarterProcess* p) {
    p->jobMgr()->initCkptProcess();
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0) ::_exit(4);
    // If descriptor 0 was closed in the starter, open returns 0 itself; closing it then would take
    // standard input away again.
    if (devnull != 0) {
        ::dup2(devnull, 0);
        ::close(devnull);
    }
    ::dup2(p->pipeWrite(), 1);
    ::dup2(p->pipeWrite(), 2);
    // Output and error now both lead to the starter's pipe. The starter's other descriptors must
    // not leak into a program that runs as the owner, and an extra copy of the pipe's write end
    // would delay end of file for the reader.
    Process::close_descriptors_from(3);
    std::vector<char*> argv;
    // The pointers lead into the strings of g_ckpt, which stay valid until execve because the
    // child has its own copy of them.
    for (String& a : g_ckpt.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A clean environment: the program learns all it needs from its words.
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(g_ckpt.path.c_str(), argv.data(), env);
    ::_exit(4);
}

}  // namespace

// ---- names of the checkpoint files ---------------------------------------------------------

bool JobMgr::ckptNamesSafe(const String& dir, const String& file, String& why) {
    // Looks at each component between slashes, not at the text as a whole. In "a/../b" the second
    // component covers positions 2 and 3 and is "..", so the path climbs; "a..b" is one component
    // and passes. Empty components, from a double or trailing slash, pass too.
    auto climbs = [](const std::string& p) {
        size_t i = 0;
        while (i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (p.compare(i, j - i, "..") == 0 && j - i == 2) return true;
            i = j + 1;
        }
        return false;
    };
    const std::string d = dir.c_str(), f = file.c_str();
    // The names end up in messages and log lines, which a newline would split. The reason
    // therefore leaves the name itself out.
    if (d.find('\n') != std::string::npos || f.find('\n') != std::string::npos) {
        why = "the checkpoint directory or file name holds a newline";
        return false;
    }
    if (climbs(d)) {
        why = "the checkpoint directory " + dir + " holds a \"..\" component";
        return false;
    }
    // An empty directory is accepted, an empty file name is not: without it there would be nothing
    // to add the generation suffix to.
    if (f.empty() || climbs(f)) {
        why = "the checkpoint file name " + file + " is empty or holds a \"..\" component";
        return false;
    }
    // An absolute file name is accepted only without a directory. With one, setCkptFileTag joins
    // the two by a slash, so "/d" and "/f" would name something other than what was asked for.
    if (!d.empty() && f[0] == '/') {
        why = "the checkpoint file name " + file + " is not below the checkpoint directory " + dir;
        return false;
    }
    return true;
}

// Returns the generation, 0 or 1, whose file was modified last, or -1 if neither exists as a
// regular file or the owner's identity could not be taken on. The bracket object lives until the
// function returns, so both lookups happen as the owner.
int JobMgr::ckptGeneration(const String& tag, const UserIdentity* who) {
    std::unique_ptr<EuidBracket> as;
    if (who && geteuid() == 0) {
        as = std::make_unique<EuidBracket>(*who);
        if (!as->ok()) return -1;
    }
    int best = -1;
    struct timespec newest {};
    for (int g = 0; g < 2; ++g) {
        struct stat st;
        String name = String::format("%s.%d", tag.c_str(), g);
        // lstat does not follow a symbolic link, so a link bearing a generation's name is not
        // taken for a checkpoint.
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The comparison is strict down to the nanosecond: with equal times generation 0, seen
        // first, stays the best.
        if (best < 0 || st.st_mtim.tv_sec > newest.tv_sec ||
            (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
            best = g;
            newest = st.st_mtim;
        }
    }
    return best;
}

// Builds the common stem of the generation names and finds the newest generation. Returns -1 only
// when the names are refused, and then leaves tag alone; a missing checkpoint is no error and
// shows as generation -1 with return value 0.
int JobMgr::setCkptFileTag(String& tag, int& generation, String* why) {
    StepVars& v = step_->stepVars();
    String file = v.ckptFile;
    // A step that names no file gets one derived from its id, so two steps sharing a directory do
    // not share the default.
    if (file.empty()) file = step_->id() + ".ckpt";
    String dir = v.ckptDir;
    String reason;
    if (!ckptNamesSafe(dir, file, reason)) {
        if (why) *why = reason;
        generation = -1;
        return -1;
    }
    tag = dir.empty() ? stepPath(file) : stepPath(dir) + "/" + file;
    generation = ckptGeneration(tag, owner_known_ ? &owner_ : nullptr);
    return 0;
}

// Picks the generation to write so that it is never the newest one found. With ".0" newest, the
// new file is ".1" and old is ".0"; with ".1" newest it is the other way round. With none found
// the new file is ".0", and old names a ".1" that need not exist.
int JobMgr::setCkptFileNames(String& ckpt, String& error, String& old, String* why) {
    String tag;
    int gen = -1;
    if (setCkptFileTag(tag, gen, why) != 0) return -1;
    const int next = gen == 0 ? 1 : 0;
    ckpt = String::format("%s.%d", tag.c_str(), next);
    old = String::format("%s.%d", tag.c_str(), 1 - next);
    error = tag + ".err";
    return 0;
}

// The counterpart for reading: it takes the newest generation itself, not the other one. Without
// any checkpoint it still yields the name ending in ".0", so a caller must not take success to
// mean that the file exists.
int JobMgr::setRestartFileNames(String& ckpt, String& error, String* why) {
    String tag;
    int gen = -1;
    if (setCkptFileTag(tag, gen, why) != 0) return -1;
    ckpt = String::format("%s.%d", tag.c_str(), gen < 0 ? 0 : gen);
    error = tag + ".err";
    return 0;
}

// An explicit path wins; otherwise the program is looked for beside the starter. A starter at
// "/opt/w/starter" gives "/opt/w/wqckptstarter".
String JobMgr::ckptStarterPath() const {
    if (!ckpt_starter_path.empty()) return ckpt_starter_path;
    String starter = setting("STARTER");
    if (starter.empty()) starter = Starter::theStarter->programPath();
    // dirname may write into its argument, so it works on a copy, with the terminating null
    // included. Its result can point into that copy and is turned into a String before the copy
    // goes away.
    std::vector<char> buf(starter.c_str(), starter.c_str() + starter.length() + 1);
    return String(::dirname(buf.data())) + "/wqckptstarter";
}

// ---- the order and the checkpoint program ---------------------------------------------------

void JobMgr::ckptOrder(CkptParms* parms) {
    dprintfx(D_ALWAYS, "%s Checkpoint order (%s) ignored: this job step takes no checkpoint order.\n", pfx(),
             parms ? parms->typeName() : "?");
}

// Signals the first checkpoint program in the list and stops. The outcome is not handled here: it
// arrives when the program exits, through ckptStarterExit.
void JobMgr::signalCkptStarter(int sig) {
    for (StarterProcess* p : process_list_) {
        if (p->kind() != StarterProcess::CKPT_STARTER) continue;
        p->signalProcess(sig);
        dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n", pfx(), sig,
                 static_cast<int>(p->pid()));
        return;
    }
    dprintfx(D_ALWAYS,
             "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n", pfx());
}

// Called in the forked child only, since it ends the process on failure: exit code 3 if the owner
// is unknown, 1 if the credentials cannot be set. The process group of its own keeps signals sent
// to the starter's group away from the program.
void JobMgr::initCkptProcess() {
    ::setpgid(0, 0);
    // The owner's groups, group and user: the program can touch only what
    // the owner can.
    if (!owner_known_) ::_exit(3);
    if (setpcred(owner_) != 0) ::_exit(1);
    ::umask(stepUmask());
}

// Starts the checkpoint program for the running master task and returns without waiting for it.
// Return value 0 means that it runs and ckptStarterExit will finish the work; -1 means that
// ckptFailed has already told the start daemon and dealt with the pending action, so the caller
// must not report again.
int JobMgr::runCkptProcess(int type) {
    String text;
    TaskProcess* master = nullptr;
    for (StarterProcess* p : process_list_) {
        if (p->kind() != StarterProcess::MASTER_TASK || p->startupFailed()) continue;
        auto* tp = static_cast<TaskProcess*>(p);
        // A task without an instance record is accepted; one whose instance is in another state
        // than RUNNING has nothing to checkpoint.
        if (tp->instance() && tp->instance()->state() != TaskInstance::RUNNING) continue;
        master = tp;
        break;
    }
    if (!master) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     prog(), step_->id().c_str(), "READY");
        status_mgr_->ckptFailed(text);
        return -1;
    }
    // restartMaster stores an id in the task; a task that never went through a restart falls back
    // to its process id, the same value platform_getcrid would give.
    const int crid = master->crid() > 0 ? master->crid() : static_cast<int>(master->pid());
    String ckpt, err, old, why;
    if (setCkptFileNames(ckpt, err, old, &why) != 0) {
        text = String::format("%s: The checkpoint of job step %s is refused: %s.\n", prog(), step_->id().c_str(),
                              why.c_str());
        status_mgr_->ckptFailed(text);
        return -1;
    }
    // Types above 1 ask the program to end the step as part of the checkpoint.
    // ckptStarterCompleted repeats this test to learn whether the step was to be ended, so the two
    // must change together.
    const char* flag = type > 1 ? "terminate" : "continue";
    auto* p = new CkptStarterProcess(this);
    if (p->initPipe() != 0) {
        // errno is kept before the delete, which may change it. Deleting is enough here, because p
        // is not yet in the process list.
        int e = errno;
        delete p;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", prog(),
                     "wqckptstarter", e, std::strerror(e));
        status_mgr_->ckptFailed(text);
        return -1;
    }
    // Must be complete before the fork: the child reads its copy of g_ckpt, and nothing stored
    // later would reach it.
    g_ckpt.path = ckptStarterPath();
    g_ckpt.argv = {"wqckptstarter", ckpt, err, old, flag, String(crid)};
    dprintfx(D_CKPT,
             "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, crid=%d\n",
             pfx(), ckpt.c_str(), err.c_str(), old.c_str(), flag, crid);
    if (p->forkChild(&ckptChild) != 0) {
        int e = errno;
        delete p;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", prog(),
                     "wqckptstarter", e, std::strerror(e));
        status_mgr_->ckptFailed(text);
        return -1;
    }
    // From here on okayToCkpt refuses a second checkpoint and SerialMgr::taskCompletes puts off
    // the cleanup, until ckptStarterExit clears the flag.
    status_mgr_->setCkptStarterRunning(1);
    insertProcess(p);
    // The parent gives up its write end: as long as it held one, reading the pipe could not reach
    // end of file after the program's exit.
    p->closePipe(1);
    // The lambda captures nothing, so that it can serve as a plain function pointer; the process
    // object travels as the void pointer.
    Starter::theStarter->registerFd(
        p->pipeRead(), [](void* a) { static_cast<CkptStarterProcess*>(a)->readPipe(); }, p);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", pfx(), g_ckpt.path.c_str(),
             static_cast<int>(p->pid()), processCount());
    return 0;
}

// Takes the program out of the list, evaluates its result and frees it. The running flag falls
// before the evaluation, since the action enforced there may end the step, and a flag still set
// would hold back its cleanup. The delete must come after ckptStarterCompleted, which reads the
// results from p.
void JobMgr::ckptStarterExit(CkptStarterProcess* p) {
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Checkpoint start process (%d) exited, process_count=%d.\n", pfx(),
             static_cast<int>(p->pid()), processCount());
    status_mgr_->setCkptStarterRunning(0);
    status_mgr_->ckptStarterCompleted(p);
    delete p;
    // If the master ended while the program ran, taskCompletes left the cleanup undone; with no
    // process remaining, it is caught up on here.
    if (process_list_.empty()) {
        cancelExitTimer();
        // The action after the checkpoint may have ended the step already.
        if (!cleaned_up_) cleanupJob();
    }
}

// Carries out what the order wanted after the checkpoint. rc is 0 for a good checkpoint;
// terminated tells that the program was asked to end the step, in which case only the exit timer
// is armed instead of sending a signal.
void JobMgr::enforceActionAfterCkpt(int rc, int terminated) {
    const int action = step_->ckpt().ckptPendingType;
    // Cleared before acting, so that one order has its effect once: a later call finds 0 and falls
    // to the default case.
    step_->editCkpt().ckptPendingType = 0;
    switch (action) {
        case CkptParms::CKPT_AND_TERMINATE:
            // Without a good checkpoint the step keeps running; ending it now would lose the work
            // done since the last one.
            if (rc != 0) return;
            status_mgr_->stepTerminated(Status::REMOVED);
            if (terminated)
                armExitTimer();
            else
                terminateStep(SIGTERM);
            return;
        case CkptParms::CKPT_AND_HOLD:
        case 4:
            if (rc != 0) return;
            status_mgr_->stepTerminated(Status::VACATED);
            if (terminated)
                armExitTimer();
            else
                terminateStep(SIGUSR1);
            return;
        case 5:
            // A vacate: the step ends whether the checkpoint was taken or not.
            status_mgr_->stepTerminated(Status::VACATED);
            // Only a successful terminating checkpoint is taken to have ended the step. After a
            // failed one, for instance when returnCkptStartFailure passes -1 and 0, the step still
            // runs and needs the signal.
            if (terminated && rc == 0)
                armExitTimer();
            else
                terminateStep(SIGUSR1);
            return;
        default:
            return;
    }
}

// ---- restart from a checkpoint ----------------------------------------------------------------

int JobMgr::restartMaster(TaskProcess* p) {
    int crid = -1;
    // Makes at most ten attempts, a second apart. Here platform_getcrid returns the process id,
    // which is at least 1 for a real child, so the first pass leaves the loop.
    for (int tries = 0; tries < 10; ++tries) {
        crid = platform_getcrid(p->pid());
        if (crid >= 1) break;
        if (crid < 0)
            dprintfx(D_ALWAYS, "%s Error getting checkpoint/restart group id for process %d, errno=%d).\n", pfx(),
                     static_cast<int>(p->pid()), errno);
        ::sleep(1);
    }
    // Kept for later checkpoints: runCkptProcess prefers this id when it is positive.
    p->setCrid(crid);
    String ckpt, err, why;
    if (setRestartFileNames(ckpt, err, &why) != 0) {
        String text =
            String::format("%s: Restart of job step %s is refused: %s.\n", prog(), step_->id().c_str(), why.c_str());
        return stepError(text, Status::REMOVED);
    }
    String data = setRestartData();
    // The logged length counts the terminating null as well, hence the added 1.
    dprintfx(D_CKPT,
             "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, rst_buffer=%s, "
             "crid=%d.\n",
             pfx(), ckpt.c_str(), err.c_str(), static_cast<int>(data.length()) + 1, data.c_str(), crid);
    // The error file lies where the owner says: removed as the owner.
    auto removeErr = [&] {
        if (!owner_known_) return;
        EuidBracket as(owner_);
        if (as.ok()) ::unlink(err.c_str());
    };
    // Removes what an earlier attempt may have left, so that an error file found afterwards
    // belongs to this restart.
    removeErr();
    if (platform_restart(ckpt, crid, 3649, data, err) != 0) {
        String text;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 6, 20,
                     "%s: Restart from checkpoint file, %s, failed with the following error: primary error code = "
                     "%d, secondary error code = %08x/%08x, error msg len = %d, error msg = %s",
                     prog(), ckpt.c_str(), -1, 0, 0, 0, "");
        return stepError(text, Status::REMOVED);
    }
    // Reached on success only: the failure return above leaves the error file in place.
    removeErr();
    return 0;
}

// Runs in the process that stands in for the master on a restart and does not return. The low
// eight bits of -5 are 0xfb, which is the 251 seen as the exit code.
void JobMgr::restartChild() {
    platform_mkcrid();
    platform_restart_wait();
    // The restored image would have taken this process over.
    ::_exit(-5 & 0xff);
}

// ---- the serial step's checkpoint ---------------------------------------------------------------

void SerialMgr::ckptOrder(CkptParms* parms) {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", pfx(), parms->typeName());
    if (parms->type == CkptParms::ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    // Stored before the checks, because each failure path ends in enforceActionAfterCkpt, which
    // reads it. An order of type 5 thus vacates the step even if no checkpoint can start.
    step()->editCkpt().ckptPendingType = parms->type;
    // The start daemon sends the limit the order leaves in force: the
    // messages of the limits name it.
    if (parms->ckptTimeLimit.hard() >= 0 || parms->ckptTimeLimit.soft() >= 0)
        step()->stepVars().ckptTimeLimit.set(parms->ckptTimeLimit.hard(), parms->ckptTimeLimit.soft());
    StatusMgr* sm = statusMgr();
    // On refusal okayToCkpt has already sent the failure.
    if (!sm->okayToCkpt()) return;
    String text;
    if (sm->requestCkpt(nowSeconds(), text)) {
        // The start is recorded only once the program runs. runCkptProcess reports its own
        // failures, while requestCkpt merely fills in text, which the else branch has to send.
        if (runCkptProcess(parms->type) == 0) sm->saveCkptStartData();
    } else {
        sm->returnCkptStartFailure(text);
    }
}

// Interrupts the checkpoint program if there is one, since it can then report its result in order.
// Otherwise the whole process group of the master gets the SIGINT; with neither process in the
// list nothing happens.
void SerialMgr::softCkptLimitExceeded() {
    StarterProcess* ckpt = nullptr;
    StarterProcess* master = nullptr;
    for (StarterProcess* p : processList()) {
        if (p->kind() == StarterProcess::CKPT_STARTER && !ckpt) ckpt = p;
        if (p->kind() == StarterProcess::MASTER_TASK && !master) master = p;
    }
    if (ckpt) {
        ckpt->signalProcess(SIGINT);
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process "
                 "(%d).\n",
                 pfx(), static_cast<int>(ckpt->pid()));
    } else if (master) {
        master->signalProcessGroup(SIGINT);
        dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
                 pfx(), static_cast<int>(master->pid()));
    }
}

// A non-zero return means that the cleanup waits for the checkpoint program; ckptStarterExit does
// it once the process list is empty.
int SerialMgr::taskCompletes() {
    if (statusMgr()->ckptStarterRunning()) return statusMgr()->ckptStarterRunning();
    return cleanupJob();
}

String SerialMgr::setRestartData() {
    return restartDataText(environment());
}

// Produces a header with a four-digit line count, then the variables, one to a line. setRestartEnv
// returns 7, so the text begins "WAVEQENVC 0007 ".
String SerialMgr::restartDataText(const Environment& env) {
    String text = "WAVEQENVC 0000 ";
    int count = env.setRestartEnv(text);
    // The count over the four zeros after the ten-character prefix.
    String digits = String::format("%04d", count);
    std::string t = text.c_str();
    // "WAVEQENVC " fills positions 0 to 9, so the count takes 10 to 13. Cutting it to four
    // characters keeps the replacement from shifting the text behind it.
    t.replace(10, 4, std::string(digits.c_str()).substr(0, 4));
    return String(t.c_str());
}

// ---- the status manager's side ----------------------------------------------------------------

bool StatusMgr::okayToCkpt() {
    const int st = state();
    String text;
    if (st == Status::SOME_RUNNING || st == Status::RUNNING) {
        // Both flags count: the first covers the time from the daemon's consent to the final
        // report, the second the life of the program itself.
        if (!step_->ckpt().ckptInProgress && !ckpt_starter_running_) return true;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                     "progress.\n",
                     prog(), step_->id().c_str());
    } else {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     prog(), step_->id().c_str(), stateName());
    }
    returnCkptStartFailure(text);
    dprintfx(D_ALWAYS, "%s Checkpoint can not be started for the following reason: %s\n", Starter::stepPrefix(),
             text.c_str());
    return false;
}

// The transaction gets a pointer to the caller's object, not a copy. requestCkpt reads the reply
// from that object right after this call.
int StatusMgr::sendCkptUpdate(CkptUpdateData& update) {
    auto* t = new StarterCkptUpdateOutboundTransaction(&update);
    return Starter::theStarter->enqueueToStartd(t);
}

// Asks the start daemon for consent. On success the step is marked as checkpointing from the given
// time; on failure the step's checkpoint fields stay untouched and message holds the reason, which
// the caller passes to returnCkptStartFailure.
bool StatusMgr::requestCkpt(int time, String& message) {
    const char* id = step_->id().c_str();
    bool ok = false;
    if (step_->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
                     "job step.\n",
                     prog(), id);
    } else if (step_->ckpt().ckptInProgress) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                     "progress.\n",
                     prog(), id);
    } else {
        CkptUpdateData u;
        u.stepId = step_->id();
        u.event = CkptUpdateData::REQUEST;
        u.time = time;
        u.get_ref(nullptr);
        if (sendCkptUpdate(u) != 0) {
            dprintfToBuf(message, D_NLS | D_NOHEADER, 6, 14,
                         "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                         "the %s on node %s.\n",
                         prog(), id, "Startd", machine());
        } else if (u.reply == 1) {
            dprintfx(D_ALWAYS, "%s Request to checkpoint was accepted by Startd.\n", Starter::stepPrefix());
            step_->editCkpt().ckptInProgress = 1;
            step_->editCkpt().ckptStartTime = time;
            // Flags left from an earlier checkpoint would make ckptStarterCompleted blame a time
            // limit for a failure of this one.
            soft_ckpt_limit_ = 0;
            hard_ckpt_limit_ = 0;
            ok = true;
        } else {
            dprintfx(D_ALWAYS, "%s Request to checkpoint was denied by Startd.\n", Starter::stepPrefix());
            dprintfToBuf(message, D_NLS | D_NOHEADER, 6, 12,
                         "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                         "progress.\n",
                         prog(), id);
        }
    }
    if (!ok)
        dprintfx(D_ALWAYS, "%s Request to checkpoint failed for the following reason: %s\n", Starter::stepPrefix(),
                 message.c_str());
    return ok;
}

// For a checkpoint that never got as far as the program: the update carries a reason but no times.
// The -1 and 0 passed on say that it failed and that the step was not ended.
void StatusMgr::returnCkptStartFailure(const String& message) {
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", Starter::stepPrefix(),
             message.c_str());
    CkptUpdateData u;
    u.stepId = step_->id();
    u.event = CkptUpdateData::START_FAIL;
    u.message = message;
    u.get_ref(nullptr);
    sendCkptUpdate(u);
    step_->editCkpt().ckptInProgress = 0;
    step_->editCkpt().ckptStartTime = 0;
    mgr_->enforceActionAfterCkpt(-1, 0);
}

// For a failure after the daemon gave its consent, as in runCkptProcess. Unlike a start failure it
// reports a start and an end time, so the start time must be read before it is reset below.
void StatusMgr::ckptFailed(const String& message) {
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", Starter::stepPrefix(),
             message.c_str());
    CkptUpdateData u;
    u.stepId = step_->id();
    u.event = CkptUpdateData::FAILED;
    u.returnCode = -1;
    u.message = message;
    u.startTime = step_->ckpt().ckptStartTime;
    u.endTime = nowSeconds();
    u.get_ref(nullptr);
    sendCkptUpdate(u);
    step_->editCkpt().ckptInProgress = 0;
    step_->editCkpt().ckptStartTime = 0;
    mgr_->enforceActionAfterCkpt(-1, 0);
}

// Joins two sources: the wait status tells how the program ended, and the values read from the
// pipe tell how the checkpoint went. The pipe's values go into the report only if the program
// exited with code 0.
void StatusMgr::ckptStarterCompleted(CkptStarterProcess* p) {
    const int ws = p->waitStatus();
    // The masks split the raw wait status. A child that stopped in initCkptProcess for want of an
    // owner gives 0x0300: signal 0, no core, exit code 3.
    dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::stepPrefix(), ws & 0x7f, ws & 0x80, (ws >> 8) & 0xff);
    const int end = nowSeconds();
    // Without a recorded start the end time stands in, so the report shows a duration of zero
    // instead of one counted from 1970.
    const int start = step_->ckpt().ckptStartTime > 0 ? step_->ckpt().ckptStartTime : end;
    dprintfx(D_CKPT,
             "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
             "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
             Starter::stepPrefix(), calendar(start).c_str(), calendar(end).c_str(), p->returnCode(), p->primaryError(),
             p->secondaryErrorHigh(), p->secondaryErrorLow(), p->message().c_str());
    CkptUpdateData u;
    u.stepId = step_->id();
    u.event = CkptUpdateData::END;
    u.startTime = start;
    u.endTime = end;
    u.time = end;
    const WqLimit& lim = step_->stepVars().ckptTimeLimit;
    String text;
    const bool signalled = WIFSIGNALED(ws);
    const int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
    if (signalled || code != 0) {
        u.returnCode = -1;
        // A SIGKILL alone may come from anywhere; only together with the flag is it put down to
        // the hard limit.
        if (signalled && WTERMSIG(ws) == SIGKILL && hard_ckpt_limit_)
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 49,
                         "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog(), lim.name().c_str(),
                         lim.soft(), lim.hard());
        else
            dprintfToBuf(text, D_NLS | D_NOHEADER, 6, 16,
                         "%s: Checkpoint operation failed because the process initiating the checkpoint terminated "
                         "abnormally (exit code = %d signal = %d).\n",
                         prog(), code, signalled ? WTERMSIG(ws) : 0);
        u.message = text;
    } else {
        u.returnCode = p->returnCode();
        u.primaryError = p->primaryError();
        u.secondaryErrorHigh = p->secondaryErrorHigh();
        u.secondaryErrorLow = p->secondaryErrorLow();
        u.message = p->message();
        if (p->primaryError() == 4) {
            if (soft_ckpt_limit_) {
                dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 50,
                             "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog(),
                             lim.name().c_str(), lim.soft(), lim.hard());
                u.message += text;
            }
            if (hard_ckpt_limit_) {
                // Emptied first, so that the soft limit's text cannot enter the message a second
                // time.
                text = String();
                dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 49,
                             "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog(),
                             lim.name().c_str(), lim.soft(), lim.hard());
                u.message += text;
            }
        }
    }
    u.get_ref(nullptr);
    sendCkptUpdate(u);
    // Must precede saveCkptEndData, which writes this field to the status file.
    step_->editCkpt().ckptInProgress = 0;
    step_->editCkpt().ckptStartTime = 0;
    // The start, not the end, is recorded, and only for a good checkpoint: work done after the
    // start need not be in the file.
    if (u.returnCode == 0) step_->editCkpt().goodCkptTime = start;
    saveCkptEndData(end, p->returnCode());
    // The pending type is evaluated before the call, which resets it to 0.
    mgr_->enforceActionAfterCkpt(u.returnCode, step_->ckpt().ckptPendingType > 1);
}

// The end and return records are zeroed so that the values of the previous checkpoint are not read
// as belonging to this one.
void StatusMgr::saveCkptStartData() {
    sf_->save(kCkptInProgressRecord, step_->ckpt().ckptInProgress);
    sf_->save(kCkptStartRecord, step_->ckpt().ckptStartTime);
    sf_->save(kCkptEndRecord, 0);
    sf_->save(kCkptReturnRecord, 0);
}

void StatusMgr::saveCkptEndData(int endTime, int returnCode) {
    sf_->save(kCkptInProgressRecord, step_->ckpt().ckptInProgress);
    sf_->save(kCkptEndRecord, endTime);
    sf_->save(kCkptReturnRecord, returnCode);
}
