// The start daemon's process object: construction with its allocator,
// options, names, socket paths, configuration, signals and the ends of its
// life. The timers and the machine report are Timers.cpp, the command
// table CommandTable.cpp.
#include "core/Startd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/VersionLine.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "gang/Gee.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "machine/StartdMachine.h"
#include "orders/StartdReports.h"
#include "proc/Process.h"
#include "records/Machine.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

Startd* Startd::theStartd = nullptr;

namespace {

// How long the end waits for its notice to reach the central manager.
constexpr std::chrono::milliseconds kShutdownNoticeWait{10000};
// The socket files in the communication directory: for this daemon's
// user only (the starters run as root, like the daemon).
constexpr mode_t kSocketMode = 0600;

// The notice of the end to the central manager, within `wait`: true when
// it went or was given up in time. The reports still queued for the
// central manager are dropped (the notice tells it the machine is down)
// and the one being sent finishes first, so the notice comes last. It then
// goes on a connection of its own and is tried once: the shared queue's
// back-off, grown while a central manager was gone, would hold it back.
bool send_shutdown_notice(Startd& d, std::chrono::milliseconds wait) {
    using std::chrono::steady_clock;
    const auto until = steady_clock::now() + wait;
    const auto left_ms = [until] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()).count();
        return static_cast<int>(ms < 1 ? 1 : ms);
    };
    const String cm = d.activeCentralManager();
    const int port = d.daemonPortOn(cm, wq::Program::Negotiator, 1);
    if (port <= 0) return true;
    if (MachineQueue* shared = MachineQueue::forTarget(cm.c_str(), port, WQ_STREAM_SOCKET)) {
        if (const int dropped = shared->purge())
            dprintfx(D_ALWAYS, "%s: %d reports queued for the central manager %s are dropped at the end.\n", d.myName(),
                     dropped, cm.c_str());
        shared->drain(left_ms());
        shared->rel_ref(nullptr);
    }
    auto notice = std::make_shared<startd::NoticeWait>();
    auto* q = new MachineQueue(cm.c_str(), port, WQ_STREAM_SOCKET);
    const bool queued = q->enQueue(new StartdShutdownOutboundTransaction(notice), Machine::find_machine(cm.c_str()));
    const bool done = !queued || notice->wait(std::chrono::milliseconds(left_ms()));
    q->rel_ref(nullptr);
    return done;
}

}  // namespace

void StartdTimer::IntervalAction() {
    (daemon_->*action_)();
}

Startd::Startd() : WqNetProcess(1), sampler_(&MachineSampler::process()) {
    theStartd = this;
    // From here on every machine record is the start daemon's own.
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    // A start order's job is decoded straight into the daemon's steps.
    Step::_allocFcn = &StartdStep::create;
    context_timer_ = std::make_unique<StartdTimer>(this, &Startd::updateContext);
    acct_timer_ = std::make_unique<StartdTimer>(this, &Startd::acctAction);
    limit_timer_ = std::make_unique<StartdTimer>(this, &Startd::limitAction);
    terminated_timer_ = std::make_unique<StartdTimer>(this, &Startd::terminatedAction);
    report_wake_ = std::make_unique<ReportWake>(this);
}

Startd::~Startd() {
    report_wake_.reset();
    context_timer_.reset();
    acct_timer_.reset();
    limit_timer_.reset();
    terminated_timer_.reset();
    if (gee_) gee_->rel_ref("Startd");
    if (theStartd == this) theStartd = nullptr;
}

StartdMachine* Startd::machine() {
    return dynamic_cast<StartdMachine*>(myMachine());
}

// ---- options -------------------------------------------------------------------

void Startd::initialize(int argc, char** argv) {
    // -f, -c and -C are the framework's; the rest are read here, left to
    // right, so -v ends the program before later words are looked at.
    WqNetProcess::initialize(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        if (a[1] == '\0' || a[2] != '\0') usage();
        switch (a[1]) {
            case 'C':
            case 'c':
            case 'i':
                if (i + 1 < argc) ++i;
                break;
            case 'f':
                break;
            case 'd':
                start_drained_ = true;
                drainStartd();
                break;
            case 'v':
                wq::print_version_line(programName().c_str());
                end_now(0);
            default:
                usage();
        }
    }
    registerCommands();
}

void Startd::usage() {
    dprintfx(D_ALWAYS, "%s: Usage: %s [-f] [-v] [-d] [-c <directory>]\n", programName().c_str(), programName().c_str());
    std::fflush(nullptr);
    end_now(1);
}

