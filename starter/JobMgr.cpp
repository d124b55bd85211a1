/*
 * Drives one job step from its start to the starter's exit as a chain: a link either starts a
 * child process and returns, and that child's exit handler calls the next link, or it has nothing
 * to start and calls the next link itself. runJob leads through accounting, prolog, continueSetup
 * and the user-environment prolog to runMaster; cleanupJob leads through the two epilogs and
 * disableZxAcct to stepComplete. Errors, orders and limits record the reason in the status manager
 * first and then call terminateStep, which signals the children in process_list_ or, when there
 * are none, enters cleanupJob directly.
 */
#include "JobMgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "Starter.h"
#include "StarterCmds.h"
#include "StarterProcess.h"
#include "StatusMgr.h"
#include "TaskLaunch.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "proc/Mailer.h"
#include "proc/StatusFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"
#include "trans/MachineQueue.h"

namespace {

const char* pfx() {
    return Starter::stepPrefix();
}

String errText(int e) {
    return std::strerror(e);
}

// What the forked children of the owner's kinds run on; filled by the
// parent before it forks, read by the child only.
struct ChildPlan {
    // runUeProlog, runMaster and runUeEpilog each set all three fields before they fork, so
    // nothing of an earlier launch is carried into the next one.
    std::vector<String> env;
    std::vector<String> argv;
    // Used by execAsOwner; empty means that the child stays in the directory it inherits. The
    // master task goes to the step's initial directory by other ways.
    String dir;
} g_plan;

}  // namespace

// Takes ownership of `job`, which the destructor deletes, and works on its step 0 alone. With no
// job or no step, step_ and master_task_ stay null, which is why several methods test them.
JobMgr::JobMgr(Job* job) : job_(job) {
    step_ = job_ ? job_->step(0) : nullptr;
    String dir = setting("EXECUTE");
    status_file_ = std::make_unique<StatusFile>(dir, step_ ? step_->id() : String());
    // The start daemon makes the file when it accepts the step; a starter
    // started by hand (or a test) makes its own.
    if (!status_file_->fileExists()) status_file_->create();
    status_mgr_ = std::make_unique<StatusMgr>(step_, status_file_.get(), this);
    master_task_ = step_ ? step_->masterTask() : nullptr;
    // When the timer runs out, killStep sends SIGKILL to what the earlier signal did not end.
    exit_timer_ = std::make_unique<StarterTimer>([this] { killStep(); });
    program_name_ = Starter::theStarter ? Starter::theStarter->programName() : String("Waveq_starter");
    environment_.initEnv(step_);
    // The four paths are read once, here. An empty path is not an error: the link of the chain
    // that would run the program logs the fact and passes on.
    prolog_path_ = setting("JOB_PROLOG");
    epilog_path_ = setting("JOB_EPILOG");
    ue_prolog_path_ = setting("JOB_USER_PROLOG");
    ue_epilog_path_ = setting("JOB_USER_EPILOG");
}

// The timer goes before the processes because its callback, killStep, walks process_list_.
JobMgr::~JobMgr() {
    if (staged_fetch_) staged_fetch_->rel_ref(nullptr);
    exit_timer_.reset();
    for (StarterProcess* p : process_list_) delete p;
    delete job_;
}

// `e` is the errno of the failed call. Callers copy it before they delete the process object or do
// anything else that could change errno.
String JobMgr::forkFailure(const char* what, int e) const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_.c_str(), what, e, std::strerror(e));
    return text;
}

// Gives 0 when there is no step, no starter or no configuration; a nice increment of 0 leaves the
// priority as it is.
int JobMgr::classNice() const {
    if (!step_ || !Starter::theStarter) return 0;
    // The class's stanza (or the default one) read directly, as its record
    // reads it: building the records of every stanza for one number cost
    // a starter more than the rest of its configuration.
    std::shared_ptr<const ConfigSnapshot> snap = Starter::theStarter->theConfig();
    if (!snap) return 0;
    return snap->find_stanza_or_default(step_->stepVars().jobClass.c_str(), StanzaType::Class)
        .getInt(wq::setting::NICE);
}

// Without machine settings the result is an empty string, which callers take as "not configured",
// for instance a prolog that is not run.
String JobMgr::setting(const char* keyword) const {
    const SettingSource* s = Starter::theStarter ? Starter::theStarter->machineSettings() : nullptr;
    return s ? s->getString(keyword) : String();
}

// The mask keeps the nine permission bits: a stored 01027 becomes 027. Without a step the result
// is 022.
mode_t JobMgr::stepUmask() const {
    return step_ ? static_cast<mode_t>(step_->umask & 0777) : 022;
}

// An absolute name is returned unchanged; "out" with the initial directory /home/u becomes
// /home/u/out. An empty name would give the directory itself, so callers deal with empty names
// before they come here. Needs a step.
String JobMgr::stepPath(const String& name) const {
    if (name.startsWith("/")) return name;
    return step_->stepVars().initialDir + "/" + name;
}

// The newest process stands first, so the loops that send signals reach the children in the
// reverse order of their start.
void JobMgr::insertProcess(StarterProcess* p) {
    process_list_.insert(process_list_.begin(), p);
}

// Takes the pointer out without deleting the object; an exit handler still reads the wait status
// and pid from it afterwards. A pointer that is not in the list changes nothing.
void JobMgr::removeProcess(StarterProcess* p) {
    process_list_.erase(std::remove(process_list_.begin(), process_list_.end(), p), process_list_.end());
}

// Started whenever a terminating signal has been sent, so that a child that ignores it is killed
// after kExitTimerMs.
void JobMgr::armExitTimer() {
    exit_timer_->arm(kExitTimerMs);
}

void JobMgr::cancelExitTimer() {
    exit_timer_->cancel();
}

// Takes the exit status out of a wait status and reads values above 128 as negative. A wait status
// of 0xfe00 holds 254 and gives -2, while 128 stays 128. checkPrivExit relies on the negative
// values.
int JobMgr::signedExit(int ws) {
    int b = (ws >> 8) & 0xff;
    return b > 128 ? b - 256 : b;
}

void JobMgr::runSlaveTask(int fd, int) {
    if (fd >= 0) ::close(fd);
}

// Returns 0 with owner_ filled and owner_known_ set, or 1 with the reason in `text`. Later code
// tests owner_known_ before it acts as the owner, since after a failure owner_ says nothing
// reliable.
int JobMgr::resolveOwner(String& text) {
    Credential* c = job_->credential();
    if (!c) {
        text = program_name_ + ": The job carries no credential.\n";
        return 1;
    }
    int rc = verifyJobOwner(*c, &owner_, Starter::theStarter->handedOwner());
    if (rc != kOwnerOk) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 20, "%s: Uid cannot be verified on %s.\n", program_name_.c_str(),
                     Starter::theStarter->machineName().c_str());
        text += String(ownerCheckText(rc)) + "\n";
        return 1;
    }
    owner_known_ = true;
    return 0;
}

// ---- the chain --------------------------------------------------------------

int JobMgr::runJob() {
    status_mgr_->stepInitialization();
    Credential* c = job_->credential();
    // A step without a credential is refused in the same way as a privileged one, and the message
    // then shows uid and gid as -1.
    if (!c || c->isPrivileged()) {
        String text;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n",
                     program_name_.c_str(), c ? static_cast<int>(c->uid()) : -1, c ? static_cast<int>(c->gid()) : -1);
        return stepError(text, Status::REJECTED);
    }
    if (getFullJob() == 1) return 1;
    Environment::Site site;
    site.release = "Waveq 1.0";
    site.commDir = Starter::theStarter->configuredCommDir();
    // An unset port reads as 0, because atoi gives 0 for an empty text.
    site.startdPort = std::atoi(setting("STARTD_STREAM_PORT").c_str());
    site.starterPid = static_cast<int>(::getpid());
    site.stepType = jobType();
    // Kept in class_nice_ as well, because the master task's launch uses it long after `site` is
    // gone.
    site.nice = class_nice_ = classNice();
    if (std::shared_ptr<const ConfigSnapshot> snap = Starter::theStarter->theConfig()) {
        // Two conditions must hold together: the step itself is preemptable, and the cluster
        // either runs the gang scheduler or has preemption switched on. A preemptable step on a
        // cluster with neither gets false.
        const bool gang = wq::configured_scheduler_kind(snap->cluster()) == wq::SchedulerKind::Gang;
        site.preemption =
            step_->preemptable > 0 && (gang || snap->cluster().getInt(wq::setting::PREEMPTION_SUPPORT) > 0);
    }
    environment_.initPrologEnv(step_, site, status_file_.get());
    environment_.initTaskEnv();
    // The host list has to be built first, as initResourceList takes it as input and gets the
    // status file to save its variables in.
    if (master_task_) {
        buildHostList();
        environment_.initResourceList(host_list_, status_file_.get());
    }
    return enableZxAcct();
}

// Reached when the prolog succeeded or none is configured. The owner is resolved before the
// credential exchange because making the run directory, which can happen during that exchange,
// needs owner_. Every failure ends in stepError with REJECTED, and the 1 it returns stops the
// chain.
int JobMgr::continueSetup() {
    String text;
    String exec_dir = setting("EXECUTE");
    setCkptVars();
    // The execute directory stays the starter's working directory, and so that of a child whose
    // plan names no directory of its own, such as the user-environment prolog.
    if (::chdir(exec_dir.c_str()) != 0) {
        // Copied at once: building the message makes further calls, such as geteuid and the
        // lookups of names, and errno must not depend on them.
        int e = errno;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 2,
                     "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_.c_str(),
                     "execute", exec_dir.c_str(), Starter::theStarter->machineName().c_str(),
                     static_cast<int>(geteuid()), e, std::strerror(e));
        return stepError(text, Status::REJECTED);
    }
    if (resolveOwner(text)) return stepError(text, Status::REJECTED);
    // The schedule daemon's word on the owner must be the job's.
    Credential* got = nullptr;
    Starter::theStarter->transactionResult = Starter::kTxOk;
    // The transaction and the callback below both hold the address of the local `got`, so they may
    // use it only while enqueueToSchedd runs, before this function returns.
    auto* t = new GetCredentialsOutboundTransaction(step_->id(), &got);
    // Once that word is checked, the master task's run directory is made
    // and its executable asked for on the same connection (one opening and
    // authentication fewer); what came of it is masterSetup's to tell.
    t->setReceived([this, &got](OutboundTransAction* self) {
        MachineQueue* q = self->queue();
        // With a missing or foreign credential nothing is created on disk and no executable is
        // asked for. The callback returns silently; the checks after the exchange report the
        // error.
        if (!master_task_ || !got || !sameOwner(*got) || !q) return;
        run_dir_state_ = prepareRunDir(run_dir_error_);
        if (run_dir_state_ != 0) return;
        staged_fetch_ = new GetExecutableOutboundTransaction(this, staged_executable_, &staged_fetch_error_);
        // This reference keeps the transaction alive after the queue has finished with it, because
        // masterSetup still reads its status. It is given back there, or in the destructor if
        // masterSetup is not reached.
        staged_fetch_->get_ref(nullptr);
        q->enQueue(staged_fetch_, nullptr);
    });
    Starter::theStarter->enqueueToSchedd(t);
    // Frees the credential on every way out of the function, the error returns included.
    std::unique_ptr<Credential> hold(got);
    // A credential arrives only when the exchange succeeded.
    if (!got) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 22, "%s: Cannot get user credentials from Schedd.\n",
                     program_name_.c_str());
        return stepError(text, Status::REJECTED);
    }
    if (!sameOwner(*got)) {
        text = program_name_ + ": The schedule daemon's credential (" + got->uname() + ") is not the job's (" +
               job_->credential()->uname() + ").\n";
        return stepError(text, Status::REJECTED);
    }
    // A 1 from masterSetup means that stepError has been called already, so it is not called a
    // second time here.
    if (master_task_ && masterSetup() == 1) return 1;
    // Must exist before a task is started: a forked child that cannot be set up reports its reason
    // over this socket, in startupFailure.
    if (Starter::theStarter->childListenSocket(step_, text) != 0) return stepError(text, Status::REJECTED);
    setupTaskProcessAttrs();
    return runUeProlog();
}

// Both uid and user name must match, so a name that now maps to another uid, or two names with one
// uid, are told apart. The job's credential must exist; resolveOwner has checked that.
bool JobMgr::sameOwner(const Credential& c) const {
    return c.uid() == job_->credential()->uid() && c.uname() == job_->credential()->uname();
}

int JobMgr::setupComplete() {
    status_mgr_->setupComplete();
    return runMaster();
}

// Start of the closing half of the chain. It is entered when no process is left to wait for, when
// the user-environment prolog failed, and at the end of a recovery. tracker_ is null when no
// master task launch began tracking, and there is then nothing to sweep.
int JobMgr::cleanupJob() {
    cleaned_up_ = true;
    // Whatever the task left (in the background, in a session of its own)
    // ends before the step is reported ended.
    if (tracker_) tracker_->sweep(kSweepMs);
    auto* t = new UserTasksTerminatedOutboundTransaction(step_->id());
    Starter::theStarter->enqueueToStartd(t);
    cleanupTaskProcessAttrs();
    return runUeEpilog();
}

// The end of the chain: the final state is recorded before the starter is told to exit.
int JobMgr::stepComplete() {
    status_mgr_->stepComplete();
    Starter::theStarter->exit(0);
    return 0;
}

// Returns 1 in every case, so that a caller can write "return stepError(...)". The reason is
// recorded before terminateStep because, with no process running, that call enters cleanupJob at
// once and may go on through the epilogs before it returns.
int JobMgr::stepError(const String& text, int code) {
    dprintfx(D_ALWAYS, "%s Jop step is being terminated (process count = %d).\n", pfx(), processCount());
    // With two or more tasks started, REJECTED is turned into VACATED; with none or one it stays
    // REJECTED.
    if (code == Status::REJECTED && status_mgr_->startedTasks() > 1) code = Status::VACATED;
    status_mgr_->stepTerminated(text, code);
    terminateStep(SIGTERM);
    return 1;
}

// SIGKILL goes the same way as the first signal, so the timer is armed again for as long as there
// are processes to signal.
void JobMgr::killStep() {
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", pfx());
    terminateStep(SIGKILL);
}

// ---- child set-up of the spawned kinds ----------------------------------------

int JobMgr::initSpawnedChild(StarterProcess* p) {
    switch (p->kind()) {
        case StarterProcess::PROLOG:
        case StarterProcess::EPILOG:
            return Starter::theStarter->setWaveQUid() == 0 ? 0 : -1;
        case StarterProcess::ZX_ACCT_START:
        case StarterProcess::ZX_ACCT_STOP:
            return ::seteuid(0) == 0 ? 0 : -1;
        default:
            return 0;
    }
}

namespace {

// A site program run as root: clean environment (rootSafe entries only),
// no descriptor but /dev/null, a group of its own, the administrator's
// home as its directory.
int spawnSiteProgram(StarterProcess* p, const String& path, const std::vector<String>& env, const String& dir) {
    // The child takes on the administrator's identity with its groups:
    // looked up here, not after the fork.
    Starter::theStarter->loadAdminGroups();
    SpawnOptions o;
    o.path = path;
    o.argv = {path};
    // Drops whatever a new SpawnOptions holds, so that the child's environment is exactly the list
    // filtered below.
    o.env.clear();
    for (const String& e : env)
        if (Environment::rootSafe(e)) o.env.push_back(e);
    o.directory = dir;
    // With a group of its own, a signal to the program's process group also reaches the programs
    // it has started and does not reach the starter.
    o.processGroup = 1;
    return p->spawn(o);
}

}  // namespace

// ---- accounting programs ---------------------------------------------------------

int JobMgr::enableZxAcct() {
    struct stat st;
    const SettingSource* s = Starter::theStarter ? Starter::theStarter->machineSettings() : nullptr;
    // The machine's switch first; the program must be root's own file.
    bool on = s && s->getBool(wq::setting::EXCLUSIVE_ACCOUNTING) && step_->stepVars().nodeUsage == Step::NOT_SHARED &&
              ::stat(zx_start_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    if (!on) return runProlog();
    status_mgr_->zxAcctEnabled();
    dprintfx(D_FULLDEBUG, "%s Using execv to start ZX accounting program, \"%s\".Uid(%s)\n", pfx(),
             zx_start_path.c_str(), String(static_cast<int>(acctUid())).c_str());
    if (startZxAcct(StarterProcess::ZX_ACCT_START, zx_start_path) != 0) return runProlog();
    return 0;
}

// The start program runs before continueSetup has resolved the owner, so the uid then comes from
// the job's credential. By the time of the stop program the verified uid is normally known and is
// preferred.
uid_t JobMgr::acctUid() const {
    if (owner_known_) return owner_.uid;
    return job_->credential() ? job_->credential()->uid() : 0;
}

int JobMgr::startZxAcct(int kind, const String& path) {
    auto* p = new StarterProcess(kind, this);
    SpawnOptions o;
    o.path = path;
    // The program gets the owner's uid as its one argument: for uid 1001 the words are the path
    // and "1001".
    o.argv = {path, String(static_cast<int>(acctUid()))};
    if (p->spawn(o) != 0) {
        // Saved before the delete, which is free to change errno. The other start failures in this
        // code follow the same order.
        int e = errno;
        delete p;
        status_mgr_->zxAcctFailed(forkFailure("ZX accounting program", e));
        return -1;
    }
    insertProcess(p);
    dprintfx(D_ALWAYS, "%s ZX accounting program, %s, started (pid=%d process count=%d).\n", pfx(), path.c_str(),
             static_cast<int>(p->pid()), processCount());
    return 0;
}

// Common part of both accounting exits. It deletes `p`, so the callers must not touch it
// afterwards.
void JobMgr::zxAcctExit(StarterProcess* p) {
    cancelExitTimer();
    removeProcess(p);
    int ws = p->waitStatus();
    dprintfx(D_FULLDEBUG, "%s ZX exclusive accouting process (%d) exited, process_count=%d.\n", pfx(),
             static_cast<int>(p->pid()), processCount());
    // The low seven bits of a wait status are the ending signal, 0x80 marks a core dump, and the
    // next byte is the exit status: 0x0100 is shown as termsig 0, coredump 0, retcode 1.
    dprintfx(D_ALWAYS, "%s ZX exclusive accounting program exited, termsig = %d, coredump = %d, retcode = %d\n", pfx(),
             ws & 0x7f, ws & 0x80, (ws >> 8) & 0xff);
    delete p;
}

// The exit status of the program is logged but does not change the path: the prolog follows in any
// case.
void JobMgr::zxAcctEnableExit(StarterProcess* p) {
    zxAcctExit(p);
    runProlog();
}

// The last link before stepComplete. When accounting was not marked, or the stop program cannot be
// started, stepComplete is called directly, as the starter would otherwise wait for an exit that
// does not come.
int JobMgr::disableZxAcct() {
    if (!status_mgr_->acctMark()) return stepComplete();
    status_mgr_->zxAcctDisabled();
    if (startZxAcct(StarterProcess::ZX_ACCT_STOP, zx_stop_path) != 0) return stepComplete();
    return 0;
}

void JobMgr::zxAcctDisableExit(StarterProcess* p) {
    zxAcctExit(p);
    stepComplete();
}

// ---- prolog ----------------------------------------------------------------------

int JobMgr::runProlog() {
    status_mgr_->prologProcessingStarted();
    if (prolog_path_.empty()) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", pfx());
        return continueSetup();
    }
    dprintfx(D_FULLDEBUG, "%s Using execle to start prolog, \"%s\".\n", pfx(), prolog_path_.c_str());
    auto* p = new StarterProcess(StarterProcess::PROLOG, this);
    if (spawnSiteProgram(p, prolog_path_, environment_.getPrologEnv(), Starter::theStarter->adminHome()) != 0) {
        int e = errno;
        delete p;
        String text = forkFailure("prolog", e);
        return stepError(text, Status::REJECTED);
    }
    insertProcess(p);
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", pfx(), prolog_path_.c_str(),
             static_cast<int>(p->pid()), processCount());
    return 0;
}