String Startd::machineState() {
    StartdMachine* m = machine();
    if (!m) return "Down";
    return starter_table_.getGlobalStateInfo(
        StartdMachine::stateName(m->maxStarters(), starter_table_.startersInUse()));
}

String Startd::starterPath() const {
    const SettingSource* s = machineSettings();
    return s ? s->getString(wq::setting::STARTER) : String();
}

String Startd::starterLog() const {
    const SettingSource* s = machineSettings();
    return s ? s->getString(wq::setting::STARTER_LOG) : String();
}

long long Startd::starterLogMax() const {
    const SettingSource* s = machineSettings();
    long long bytes = DaemonLog::kDefaultMaxSize;
    const String v = s ? s->getString(wq::setting::MAX_STARTER_LOG) : String();
    if (!v.empty()) parseLogSize(v.c_str(), &bytes);
    return bytes;
}

String Startd::coreDirectory() const {
    const SettingSource* s = machineSettings();
    return s ? s->getString(wq::setting::STARTER_COREDIR) : String();
}

int Startd::maxStarters() {
    StartdMachine* m = machine();
    return m ? m->maxStarters() : 0;
}

int Startd::prestartedStarters() {
    const SettingSource* s = machineSettings();
    int n = s ? s->getInt(wq::setting::PRESTARTED_STARTERS) : 0;
    if (n < 0) n = 1;
    const int max = maxStarters();
    return n > max ? max : n;
}

int Startd::scheddStreamPort(const String& host) const {
    return daemonPortOn(host, wq::Program::Schedd);
}

void Startd::drainStartd() {
    starter_table_.setFlag(StarterTable::DRAIN);
    dprintfx(D_ALWAYS, "%s: Drained: no new job step starts here.\n", myName());
}

// ---- names and paths -------------------------------------------------------------

const char* Startd::netprocessUnixPath() {
    // Computed once: a later change of the communication directory does not
    // move a listener that is open already.
    if (unix_path_.empty() && !commDirectory().empty()) unix_path_ = commDirectory() + "/" + StartdUnixStreamFileName;
    return unix_path_.empty() ? nullptr : unix_path_.c_str();
}

const char* Startd::netprocessUnixDgramPath() {
    if (unix_dgram_path_.empty() && !commDirectory().empty())
        unix_dgram_path_ = commDirectory() + "/" + StartdUnixDgramFileName;
    return unix_dgram_path_.empty() ? nullptr : unix_dgram_path_.c_str();
}

// ---- configuration ------------------------------------------------------------------

void Startd::init_params() {
    WqNetProcess::init_params();
    const SettingSource* s = machineSettings();
    if (!s) return;
    // Without a starter or an installation the daemon has nothing to run.
    if (s->getString(wq::setting::STARTER).empty()) {
        dprintfx(D_ALWAYS, "No Starter executable specified in config file, aborting\n");
        this->exit(1);
    }
    if (s->getString(wq::setting::RELEASEDIR).empty()) {
        dprintfx(D_ALWAYS, "RELEASEDIR not specified in config file, aborting\n");
        this->exit(1);
    }
    check_prolog_epilog(*s, ++params_read_ <= 1);
    init_execute();
}

void Startd::init_execute() {
    const SettingSource* s = machineSettings();
    String dir = s ? s->getString(wq::setting::EXECUTE) : String();
    if (dir.empty()) return;
    // The first directory stays for the daemon's life: steps live in it.
    if (execute_dir_.empty()) {
        execute_dir_ = dir;
        terminated_dir_ = dir + "/terminated";
    } else if (dir != execute_dir_) {
        dprintfx(D_ALWAYS, "%s: EXECUTE changed to %s; %s stays in use until the daemon restarts.\n", myName(),
                 dir.c_str(), execute_dir_.c_str());
    }
}

bool Startd::check_comm_directory() {
    const String& dir = commDirectory();
    struct stat st;
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "%s: The communication directory \"%s\" is not a directory; not starting.\n", myName(),
                 dir.c_str());
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        dprintfx(D_ALWAYS, "%s: The communication directory %s belongs to uid %d; not starting.\n", myName(),
                 dir.c_str(), static_cast<int>(st.st_uid));
        return false;
    }
    // Others may share it only when the sticky bit keeps them from
    // replacing this daemon's sockets.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        dprintfx(D_ALWAYS,
                 "%s: The communication directory %s is writable by other users and not sticky; not starting.\n",
                 myName(), dir.c_str());
        return false;
    }
    return true;
}