// A result of 1 continues the set-up. Any other goes to runEpilog and not to cleanupJob, because
// neither tasks nor the user-environment prolog have run, so there is nothing to sweep and no user
// epilog is due.
void JobMgr::prologExit(StarterProcess* p) {
    cancelExitTimer();
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Prolog process (%d) exited, process_count=%d.\n", pfx(), static_cast<int>(p->pid()),
             processCount());
    // Needs the process object for its wait status, so the delete must come after this call.
    int ok = status_mgr_->prologComplete(p, &environment_, prolog_path_);
    delete p;
    if (ok == 1)
        continueSetup();
    else
        runEpilog();
}

// ---- user-environment prolog -----------------------------------------------------------

namespace {

// In the forked child of the owner's kinds: the owner's identity (groups
// first), then the program through the login environment.
[[noreturn]] void execAsOwner(JobMgr* mgr) {
    const UserIdentity& who = mgr->owner();
    // Ends the child before the program is reached, so it is not run with the starter's identity
    // when the owner's cannot be taken. The change of directory below is then made with the
    // owner's rights.
    if (setpcred(who) != 0) ::_exit(1);
    if (!g_plan.dir.empty() && ::chdir(g_plan.dir.c_str()) != 0) {
        // The directory the epilog would run in is gone: it runs in the
        // starter's own.
    }
    // The array points into g_plan.env, so that list must stay unchanged until the exec.
    char** env = Environment::toArray(g_plan.env);
    std::vector<char*> argv;
    for (String& a : g_plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Does not return when the program starts. Coming back means failure, and the child ends with
    // 127, the status shells use for a command that is not found.
    wqsetpenv(who, 0, env, argv.data());
    ::_exit(127);
}

void ueChild(StarterProcess* p) {
    ::setpgid(0, 0);
    // open returns the lowest free descriptor, so it gives 0 itself when standard input was
    // closed. Then it is already in place and must not be closed again, hence the test for 0.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) {
        ::dup2(devnull, 0);
        ::close(devnull);
    }
    // Standard output and standard error share the one pipe, which the starter reads through
    // PrologProcess::readPipe.
    if (p->pipeWrite() >= 0) {
        ::dup2(p->pipeWrite(), 1);
        ::dup2(p->pipeWrite(), 2);
    }
    // Has to follow the dup2 calls, as it also closes the pipe's original descriptors. An extra
    // write end left open in the program would add nothing and keep the starter's other
    // descriptors in the owner's hands.
    Process::close_descriptors_from(3);
    execAsOwner(p->jobMgr());
}

// Unlike ueChild it keeps descriptors 0 to 2 as inherited, because the epilog's output is not
// collected.
void ueEpilogChild(StarterProcess* p) {
    ::setpgid(0, 0);
    Process::close_descriptors_from(3);
    execAsOwner(p->jobMgr());
}

}  // namespace

// Returns 0 once the program runs; uePrologExit continues from there. With no program configured,
// prologsComplete is called directly.
int JobMgr::runUeProlog() {
    String text;
    status_mgr_->uePrologProcessingStarted();
    if (ue_prolog_path_.empty()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", pfx());
        return prologsComplete();
    }
    auto* p = new PrologProcess(this, &environment_, status_file_.get());
    // The process object belongs to this pointer, so the failure paths below reset it, and
    // uePrologExit does not delete its argument as the other exit handlers do.
    ue_prolog_process_.reset(p);
    if (p->initPipe() != 0) {
        int e = errno;
        ue_prolog_process_.reset();
        dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                     program_name_.c_str(), "user environment prolog", e, std::strerror(e));
        return stepError(text, Status::REJECTED);
    }
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", pfx(),
             ue_prolog_path_.c_str(), owner_.name.c_str());
    g_plan.env = environment_.getTaskEnv();
    g_plan.argv = {ue_prolog_path_};
    // Cleared so that the child stays in the execute directory, which continueSetup has made the
    // working directory.
    g_plan.dir = String();
    if (p->forkChild(&ueChild) != 0) {
        int e = errno;
        ue_prolog_process_.reset();
        text = forkFailure("user environment prolog", e);
        return stepError(text, Status::REJECTED);
    }
    insertProcess(p);
    // The starter gives up its own write end. While it held one, reading the pipe would not come
    // to an end of file when the child is done.
    p->closePipe(1);
    // The output is read from the starter's event handling as it arrives, with `p` handed to the
    // callback, so `p` must live for as long as the descriptor is registered.
    Starter::theStarter->registerFd(
        p->pipeRead(), [](void* a) { static_cast<PrologProcess*>(a)->readPipe(); }, p);
    dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", pfx(),
             ue_prolog_path_.c_str(), static_cast<int>(p->pid()), processCount());
    return 0;
}

// On failure the way leads to cleanupJob, not to runEpilog as for the root prolog, so that the
// user-environment epilog gets its turn too.
void JobMgr::uePrologExit(StarterProcess* p) {
    cancelExitTimer();
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s User environment prolog process (%d) exited, process_count=%d.\n", pfx(),
             static_cast<int>(p->pid()), processCount());
    if (status_mgr_->uePrologComplete(p, &environment_, ue_prolog_path_) == 1)
        prologsComplete();
    else
        cleanupJob();
}

// ---- privilege check ---------------------------------------------------------------------

int JobMgr::runCheckPriv() {
    StepVars& v = step_->stepVars();
    if (v.restartFromCkpt()) return setupComplete();
    String starter = setting("STARTER");
    if (starter.empty()) starter = Starter::theStarter->programPath();
    // dirname may write into its argument, so it gets a writable copy with the terminating null. A
    // starter at /opt/w/bin/starter gives /opt/w/bin/wqcheckpriv.
    std::vector<char> buf(starter.c_str(), starter.c_str() + starter.length() + 1);
    String path = String(::dirname(buf.data())) + "/wqcheckpriv";
    dprintfx(D_FULLDEBUG, "%s Using execv to start wqcheckpriv program, \"%s\".\n", pfx(), path.c_str());
    String in = v.inputFile, out = v.outputFile, err = v.errorFile, dir = v.initialDir;
    // An empty name stands for /dev/null, as the task's standard files do.
    if (in.empty()) in = "/dev/null";
    if (out.empty()) out = "/dev/null";
    if (err.empty()) err = "/dev/null";
    // Started in the starter's memory as the owner with the step's umask,
    // in a clean environment, on three pipes: its input ends at once, its
    // output is not read, its standard error is read to the end (the
    // reason of a failed check).
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Each closed descriptor is set to -1, so a second call, or one after some ends have been
    // taken out, closes nothing twice.
    auto closeAll = [&pipes] {
        for (auto& pp : pipes)
            for (int& fd : pp)
                if (fd >= 0) ::close(fd), fd = -1;
    };
    for (auto& pp : pipes)
        if (::pipe2(pp, O_CLOEXEC) != 0) {
            // Taken before closeAll, whose close calls could replace it.
            const int e = errno;
            closeAll();
            return stepError(forkFailure("check privilege program", e), Status::REJECTED);
        }
    TaskLaunch plan;
    plan.ownGroup = false;
    plan.umask = stepUmask();
    plan.uid = owner_.uid;
    plan.gid = owner_.gid;
    plan.groups = owner_.groups;
    // The child gets the read end of the first pipe and the write ends of the other two; the
    // opposite ends stay with the starter. O_CLOEXEC keeps the remaining descriptors from
    // surviving the exec.
    plan.std[0].fd = pipes[0][0];
    plan.std[1].fd = pipes[1][1];
    plan.std[2].fd = pipes[2][1];
    // After the directory come input, output and error in this order, the same order in which exit
    // codes -1, -2 and -3 name them in checkPrivExit.
    plan.argv = {"wqcheckpriv", dir, in, out, err};
    plan.env = {SpawnOptions::kCleanPath};
    plan.programs = {path};
    plan.seal();
    auto* p = new StarterProcess(StarterProcess::CHECK_PRIV, this);
    const int started = p->forkWith(&TaskLaunch::launch, &plan);
    const int e = errno;
    // Taken out of the array so that closeAll spares it. Closing the rest has two effects: the
    // child's input ends at once, and no write end of the error pipe stays in the starter, without
    // which the read loop below would not end.
    const int errRead = pipes[2][0];
    pipes[2][0] = -1;
    closeAll();
    if (started < 0) {
        ::close(errRead);
        delete p;
        return stepError(forkFailure("check privilege program", e), Status::REJECTED);
    }
    insertProcess(p);
    // A child whose set-up or exec failed has ended already: its end tells
    // the step why, not its exit status.
    if (plan.failed == TaskLaunch::kIdentity)
        check_priv_failure_ = credentialsFailure();
    else if (plan.failed != TaskLaunch::kNone)
        check_priv_failure_ = forkFailure("check privilege program", plan.failedErrno);
    else
        check_priv_failure_ = String();
    check_priv_output_ = "";
    char chunk[133];
    // Blocks until the child and whatever shares its standard error have closed it, so the text is
    // complete before checkPrivExit puts it in a message. A read interrupted by a signal is
    // repeated; another error ends the loop like an end of file.
    for (;;) {
        ssize_t n = ::read(errRead, chunk, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // At most 132 bytes are read into the 133, which leaves room for this terminator.
        chunk[n] = '\0';
        check_priv_output_ += chunk;
    }
    ::close(errRead);
    return 0;
}

// The checks stand in order of precedence: a failed launch explains itself better than the exit
// status it caused, and a step terminated in the meantime needs cleaning up and no new reason. The
// exit status counts only after both.
void JobMgr::checkPrivExit(StarterProcess* p) {
    cancelExitTimer();
    removeProcess(p);
    int ws = p->waitStatus();
    dprintfx(D_FULLDEBUG, "%s wqcheckpriv program process (%d) exited, process_count=%d.\n", pfx(),
             static_cast<int>(p->pid()), processCount());
    dprintfx(D_ALWAYS, "%s wqcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", pfx(), ws & 0x7f,
             ws & 0x80, (ws >> 8) & 0xff);
    delete p;
    if (!check_priv_failure_.empty()) {
        // Copied and cleared first, because stepError may run much of the closing chain before it
        // returns.
        const String failure = check_priv_failure_;
        check_priv_failure_ = String();
        stepError(failure, Status::REJECTED);
        return;
    }
    if (status_mgr_->terminated()) {
        cleanupJob();
        return;
    }
    String text;
    const char* prog = program_name_.c_str();
    if (WIFSIGNALED(ws)) {
        dprintfx(D_ALWAYS, "%s The wqcheckpriv program exited with signal %d.\n", pfx(), WTERMSIG(ws));
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 25, "%s: Unable to validate privileges for stdio.\n", prog);
    } else {
        // An exit status of 254 becomes -2 and names stdout; 255 names stdin and 253 stderr. 0
        // continues, 1 is a credentials failure, and 2 or another value gives the general message.
        int code = signedExit(ws);
        const char* which = code == -1 ? "stdin" : code == -2 ? "stdout" : code == -3 ? "stderr" : nullptr;
        if (code == 0) {
            setupComplete();
            return;
        }
        if (code == 1)
            text = credentialsFailure();
        else if (code == 2)
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 25, "%s: Unable to validate privileges for stdio.\n", prog);
        else if (which)
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 24, "%s: Cannot open %s file. %s\n", prog, which,
                         check_priv_output_.c_str());
        else
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 25, "%s: Unable to validate privileges for stdio.\n", prog);
    }
    stepError(text, Status::REJECTED);
}