void Startd::daemonConfig() {
    if (!check_comm_directory()) this->exit(1);
    unixListener().mode = kSocketMode;
    unixDgramListener().mode = kSocketMode;
    if (execute_dir_.empty()) {
        dprintfx(D_ALWAYS, "%s: No execute directory is configured (EXECUTE); not starting.\n", myName());
        this->exit(1);
    }
    String why;
    if (startd::ensure_directory(execute_dir_, 0755, &why) != 0 ||
        startd::ensure_directory(terminated_dir_, 0755, &why) != 0) {
        dprintfx(D_ALWAYS, "%s: The execute directory cannot be used: %s; not starting.\n", myName(), why.c_str());
        this->exit(1);
    }
    dprintfx(D_ALWAYS, "%s: Execute directory %s, terminated steps in %s.\n", myName(), execute_dir_.c_str(),
             terminated_dir_.c_str());
    // Before any step can arrive: what no step's status file accounts for
    // was left by steps that ended while no start daemon ran.
    if (startd::cleanup_execute_dir(execute_dir_) < 0) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", execute_dir_.c_str(), errno);
        this->exit(1);
    }
    spares_.open(execute_dir_ + "/" + startd::SpareFiles::kDirName);
    StartdMachine* m = machine();
    if (!m) {
        dprintfx(D_ALWAYS, "%s: Machine %s is not configured; not starting.\n", myName(), machineName().c_str());
        this->exit(1);
    }
    m->reset(sampler(), machineSettings());
    load_run_policy();
    m->initState(starter_table_);
    init_environ();
    dprintfx(D_ALWAYS, "%s: Machine %s starts in state %s.\n", myName(), m->name().c_str(), m->startd_state().c_str());
}

void Startd::load_run_policy() {
    StartdMachine* m = machine();
    if (!m) return;
    std::vector<String> classes;
    for (const RecordRef<WqConfig>& st : WqConfigRecords::stanzas(StanzaType::Class))
        if (st && st->getMyName() != "default") classes.push_back(st->getMyName());
    m->merge_runpolicy(StartdMachine::policyFromSettings(machineSettings(), m->maxStarters(), classes));
}

void Startd::init_environ() {
    std::vector<String> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    env = startd::extended_environment(env);
    // Made once, before the listeners and the starters exist; it lives as
    // long as the process.
    auto** next = new char*[env.size() + 1];
    dprintfx(D_STARTD, "New environment\n");
    for (size_t i = 0; i < env.size(); ++i) {
        next[i] = ::strdup(env[i].c_str());
        dprintfx(D_STARTD, "%s\n", next[i]);
    }
    next[env.size()] = nullptr;
    environ = next;
}

void Startd::daemonReconfig() {
    dprintfx(D_STARTD, "Rereading configuration files.\n");
    if (StartdMachine* m = machine()) m->reset(sampler(), machineSettings());
    load_run_policy();
    // Mailed once the configuration is free again: the mail program may be slow.
    PrologErrorMail();
    init_wakeup_timers();
    reviewWindows();
    send_adapters();
    // The pool follows the new PRESTARTED_STARTERS; the idle starters kept reread theirs.
    starter_table_.postPrestarters(StarterTable::POST_RECONFIG);
    requestReport();
}

// ---- signals -------------------------------------------------------------------------

void Startd::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) registerSignal(sig);
    // The starters' ends are registered here, on the main thread before
    // the serving threads start: the registration blocks SIGCHLD in the
    // registering thread and the threads it starts later, so that each end
    // goes straight to the signal thread. Registered on the first launch
    // instead, the main thread kept it open and was woken for every end,
    // only to pass it on.
    ChildProcessMgr::instance().init();
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Startd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT.\n");
    // A rebuild thread that has ended is joined, not left behind.
    starter_table_.joinReconstruct(true);
    end_now(1);
}

void Startd::handleSigquit() {
    dprintfx(D_ALWAYS, "SIGQUIT occurred, shutting down startd.\n");
    starter_table_.joinReconstruct(true);
    end_now(1);
}

void Startd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, killing child processes.\n");
    requestShutdown(0);
}

void Startd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP occurred.\n");
    requestReconfig();
}

// ---- the end -------------------------------------------------------------------------

void Startd::daemonShutdownBegin() {
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    shutting_down_.store(true);
    starter_table_.cleanPrestarters();
    starter_table_.shutdownSteps(kShutdownNoticeWait);
    report_wake_->timer_.cancel();
    context_timer_->stop();
    acct_timer_->stop();
    limit_timer_->stop();
    terminated_timer_->stop();
    if (!send_shutdown_notice(*this, kShutdownNoticeWait))
        dprintfx(D_ALWAYS, "%s: The shutdown notice was not sent within %d seconds; going on without it.\n", myName(),
                 static_cast<int>(kShutdownNoticeWait.count() / 1000));
}

void Startd::daemonShutdown() {
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
}