// ---- master task ------------------------------------------------------------------------

int JobMgr::prepareRunDir(String& text) {
    StepVars& v = step_->stepVars();
    const String& machine = Starter::theStarter->machineName();
    bool create = true;
    if (v.checkpoint == StepVars::CHECKPOINT_NO) {
        // Each step gets a directory named after its id: with EXECUTE set to /var/ex and the id
        // n1.5.0 the result is /var/ex/n1.5.0.
        run_dir_ = setting("EXECUTE") + "/" + step_->id();
    } else if (v.ckpt().ckptExecDirSrc == 1) {
        run_dir_ = v.ckpt().ckptExecuteDir.str() + "/" + step_->id();
    } else if (v.ckpt().ckptExecDirSrc == 2) {
        run_dir_ = v.ckpt().ckptExecuteDir;
        // Here the configured directory is used as it stands, without the step id, and it is not
        // created when it is absent.
        create = false;
    } else {
        return 2;
    }
    dprintfx(D_ALWAYS, "%s run_dir = %s\n", pfx(), run_dir_.c_str());
    String exe = master_task_->taskVars().executable;
    int slash = exe.rfind('/');
    String base = slash >= 0 ? exe.substr(slash + 1) : exe;
    // The last part of the path becomes the file name: /home/u/a.out gives a.out. A path ending in
    // a slash gives an empty name, and "." or ".." would stand for a directory, so these take a
    // fixed name.
    if (base.empty() || base == "." || base == "..") base = "executable";
    staged_executable_ = run_dir_ + "/" + base;
    struct stat st;
    // lstat also finds a link whose target is missing, so whatever already bears this name stops
    // the step before the incoming file is written.
    if (::lstat(staged_executable_.c_str(), &st) == 0) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 54,
                     "%1$s: 7831-939 The staged executable %2$s already exists on %3$s for the checkpointable job step "
                     "%4$s.\n",
                     program_name_.c_str(), staged_executable_.c_str(), machine.c_str(), step_->id().c_str());
        return 1;
    }
    if (::lstat(run_dir_.c_str(), &st) == 0) {
        // Reused only when it is the owner's own directory, not a link.
        if (!S_ISDIR(st.st_mode) || st.st_uid != owner_.uid) {
            text = program_name_ + ": The run directory " + run_dir_ + " on " + machine +
                   " is not a directory of the job's owner.\n";
            return 1;
        }
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", pfx(),
                 run_dir_.c_str());
        dprintfx(D_ALWAYS, "\tReusing the directory\n");
    } else if (create) {
        // Created open to its owner only and then handed to the job's owner. If either call fails
        // the message carries that call's errno, since the second is not tried after a failed
        // first.
        if (::mkdir(run_dir_.c_str(), 0700) != 0 || ::chown(run_dir_.c_str(), owner_.uid, owner_.gid) != 0) {
            int e = errno;
            dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 4,
                         "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_.c_str(),
                         "run", run_dir_.c_str(), machine.c_str(), static_cast<int>(geteuid()), e, std::strerror(e));
            return 1;
        }
    }
    return 0;
}

// Returns 0 when the executable is in place or no run directory is called for, and 1 after
// stepError has ended the step.
int JobMgr::masterSetup() {
    // A negative state means that the callback in continueSetup did not get as far as preparing
    // the directory, so it is done now. Otherwise its stored result and error text are used, and
    // the directory is not prepared twice.
    if (run_dir_state_ < 0) run_dir_state_ = prepareRunDir(run_dir_error_);
    if (run_dir_state_ == 2) return 0;
    if (run_dir_state_ == 1) return stepError(run_dir_error_, Status::REJECTED);
    String error;
    bool received;
    if (staged_fetch_) {
        // Asked for on the credentials' connection (continueSetup).
        received = staged_fetch_->status() != 0;
        error = staged_fetch_error_;
        // Gives back the reference taken in continueSetup; the pointer is then cleared so that the
        // destructor does not release it again.
        staged_fetch_->rel_ref(nullptr);
        staged_fetch_ = nullptr;
    } else {
        // Without an early request the executable is fetched by an exchange of its own. Success
        // reads differently on the two ways: a non-zero transaction status above, a zero result of
        // enqueueToSchedd here.
        Starter::theStarter->transactionResult = Starter::kTxOk;
        auto* t = new GetExecutableOutboundTransaction(this, staged_executable_, &error);
        received = Starter::theStarter->enqueueToSchedd(t) == 0;
    }
    if (received) return 0;
    if (error.empty())
        dprintfToBuf(error, D_NLS | D_NOHEADER, 19, 23, "%s: Cannot receive executable from Schedd\n",
                     program_name_.c_str());
    return stepError(error, Status::REJECTED);
}

std::vector<String> JobMgr::shellCommand(const String& shell, const String& program, const std::vector<String>& words) {
    // The step's own shell starts the task, as its owner, by "exec": the
    // program and its words are the shell's arguments, never part of the
    // text it reads, so nothing in them is read by the shell again.
    String sh = shell.empty() ? String("/bin/sh") : shell;
    int slash = sh.rfind('/');
    String base = slash >= 0 ? sh.substr(slash + 1) : sh;
    // The C shells put the arguments after the text in argv and leave $0
    // to the shell; the others give them as $0, $1, ...
    bool cshell = base.length() >= 3 && base.substr(base.length() - 3) == "csh";
    // The test is on the last three letters: /bin/tcsh ends in csh and gets $argv:q, while ksh and
    // bash get "$0" and "$@". For /bin/sh, program /r/a.out and the word "x y" the list is
    // /bin/sh, -c, the exec text, /r/a.out, x y, and the program receives "x y" as one argument.
    std::vector<String> argv = {sh, "-c", cshell ? "exec $argv:q" : "exec \"$0\" \"$@\"", program};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

namespace {

void masterChild(StarterProcess* p) {
    // Ends the child by itself when a step of the set-up fails, so the lines below run with the
    // owner's identity, the step's directory and its standard files in place.
    p->jobMgr()->initMasterTask();
    // A restart from a checkpoint runs no program: the restored image
    // would take this process over.
    if (p->jobMgr()->step()->stepVars().restartFromCkpt()) JobMgr::restartChild();
    const UserIdentity& who = p->jobMgr()->owner();
    char** env = Environment::toArray(g_plan.env);
    std::vector<char*> argv;
    for (String& a : g_plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    wqsetpenv(who, 0, env, argv.data());
    // Reached only when wqsetpenv could not start the program. startupFailure sends the text to
    // the starter and ends the child.
    p->jobMgr()->startupFailure(JobMgr::execFailure(p->name(), errno, g_plan.argv.empty() ? String() : g_plan.argv[0]));
}

}  // namespace

// Returns 0 with the task started and 1 when the step was ended. The order matters: the PWD
// variable and the tracker's entry must be in g_plan.env before masterLaunchPlan, which builds the
// task's final environment from that list.
int JobMgr::runMaster() {
    StepVars& v = step_->stepVars();
    TaskInstance* ti = master_task_ ? master_task_->instances()[0] : nullptr;
    auto* p = new TaskProcess(StarterProcess::MASTER_TASK, this, ti);
    // The copy fetched into the run directory is preferred; without one the path from the job
    // itself is used.
    String exe = staged_executable_.empty() ? master_task_->taskVars().executable.str() : staged_executable_;
    std::vector<String> words;
    // Done before anything is started, so arguments that cannot be split cost no more than the
    // process object.
    if (!splitCommandLine(master_task_->taskVars().execArgs.c_str(), words)) {
        delete p;
        String text = program_name_ +
                      ": The arguments of the step cannot be split into words: " + master_task_->taskVars().execArgs +
                      "\n";
        return stepError(text, Status::REJECTED);
    }
    g_plan.argv = shellCommand(v.shell, exe, words);
    environment_.setPwdVar(v.initialDir);
    g_plan.env = environment_.getTaskEnv();
    g_plan.dir = v.initialDir;
    beginTracking();
    // The mark in the environment is inherited by what the task starts, and it is what tracking
    // falls back on when there is no cgroup.
    if (tracker_) g_plan.env.push_back(tracker_->envEntry());
    String line;
    // For the log only: words are joined by blanks without quoting, so "x y" cannot be told from
    // two words here.
    for (const String& w : g_plan.argv) line += (line.empty() ? "" : " ") + w;
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start task, \"%s\", for user %s.\n", pfx(), line.c_str(),
             owner_.name.c_str());
    // A restart from a checkpoint keeps a forked child (it waits there for
    // the restored image); every other start shares the starter's memory
    // until the exec.
    std::unique_ptr<TaskLaunch> plan;
    if (!v.restartFromCkpt()) {
        plan = masterLaunchPlan();
        dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", pfx(), class_nice_);
    }
    if ((plan ? p->forkWith(&TaskLaunch::launch, plan.get()) : p->forkChild(&masterChild)) < 0) {
        int e = errno;
        delete p;
        String text = forkFailure("main task", e);
        return stepError(text, Status::REJECTED);
    }
    insertProcess(p);
    if (ti) ti->setPid(p->pid());
    // Saved as soon as the pid is known. After a loss of this starter, jobRecovery reads a saved
    // master pid and ends the process group of that number.
    status_mgr_->saveMasterPid(p->pid());
    if (v.restartFromCkpt()) {
        if (restartMaster(p) != 0) return 1;
    } else if (v.checkpoint != StepVars::CHECKPOINT_NO) {
        // This platform's checkpoint-restart id of a task is its pid.
        p->setCrid(static_cast<int>(p->pid()));
    }
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", pfx(), static_cast<int>(p->pid()),
             processCount());
    status_mgr_->masterRunning(ti);
    // The child has ended already when its set-up failed: reported as a
    // forked child reports it, before its end is seen.
    if (plan && plan->failed != TaskLaunch::kNone) childStartupFailure(p->pid(), launchFailure(*plan, p->name()));
    return 0;
}

// Works out everything the child will need while still in the starter, because the child shares
// the starter's memory until its exec and should do no more than system calls on ready data.
// g_plan.env and g_plan.argv must be filled before.
std::unique_ptr<TaskLaunch> JobMgr::masterLaunchPlan() {
    StepVars& v = step_->stepVars();
    auto plan = std::make_unique<TaskLaunch>();
    // With no tracker or no cgroup the path stays empty, and the task is not placed in a cgroup.
    if (tracker_ && !tracker_->cgroup().empty()) plan->cgroupProcs = tracker_->cgroup() + "/cgroup.procs";
    // The order of stepLimits is kept, as launchFailure uses the index of a failed limit to find
    // its name.
    for (const StepLimit& x : stepLimits()) plan->limits.push_back({x.resource, x.value});
    plan->nice = class_nice_;
    plan->umask = stepUmask();
    plan->uid = owner_.uid;
    plan->gid = owner_.gid;
    plan->groups = owner_.groups;
    plan->directory = v.initialDir;
    const String names[3] = {v.inputFile, v.outputFile, v.errorFile};
    const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    for (int i = 0; i < 3; ++i) {
        // The index is the descriptor: 0 input, 1 output, 2 error. Empty names are replaced before
        // stepPath, which would turn them into the initial directory.
        plan->std[i].path = names[i].empty() ? String("/dev/null") : stepPath(names[i]);
        plan->std[i].flags = flags[i];
    }
    // The names are compared as written, so "out" and "./out" count as two files. With equal names
    // the two streams must share one open file: opened separately, each would keep its own
    // position and they would overwrite each other.
    plan->errorToOutput = v.errorFile == v.outputFile;
    // The owner's login environment over the task's, as a forked child
    // gets it.
    std::vector<char*> base;
    for (String& e : g_plan.env) base.push_back(const_cast<char*>(e.c_str()));
    base.push_back(nullptr);
    plan->env = loginEnvironment(owner_, base.data());
    plan->argv = g_plan.argv;
    // The first word is the shell from shellCommand, so these are the candidates for the shell,
    // not for the job's executable.
    plan->programs = TaskLaunch::candidates(g_plan.argv.empty() ? String() : g_plan.argv[0], plan->env);
    plan->seal();
    return plan;
}

// Turns the stage at which the launch failed into the text that the forked way gives for the same
// failure, so both kinds of start report alike.
String JobMgr::launchFailure(const TaskLaunch& plan, const String& kind) const {
    const int e = plan.failedErrno;
    switch (plan.failed) {
        case TaskLaunch::kCgroup:
            return String::format("%s: the task cannot join the step's cgroup %s; errno=%d\n", pfx(),
                                  tracker_ ? tracker_->cgroup().c_str() : "", e);
        case TaskLaunch::kRoot:
            return rootFailure();
        case TaskLaunch::kLimit: {
            // Computed again in the same order as for the plan, so the index fits. An index
            // outside the list leaves the limit's name empty.
            const std::vector<StepLimit> limits = stepLimits();
            const int i = plan.failedIndex;
            return limitFailure(i >= 0 && i < static_cast<int>(limits.size()) ? limits[i].name : String(), e);
        }
        case TaskLaunch::kIdentity:
            return identityFailure(e);
        case TaskLaunch::kDirectory:
            return directoryFailure(plan.directory, plan.uid, e);
        case TaskLaunch::kStdin:
        case TaskLaunch::kStdout:
        case TaskLaunch::kStderr: {
            // Relies on kStdin, kStdout and kStderr being consecutive: kStderr less kStdin is 2
            // and selects std[2].
            const TaskLaunch::StdFile& f = plan.std[plan.failed - TaskLaunch::kStdin];
            return openFailure(f.path, f.flags, e);
        }
        default:
            return execFailure(kind, e, plan.argv.empty() ? String() : plan.argv[0]);
    }
}

// Must run before the master task is started, so that the task carries the mark from its first
// moment. Without a known owner tracker_ stays null, and the other methods test for that.
void JobMgr::beginTracking() {
    if (!owner_known_ || !step_) return;
    tracker_ = std::make_unique<StepTracker>("/", StepTracker::find_cgroup2_root("/"));
    String why;
    // The mark joins the step id with the current time, which tells this run from an earlier one
    // of the same step. A failure here does not end the step; tracking then rests on the
    // environment.
    if (!tracker_->begin(StepTracker::make_mark(step_->id(), static_cast<long>(::time(nullptr))), owner_.uid, &why))
        dprintfx(D_ALWAYS, "%s The step's processes are tracked by their environment only: %s.\n", pfx(), why.c_str());
    // Saved whether or not begin succeeded, because a recovery starter can still find processes by
    // the mark.
    status_file_->save(StatusMgr::kStepMarkRecord, tracker_->mark());
}

// Runs in a forked child. startupFailure does not return, so each stage can rely on the one before
// it. The directory and the files come after initTask because they must be reached with the
// owner's rights.
void JobMgr::initMasterTask() {
    String text;
    if (initTask(text) != 0) startupFailure(text);
    const String& dir = step_->stepVars().initialDir;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) startupFailure(directoryFailure(dir, geteuid(), errno));
    if (setStdio(text) != 0) startupFailure(text);
}

// The order is fixed by privilege: joining the cgroup and setting limits need root, so both come
// before setpcred. Returns -1 with the reason in `text`.
int JobMgr::initTask(String& text) {
    ::setpgid(0, 0);
    // Into the run's cgroup while still root: the owner cannot leave it,
    // and the step's end finds its processes there.
    if (tracker_ && !tracker_->joinChild()) {
        text = String::format("%s: the task cannot join the step's cgroup %s; errno=%d\n", pfx(),
                              tracker_->cgroup().c_str(), errno);
        return -1;
    }
    if (setProcessLimits(text) != 0) return -1;
    ::umask(stepUmask());
    // The limits as the step set them, read before the identity changes, for comparison
    // afterwards. If one cannot be read the array is incomplete, and the comparison is left out.
    struct rlimit saved[6];
    bool all = true;
    for (int r = 0; r < 6; ++r)
        if (::getrlimit(r, &saved[r]) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", pfx(), r, errno);
            all = false;
            break;
        }
    if (setpcred(owner_) != 0) {
        text = identityFailure(errno);
        return -1;
    }
    // Taking on the owner's identity must never raise a limit the step set.
    const int r = all ? TaskLaunch::lowerRaisedLimits(saved) : -1;
    if (r >= 0) dprintfx(D_ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n", pfx(), r, errno);
    return 0;
}

// Builds the limits to set from the step's values, where a negative value means not given.
// setProcessLimits and masterLaunchPlan both use this list, so the two ways of starting a task get
// equal limits.
std::vector<JobMgr::StepLimit> JobMgr::stepLimits() const {
    StepVars& v = step_->stepVars();
    struct L {
        const ProcessLimit& l;
        int res;
    } const limits[] = {{v.cpuLimit, RLIMIT_CPU},    {v.coreLimit, RLIMIT_CORE}, {v.dataLimit, RLIMIT_DATA},
                        {v.fileLimit, RLIMIT_FSIZE}, {v.rssLimit, RLIMIT_RSS},   {v.stackLimit, RLIMIT_STACK}};
    std::vector<StepLimit> out;
    for (const L& x : limits) {
        if (x.l.hard() < 0 && x.l.soft() < 0) continue;
        struct rlimit rl;
        // Fills in what is missing: hard 100 without a soft value gives 100 for both, and soft 50
        // without a hard value gives 50 below infinity. Soft 200 over hard 100 is lowered to 100,
        // because setrlimit refuses a soft limit above the hard one.
        rl.rlim_max = x.l.hard() < 0 ? RLIM_INFINITY : static_cast<rlim_t>(x.l.hard());
        rl.rlim_cur = x.l.soft() < 0 ? rl.rlim_max : static_cast<rlim_t>(x.l.soft());
        if (rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
        out.push_back({x.res, rl, x.l.name()});
    }
    return out;
}

String JobMgr::limitFailure(const String& name, int e) const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 16, "%s: Unable to set %s limit for user.\n", program_name_.c_str(),
                 name.c_str());
    return text + errText(e) + "\n";
}

String JobMgr::rootFailure() const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 15, "%s: Unable to set process limits for user.\n",
                 program_name_.c_str());
    return text;
}

int JobMgr::setProcessLimits(String& text) {
    // Raising a hard limit takes root, so uid 0 is taken back first if the effective uid is
    // another.
    if (geteuid() != 0 && ::setreuid(0, 0) != 0) {
        text = rootFailure();
        return -1;
    }
    for (const StepLimit& x : stepLimits()) {
        if (::setrlimit(x.resource, &x.value) != 0) {
            text = limitFailure(x.name, errno);
            return -1;
        }
    }
    // The class's nice value; a failure only costs the step its priority.
    dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", pfx(), class_nice_);
    // nice may return -1 as a proper result, for example an increment of 4 from -5, so errno is
    // cleared before the call and decides afterwards.
    errno = 0;
    if (::nice(class_nice_) == -1 && errno != 0)
        dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", pfx(), class_nice_, errno);
    return 0;
}

// `flags` are the open flags, printed in octal, not file permissions: on common Linux platforms
// write, create and truncate together show as 1101.
String JobMgr::openFailure(const String& path, int flags, int e) const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 program_name_.c_str(), path.c_str(), flags, e, std::strerror(e));
    return text;
}

String JobMgr::directoryFailure(const String& dir, uid_t uid, int e) const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                 program_name_.c_str(), "initial working", dir.c_str(), Starter::theStarter->machineName().c_str(),
                 static_cast<int>(uid), e, std::strerror(e));
    return text;
}

String JobMgr::credentialsFailure() const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 19, "%s: Cannot set user credentials.\n", program_name_.c_str());
    return text;
}

String JobMgr::identityFailure(int e) const {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 30, "%s: Unable to set uid for user.\n", program_name_.c_str());
    return text + errText(e) + "\n";
}

// Static, so it has no program_name_ to use and names the starter by a fixed text.
String JobMgr::execFailure(const String& kind, int e, const String& command) {
    String text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 29,
                 "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n", "Waveq_starter", kind.c_str(),
                 static_cast<long>(e), std::strerror(e), command.c_str());
    return text;
}

// Opens `name` on descriptor `fd`. As setStdio has closed the low descriptors and goes from 0
// upwards, open normally returns `fd` at once; otherwise the file is moved there and the spare
// descriptor closed. O_NOCTTY keeps a terminal from becoming the task's controlling terminal.
int JobMgr::openStd(int fd, const String& name, int flags, String& text) {
    String path = name.empty() ? String("/dev/null") : stepPath(name);
    int got = ::open(path.c_str(), flags | O_NOCTTY, 0600);
    if (got < 0) {
        text = openFailure(path, flags, errno);
        return -1;
    }
    if (got != fd) {
        ::dup2(got, fd);
        ::close(got);
    }
    return 0;
}

namespace {

// Descriptors 0 to 255 closed: one call where the kernel has close_range.
void closeLowDescriptors() {
#ifdef SYS_close_range
    // The range includes both ends. A kernel without the call returns an error, and the loop below
    // does the work; it ignores descriptors that are not open.
    if (::syscall(SYS_close_range, 0u, 255u, 0u) == 0) return;
#endif
    for (int fd = 0; fd < 256; ++fd) ::close(fd);
}

}  // namespace

// Replaces the three standard descriptors by the step's files. Must be called in the child, since
// it closes descriptors 0 to 255 whoever uses them.
int JobMgr::setStdio(String& text) {
    StepVars& v = step_->stepVars();
    // Logging is switched off before the descriptors are closed: a later message could otherwise
    // land in one of the job's files that has received the same number.
    if (Printer* pr = Printer::getDefPrinter()) pr->disablePrint();
    // The files are opened as the owner (the identity is taken already).
    closeLowDescriptors();
    if (openStd(0, v.inputFile, O_RDONLY, text) != 0) return -1;
    if (openStd(1, v.outputFile, O_WRONLY | O_CREAT | O_TRUNC, text) != 0) return -1;
    // A duplicate shares the file position with standard output, so the two streams do not
    // overwrite each other.
    if (v.errorFile == v.outputFile) return ::dup2(1, 2) < 0 ? -1 : 0;
    return openStd(2, v.errorFile, O_WRONLY | O_CREAT | O_TRUNC, text);
}

// The timer is cancelled only when no process is left, because it may still be needed to kill the
// others. The exit status is stored in the environment before taskCompletes, as the epilogs'
// environment carries it.
void JobMgr::masterTaskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d.\n", pfx(), static_cast<int>(p->pid()),
             processCount());
    if (process_list_.empty()) cancelExitTimer();
    status_mgr_->masterTaskCompleted(p);
    environment_.setMasterExitStatus(p->waitStatus(), status_file_.get());
    delete p;
    taskCompletes();
}

// The same course as masterTaskExit, except that the epilogs are not told the exit status of an
// ordinary task.
void JobMgr::taskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    if (process_list_.empty()) cancelExitTimer();
    status_mgr_->taskCompleted(p);
    delete p;
    taskCompletes();
}

// Removes the step's error file when it is empty. runEpilog calls it before looking at its mark,
// so it also happens when no epilog is due.
void JobMgr::cleanupStdErr() {
    StepVars& v = step_->stepVars();
    if (!master_task_ || v.restartFromCkpt() || v.errorFile.empty() || v.errorFile == "/dev/null" || !owner_known_)
        return;
    String path = stepPath(v.errorFile);
    // From here to the end of the function files are reached with the owner's rights, so the
    // unlink can remove nothing the owner could not remove. If the identity cannot be taken the
    // file stays.
    EuidBracket as(owner_, EuidBracket::kThread);
    if (!as.ok()) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", pfx(), path.c_str(), -1, errno,
                 std::strerror(errno));
        return;
    }
    // lstat describes a link and not its target, so links, devices and pipes are left alone along
    // with files that have content.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        if (::unlink(path.c_str()) == 0)
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", pfx(), path.c_str());
        else
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", pfx(), path.c_str(), -1,
                     errno, std::strerror(errno));
    }
}

// ---- epilogs ----------------------------------------------------------------------------

int JobMgr::runUeEpilog() {
    if (!status_mgr_->runUeEpilogMark()) return runEpilog();
    if (ue_epilog_path_.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", pfx());
        // A null process tells the status manager that nothing was run.
        status_mgr_->ueEpilogComplete(nullptr, ue_epilog_path_);
        return runEpilog();
    }
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", pfx(),
             ue_epilog_path_.c_str(), owner_.name.c_str());
    String pwd;
    g_plan.env = environment_.getEpilogEnv(false, &pwd);
    g_plan.argv = {ue_epilog_path_};
    // The epilog runs in the directory of the PWD entry; if that cannot be entered, execAsOwner
    // stays where it is.
    g_plan.dir = pwd;
    auto* p = new StarterProcess(StarterProcess::UE_EPILOG, this);
    // Without a verified owner there is no identity to run the program as, so it is not forked.
    if (!owner_known_ || p->forkChild(&ueEpilogChild) != 0) {
        int e = errno;
        delete p;
        String text = forkFailure("user environment epilog", e);
        status_mgr_->ueEpilogComplete(text);
        return runEpilog();
    }
    insertProcess(p);
    return 0;
}

void JobMgr::ueEpilogExit(StarterProcess* p) {
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s User environment epilog process (%d) exited, process_count=%d.\n", pfx(),
             static_cast<int>(p->pid()), processCount());
    status_mgr_->ueEpilogComplete(p, ue_epilog_path_);
    delete p;
    runEpilog();
}

// Every way that starts no process calls disableZxAcct itself; otherwise epilogExit does so when
// the epilog has ended. An epilog that cannot be started is recorded and does not hold up the end
// of the step.
int JobMgr::runEpilog() {
    cleanupStdErr();
    if (!status_mgr_->runEpilogMark()) return disableZxAcct();
    if (epilog_path_.empty()) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", pfx());
        status_mgr_->epilogComplete(nullptr, epilog_path_);
        return disableZxAcct();
    }
    auto* p = new StarterProcess(StarterProcess::EPILOG, this);
    // Root's epilog: nothing the user-environment prolog added.
    if (spawnSiteProgram(p, epilog_path_, environment_.getEpilogEnv(true), Starter::theStarter->adminHome()) != 0) {
        int e = errno;
        delete p;
        String text = forkFailure("epilog", e);
        status_mgr_->epilogComplete(text);
        return disableZxAcct();
    }
    insertProcess(p);
    return 0;
}

// Whatever the epilog's status, accounting is stopped next.
void JobMgr::epilogExit(StarterProcess* p) {
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Epilog process (%d) exited, process_count=%d.\n", pfx(), static_cast<int>(p->pid()),
             processCount());
    status_mgr_->epilogComplete(p, epilog_path_);
    delete p;
    disableZxAcct();
}

// ---- orders ----------------------------------------------------------------------------

namespace {

// Returns true, after logging, when the step is already ending. The first reason is thereby kept:
// a remove order that comes during a vacate changes nothing.
bool ignoredWhenTerminated(StatusMgr* sm, const char* order) {
    if (!sm->terminated()) return false;
    dprintfx(D_ALWAYS, "%s %s order is being ignored, step is already in a terminated state (%s).\n", pfx(), order,
             sm->stateName());
    return true;
}

}  // namespace

// Defines one handler of an order that ends the step. `text` must be a string literal, because it
// is joined to the format at compile time. stepTerminated comes before terminateStep, which may go
// directly into cleanupJob.
#define WQ_ORDER(fn, label, number, text, code, sig)                                              \
    void JobMgr::fn() {                                                                           \
        if (ignoredWhenTerminated(status_mgr_.get(), label)) return;                              \
        String t;                                                                                 \
        dprintfToBuf(t, D_NLS | D_NOHEADER, 19, number, "%s: " text "\n", program_name_.c_str()); \
        status_mgr_->stepTerminated(t, code);                                                     \
        terminateStep(sig);                                                                       \
    }

// Kill and remove both end in the state REMOVED and differ in the signal: SIGQUIT for kill,
// SIGTERM for the others.
WQ_ORDER(vacateOrder, "Vacate", 1, "Received vacate order, step will be terminated.", Status::VACATED, SIGTERM)
WQ_ORDER(removeOrder, "Remove", 2, "Received remove order, step will be terminated.", Status::REMOVED, SIGTERM)
WQ_ORDER(rejectOrder, "Reject", 3, "Received reject order, step will be terminated.", Status::REJECTED, SIGTERM)
WQ_ORDER(killOrder, "Kill", 5, "Received kill order, step will be terminated.", Status::REMOVED, SIGQUIT)
#undef WQ_ORDER

void JobMgr::flushOrder() {
    if (ignoredWhenTerminated(status_mgr_.get(), "Flush")) return;
    // A flush leaves a step that can be checkpointed running; one that cannot is ended as VACATED.
    if (step_->stepVars().checkpoint != StepVars::CHECKPOINT_NO) return;
    String t;
    dprintfToBuf(t, D_NLS | D_NOHEADER, 19, 4, "%s: Received flush order, step will be terminated.\n",
                 program_name_.c_str());
    status_mgr_->stepTerminated(t, Status::VACATED);
    terminateStep(SIGTERM);
}

// Ends the step as COMPLETED, with no message text for the status manager.
void JobMgr::completeOrder() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", pfx());
    if (ignoredWhenTerminated(status_mgr_.get(), "Complete")) return;
    status_mgr_->stepTerminated(Status::COMPLETED);
    terminateStep(SIGTERM);
}

// The processes are stopped before the new state is reported; resumeOrder undoes both in the same
// order.
void JobMgr::suspendOrder() {
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", pfx());
    if (ignoredWhenTerminated(status_mgr_.get(), "Suspend")) return;
    holdProcesses(SIGSTOP, "Suspending");
    status_mgr_->stepSuspended();
}

void JobMgr::resumeOrder() {
    dprintfx(D_ALWAYS, "%s Received resume order.\n", pfx());
    if (ignoredWhenTerminated(status_mgr_.get(), "Resume")) return;
    holdProcesses(SIGCONT, "Resuming");
    status_mgr_->stepResumed();
}

// A preempted step stands still until it is resumed: its processes are
// stopped, not only its state changed. A step that is ending keeps running
// to its end.
void JobMgr::preemptOrder() {
    dprintfx(D_ALWAYS, "%s Received preempt order.\n", pfx());
    // A stopped process does not act on SIGTERM until it is continued, so stopping a step that is
    // ending would hold up its end. The change of state below is passed on in any case.
    if (!status_mgr_->terminated()) holdProcesses(SIGSTOP, "Preempting");
    status_mgr_->stepPreempt();
}

void JobMgr::unpreemptOrder() {
    dprintfx(D_ALWAYS, "%s Received unpreempt order.\n", pfx());
    if (!status_mgr_->terminated()) holdProcesses(SIGCONT, "Unpreempting");
    status_mgr_->stepUnpreempt();
}

// With no process there is nothing to stop or continue, and only a line is logged; the caller
// still changes the state.
void JobMgr::holdProcesses(int sig, const char* doing) {
    if (process_list_.empty()) {
        dprintfx(D_ALWAYS, "%s %s step with no active processes, state is %s.\n", pfx(), doing,
                 status_mgr_->stateName());
        return;
    }
    dprintfx(D_ALWAYS, "%s %s step with active process count = %d.\n", pfx(), doing, processCount());
    signalStep(sig);
}

// Callers that end a step record the reason beforehand. With processes running this only sends the
// signal and returns 0, and the exit handlers carry the chain on. With none there is no exit to
// wait for, so cleanupJob is called here.
int JobMgr::terminateStep(int sig) {
    if (process_list_.empty()) {
        dprintfx(D_ALWAYS, "%s Terminating step with no active processes, state is %s.\n", pfx(),
                 status_mgr_->stateName());
        return cleanupJob();
    }
    dprintfx(D_ALWAYS, "%s Terminating step with active process count = %d.\n", pfx(), processCount());
    terminateProcesses(sig);
    return 0;
}

void JobMgr::terminateProcesses(int sig) {
    int tasks = 0;
    for (StarterProcess* p : process_list_) {
        // A process whose start failed has ended or is about to, so it gets no signal and arms no
        // timer.
        if (p->startupFailed()) continue;
        if (p->kind() == StarterProcess::MASTER_TASK || p->kind() == StarterProcess::TASK) {
            ++tasks;
            continue;
        }
        // SIGKILL cannot be caught, while SIGINT can, so the checkpoint program still has a chance
        // to finish by itself.
        int s = (p->kind() == StarterProcess::CKPT_STARTER && sig == SIGKILL) ? SIGINT : sig;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", pfx(), s, p->name().c_str(),
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(s);
        armExitTimer();
    }
    // Tasks are only counted in the loop above and are signalled together here, after the other
    // kinds.
    if (tasks > 0) {
        terminateTasks(sig);
        armExitTimer();
    }
}

void JobMgr::terminateTasks(int sig) {
    for (StarterProcess* p : process_list_) {
        if (p->kind() == StarterProcess::MASTER_TASK)
            dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", pfx(), sig,
                     static_cast<int>(p->pid()));
        else if (p->kind() == StarterProcess::TASK)
            dprintfx(D_ALWAYS, "%s Sending signal %d to task process (%d).\n", pfx(), sig, static_cast<int>(p->pid()));
        else
            continue;
        p->signalProcessGroup(sig);
    }
}

// Sends the signal without arming the exit timer, as suspending or resuming expects no process to
// end.
void JobMgr::signalStep(int sig) {
    for (StarterProcess* p : process_list_) {
        if (p->startupFailed()) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", pfx(), sig, p->name().c_str(),
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

// Reaches every kind of process except TASK, so a prolog or checkpoint program that is running
// gets the signal as well as the master task.
void JobMgr::signalMaster(int sig) {
    for (StarterProcess* p : process_list_) {
        if (p->startupFailed() || p->kind() == StarterProcess::TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", pfx(), sig, p->name().c_str(),
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

namespace {

const WqLimit* limitOf(StepVars& v, int type) {
    // Two consecutive types share one limit: 4 and 5, the hard and the soft checkpoint time limit,
    // both give 2. A type of 6 or more has no limit, and the callers return on null.
    switch (type / 2) {
        case 0:
            return &v.stepCpuLimit.get();
        case 1:
            return &v.wallClockLimit.get();
        case 2:
            return &v.ckptTimeLimit.get();
        default:
            return nullptr;
    }
}

}  // namespace

// Ends the step as REMOVED with the signal from hardLimitSignal, unless it is ending already.
void JobMgr::hardLimitExceeded(int type) {
    const WqLimit* l = limitOf(step_->stepVars(), type);
    if (!l) return;
    // Set before the test for a terminated step, so the mark is kept even when the limit itself is
    // ignored.
    if (type == 4) status_mgr_->setHardCkptLimitMark();
    if (status_mgr_->terminated()) {
        dprintfx(D_ALWAYS,
                 "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 pfx(), l->name().c_str(), status_mgr_->stateName());
        return;
    }
    String t;
    dprintfToBuf(t, D_NLS | D_NOHEADER, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 program_name_.c_str(), l->name().c_str(), l->soft(), l->hard());
    status_mgr_->stepTerminated(t, Status::REMOVED);
    terminateStep(hardLimitSignal());
}

// A soft limit does not end a running step: the processes get SIGXCPU, which a program may catch
// to finish in order.
void JobMgr::softLimitExceeded(int type) {
    const WqLimit* l = limitOf(step_->stepVars(), type);
    if (!l) return;
    if (status_mgr_->terminated()) {
        dprintfx(D_ALWAYS,
                 "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 pfx(), l->name().c_str(), status_mgr_->stateName());
        return;
    }
    String t;
    dprintfToBuf(t, D_NLS | D_NOHEADER, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 program_name_.c_str(), l->name().c_str(), l->soft(), l->hard());
    status_mgr_->softLimitExceeded(t, processCount());
    // The soft checkpoint limit concerns the checkpoint, so softCkptLimitExceeded deals with it
    // and no SIGXCPU is sent here.
    if (type == 5) {
        status_mgr_->setSoftCkptLimitMark();
        softCkptLimitExceeded();
        return;
    }
    // With an empty list terminateStep sends no signal and goes straight to cleanupJob.
    if (process_list_.empty())
        terminateStep(SIGXCPU);
    else
        signalMaster(SIGXCPU);
}

// Runs in a child that cannot start its program, and does not return. It ends by _exit so that
// exit handlers and buffers copied from the starter are not run or written a second time.
void JobMgr::startupFailure(const String& text) {
    const String& path = Starter::theStarter->childSocketPath();
    // Without a socket path the text is lost, and only the exit status 255 is left to show the
    // failure.
    if (!path.empty()) {
        auto* q = new MachineQueue(path.c_str(), WQ_STREAM_SOCKET);
        auto* t = new StartupFailureOutboundTransaction(text);
        q->enQueue(t, nullptr);
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 "virtual void JobMgr::startupFailure(String&, const char*)", q->destination().c_str(),
                 q->refCount() - 1);
        q->rel_ref(nullptr);
    }
    ::_exit(255);
}

// Runs in the starter. A pid that is not in process_list_ is ignored.
void JobMgr::childStartupFailure(int pid, const String& text) {
    StarterProcess* p = nullptr;
    for (StarterProcess* x : process_list_)
        if (x->pid() == pid) p = x;
    if (!p) return;
    // Set before stepError, so that terminateProcesses passes over this process. It stays in
    // process_list_ until its exit is handled, so the step is not cleaned up before then.
    p->setStartupFailed();
    int code = status_mgr_->processStartupFailed(p, text);
    if (code == Status::REJECTED || code == Status::REMOVED) stepError(text, code);
}

// Flattens nodes, tasks and instances into task_list_, one entry for each task id and in ascending
// order, and derives host_list_ from it. Both lists are cleared first, so a second call does not
// add to the old content.
void JobMgr::buildHostList() {
    task_list_.clear();
    host_list_.clear();
    ContextVector<Node>& nodes = step_->nodes();
    for (int n = 0; n < nodes.size(); ++n) {
        ContextVector<Task>& tasks = nodes[n]->tasks();
        for (int t = 0; t < tasks.size(); ++t) {
            ContextVector<TaskInstance>& inst = tasks[t]->instances();
            for (int i = 0; i < inst.size(); ++i) {
                TaskInstance* ti = inst[i];
                bool seen = false;
                // The first instance found with an id is kept; later ones with the same id are
                // dropped.
                for (TaskInstance* x : task_list_) seen = seen || x->taskId() == ti->taskId();
                if (!seen) task_list_.push_back(ti);
            }
        }
    }
    std::sort(task_list_.begin(), task_list_.end(),
              [](TaskInstance* a, TaskInstance* b) { return a->taskId() < b->taskId(); });
    // Negative ids are left out unless the instance is the only one: ids -1, 0 and 1 give the
    // hosts of 0 and 1, while -1 alone gives its own host. Two tasks on one machine list it twice.
    for (TaskInstance* ti : task_list_)
        if (ti->taskId() >= 0 || task_list_.size() == 1) host_list_.push_back(ti->machineName());
}

// ---- recovery ------------------------------------------------------------------------------

namespace {

// The processes of group `pgid` that run as `uid`, from /proc.
std::vector<pid_t> groupMembers(pid_t pgid, uid_t uid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries such as "self" are not numbers and leave something at `end`; pid 1 is left out
        // as well.
        if (!end || *end || pid <= 1) continue;
        // A process that ended in the meantime gives -1, which matches no group looked for here.
        if (::getpgid(static_cast<pid_t>(pid)) != pgid) continue;
        // A process that has ended and waits for its parent is gone already.
        String statPath = String("/proc/") + e->d_name + "/stat";
        if (FILE* f = std::fopen(statPath.c_str(), "r")) {
            char buf[512];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = '\0';
            // The command name stands in parentheses and may itself contain blanks or a closing
            // one, so the last one is looked for: in "12 (a) b) Z 1" the state is Z.
            const char* close = std::strrchr(buf, ')');
            if (close && close[1] == ' ' && close[2] == 'Z') continue;
        }
        struct stat st;
        String dir = String("/proc/") + e->d_name;
        // The directory belongs to the process's effective user. The group number may have been
        // given to other processes since, so those of another user are left out.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
        out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

}  // namespace

// Does not resume the step. It ends what is left of it, records why it ended if no reason was
// saved, and runs the epilogs that are still due by way of cleanupJob.
int JobMgr::jobRecovery() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", pfx());
    status_mgr_->stepInitialization();
    // Comes after stepInitialization so that the saved state replaces the initial one.
    status_file_->restoreState(*status_mgr_->statusRec());
    environment_.initTaskEnv();
    String text;
    // The result is not needed: without a verified owner owner_known_ stays false, and the parts
    // below that act on the owner's processes or as the owner are skipped.
    resolveOwner(text);
    // What is left of the old step's tasks ends before the step is reported
    // ended: the master task's group, as far as it still runs as the owner.
    String mark;
    if (owner_known_ && status_file_->restore(StatusMgr::kStepMarkRecord, mark) == kSfOk && !mark.empty()) {
        tracker_ = std::make_unique<StepTracker>("/", StepTracker::find_cgroup2_root("/"));
        // Takes up the mark of the lost starter instead of making a new one. The sweep follows
        // whatever begin returns.
        tracker_->begin(mark, owner_.uid);
        const int killed = tracker_->sweep(kSweepMs);
        dprintfx(D_ALWAYS, "%s %d process(es) left of the step (mark %s) were ended.\n", pfx(), killed, mark.c_str());
    }
    int master = 0;
    if (owner_known_ && status_file_->restore(StatusMgr::kMasterPidRecord, master) == kSfOk && master > 1) {
        // Up to 50 rounds with a pause of 100 ms, about five seconds in all. The group is listed
        // anew each time because a process may have started another just before it was killed.
        for (int round = 0; round < 50; ++round) {
            std::vector<pid_t> left = groupMembers(master, owner_.uid);
            if (left.empty()) break;
            if (round == 0)
                dprintfx(D_ALWAYS, "%s Ending %d process(es) left of the step (process group %d).\n", pfx(),
                         static_cast<int>(left.size()), master);
            for (pid_t p : left) {
                ::kill(p, SIGCONT);
                ::kill(p, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!status_mgr_->terminated()) {
        int code;
        // A step still in START_ACCEPTED is rejected; in every other state that is not final it is
        // vacated.
        if (status_mgr_->state() == Status::START_ACCEPTED) {
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 53,
                         "%s: The Waveq_starter process terminated before the job step completed. The job step is "
                         "rejected.\n",
                         program_name_.c_str());
            code = Status::REJECTED;
        } else {
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 34,
                         "%s: The Waveq_starter process terminated before the job step completed. The job step is "
                         "vacated.\n",
                         program_name_.c_str());
            code = Status::VACATED;
        }
        status_mgr_->stepTerminated(text, code);
    }
    status_mgr_->restore();
    // An epilog without a program is marked done now, so that the test below does not find it due.
    // The user epilog is treated alike when the owner is unknown.
    if (epilog_path_.empty()) status_mgr_->epilogComplete(nullptr, epilog_path_);
    if (ue_epilog_path_.empty() || !owner_known_) status_mgr_->ueEpilogComplete(nullptr, ue_epilog_path_);
    if (status_mgr_->runEpilogMark() || status_mgr_->runUeEpilogMark()) {
        // The saved variables are needed only for epilogs; a failed restore means a poorer
        // environment, not a skipped epilog.
        if (environment_.restore(status_file_.get()) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
        if (status_mgr_->runUeEpilogMark()) {
            Credential* got = nullptr;
            Starter::theStarter->transactionResult = Starter::kTxOk;
            int failed = Starter::theStarter->enqueueToSchedd(new GetCredentialsOutboundTransaction(step_->id(), &got));
            std::unique_ptr<Credential> hold(got);
            // The owner is confirmed once more by the schedule daemon before a program runs in his
            // name. Without an answer, or with another uid, the user epilog is written off as
            // done.
            if (failed || !got || got->uid() != owner_.uid) status_mgr_->ueEpilogComplete(nullptr, ue_epilog_path_);
        }
    }
    return cleanupJob();
}

// Writes the part of the start mail that is common to the step types; stepType is the text shown
// for the type.
void JobMgr::startupMailHead(Mailer& mail, const char* stepType) {
    Job* j = job();
    Step* s = step();
    const String& notify = s->stepVars().notifyUser;
    // The mail goes to the address named in the step, otherwise to the owner's user name; with no
    // credential the recipient is empty.
    String to = notify.empty() ? (j->credential() ? j->credential()->uname() : String()) : notify;
    mail.initialize(to, "", j->name());
    mail.append_line("\nWaveqor Job Step: %s", s->name().c_str());
    mail.append_line("Your job step, \"%s\" has started.\n", s->id().c_str());
    mail.append_line("Starter Information:");
    time_t q = static_cast<time_t>(j->queueTime());
    char when[64] = "";
    // ctime_r needs at least 26 bytes, and its text ends with a newline of its own, so a blank
    // line follows in the mail.
    ctime_r(&q, when);
    mail.append_line("%18s %s", "Submitted:", when);
    Task* t = masterTask();
    mail.append_line("%18s %s", mailLabel(5, "Executable:").c_str(), t ? t->taskVars().executable.c_str() : "");
    mail.append_line("%18s %s", mailLabel(6, "Job Step Type:").c_str(), stepType);
}

// `text` is the built-in wording for the message `number`. It is used as a format, so it must
// contain no percent sign.
String JobMgr::mailLabel(int number, const char* text) {
    String label;
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, number, text);
    return label;
}
