#include "Starter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "JobMgr.h"
#include "ParallelMgr.h"
#include "SerialMgr.h"
#include "StarterCmds.h"
#include "base/VersionLine.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "net/Auth.h"
#include "net/HandOff.h"
#include "proc/Mailer.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/Job.h"
#include "records/Node.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

Starter* Starter::theStarter = nullptr;
String Starter::step_id;

namespace {

// The administrator's identity, looked up at start-up (prolog and epilog
// children take it on after their fork). Its groups only matter to those
// children: they are looked up the first time one needs them, not by
// every starter (most steps run neither).
UserIdentity g_admin;
bool g_admin_groups = false;

const UserIdentity& adminWithGroups() {
    if (!g_admin_groups) {
        g_admin_groups = true;
        if (UserDb::current().groupList(g_admin.name.c_str(), g_admin.gid, g_admin.groups) != 0)
            g_admin.groups.assign(1, g_admin.gid);
    }
    return g_admin;
}

// The entry behind the framework's look-up of the administrator's uid
// (made as it reads the configuration): the starter's own look-up of the
// administrator a moment later takes it instead of reading the password
// database a second time. Each framework look-up still reads the database.
std::mutex g_seen_mutex;
UserIdentity g_seen;
bool g_seen_valid = false;

long lookupUidAndKeep(const char* name) {
    UserIdentity u;
    const bool found = UserDb::current().userByName(name, u) == 0;
    std::lock_guard<std::mutex> g(g_seen_mutex);
    g_seen_valid = found;
    if (!found) return -1;
    g_seen = u;
    return static_cast<long>(u.uid);
}

// The kept entry when it is `name`'s (once); else the database's. 0 or an
// errno, as UserDb's look-ups.
int adminByName(const String& name, UserIdentity& out) {
    {
        std::lock_guard<std::mutex> g(g_seen_mutex);
        const bool mine = g_seen_valid && g_seen.name == name;
        g_seen_valid = false;
        if (mine) {
            out = std::move(g_seen);
            return 0;
        }
    }
    return UserDb::current().userByName(name.c_str(), out);
}

// A step id becomes part of socket and file names: letters, digits, dots,
// dashes and underscores only, and not "." or "..".
bool safeStepId(const String& id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (int i = 0; i < id.length(); ++i) {
        char c = id.c_str()[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

// What the core-dump handler needs, fixed before a signal can come: it may
// use nothing but system calls.
int g_core_log_fd = -1;
char g_core_dir[4096] = "";
uid_t g_core_uid = 0;
gid_t g_core_gid = 0;

void coreWrite(const char* text) {
    if (g_core_log_fd >= 0) (void)!::write(g_core_log_fd, text, std::strlen(text));
}

void coredump_handler(int sig) {
    if (g_core_log_fd >= 0) {
        char digits[8];
        int n = 0;
        int v = sig;
        char rev[8];
        do {
            rev[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 4);
        for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];
        digits[n] = '\0';
        coreWrite("SIGNAL ");
        coreWrite(digits);
        coreWrite(" .. performing coredump to /tmp.\n");
    }
    if (::setreuid(0, 0) == 0) {
        (void)!::setegid(g_core_gid);
        (void)!::seteuid(g_core_uid);
    }
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
    ::setrlimit(RLIMIT_CORE, &rl);
    if (::chdir("/tmp") != 0) coreWrite("Unable to chdir to /tmp.\n");
    ::signal(sig, SIG_DFL);
    if (g_core_dir[0] && ::chdir(g_core_dir) != 0) coreWrite("Unable to chdir to coredir, defaulting to /tmp.\n");
    ::raise(sig);
}

}  // namespace

void Starter::setCoreDumpHandlers() {
    setCoreDir();
    if (!log_file_name_.empty()) g_core_log_fd = ::open(log_file_name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::snprintf(g_core_dir, sizeof g_core_dir, "%s", coreDirectory().c_str());
    g_core_uid = admin_uid_;
    g_core_gid = admin_gid_;
    struct sigaction sa {};
    sa.sa_handler = &coredump_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

int StarterStep::verify_content() {
    return Step::verify_content();
}

// ---- timers --------------------------------------------------------------------

class StarterTimer::Fire : public SynchronizationEvent {
public:
    explicit Fire(StarterTimer* t) : t_(t) {}
    void post_ready() override {
        StarterTimer* t = t_;
        if (Starter::theStarter) Starter::theStarter->post([t] { t->fn_(); });
    }

private:
    StarterTimer* t_;
};

StarterTimer::StarterTimer(std::function<void()> fn) : fn_(std::move(fn)), event_(std::make_unique<Fire>(this)) {}

StarterTimer::~StarterTimer() {
    timer_.cancel();
}

void StarterTimer::arm(int ms) {
    timer_.cancel();
    timer_.enable(ms, event_.get());
}

void StarterTimer::cancel() {
    timer_.cancel();
}

// ---- the process object ----------------------------------------------------------

Starter::Starter() : WqSingleNetProcess(2) {
    theStarter = this;
    single_threaded_ = true;
}

Starter::~Starter() {
    orphan_timer_.reset();
    if (!job_mgr_) delete job_;
    if (theStarter == this) theStarter = nullptr;
}

void Starter::initialize(int argc, char** argv) {
    // A starter reads its own machine's settings and one class: the other
    // stanzas' records are made only if something asks for them.
    WqConfigRecords::buildOnDemand(true);
    // The start daemon forks and executes the starter itself: the parent
    // now is the daemon whose end orphans an idle prestarted starter.
    launcher_pid_ = ::getppid();
    wq::set_uid_lookup(&lookupUidAndKeep);
    // Out of the environment before anything runs that could pass it on.
    handed_owner_known_ = takeHandedOwner(handed_owner_);
    WqSingleNetProcess::initialize(argc, argv);
    ::setsid();
    // Sockets and files the starter makes are its own until it says
    // otherwise; each child sets the mask it runs with.
    ::umask(077);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        if (std::strlen(a) != 2) usage();
        char opt = a[1];
        bool needs = opt == 'p' || opt == 's' || opt == 'c' || opt == 'C';
        if (needs && i + 1 >= argc) break;
        switch (opt) {
            case 'p':
                protocol_version_ = argv[++i];
                protocol_given_ = true;
                break;
            case 's':
                assigned_step_id_ = argv[++i];
                break;
            case 'c':
            case 'C':
                ++i;  // the framework keeps them
                break;
            case 'r':
                recovery_mode_ = 1;
                break;
            case 'v':
                wq::print_version_line(programName().c_str());
                end_now(1);
            default:
                usage();
        }
    }
    initCommandTable();
    registerStarterCommands(*commandTable());
    step_table_ = std::make_unique<CommandTable>(commandProgram());
    registerStepListenerCommands(*step_table_);
    // Children are reaped from the start on (the mail of a start-up check
    // runs one before the signals are set).
    ChildProcessMgr::instance().init();
}

void Starter::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-p int] [-v] [-c <directory>]\n", programName().c_str());
    std::fprintf(stderr, "Usage: %s [-p int] [-v] [-c <directory>]\n", programName().c_str());
    end_now(5);
}

void Starter::config() {
    Step::_allocFcn = &StarterStep::createStarterStep;
    init_params();
    // Retries of a transaction follow each other quickly: the step waits.
    MachineQueue::setRetryBackoff(200, 1000);
    // A step's reports come in bursts: one connection to the start daemon
    // serves a burst, and the dispatcher ends it once it has idled out.
    MachineQueue::setKeepIdleSynchronous(true);
    const SettingSource* s = machineSettings();
    configured_comm_ = s ? s->getString(wq::setting::COMM) : String();
    if (!protocol_given_) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        end_now(2);
    }
    dprintfx(D_ALWAYS, "Startd protocol version \"%s\" passed.\n", protocol_version_.c_str());
    char* end = nullptr;
    long level = std::strtol(protocol_version_.c_str(), &end, 10);
    if (protocol_version_.empty() || !end || *end) {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
                 protocol_version_.c_str());
        end_now(3);
    }
    if (level != kStarterProtocol) {
        dprintfx(D_ALWAYS, "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
                 protocol_version_.c_str(), kStarterProtocol);
        end_now(4);
    }
    if (!comm_dir_.empty()) {
        dprintfx(D_ALWAYS, "Startd communication directory \"%s\" passed.\n", comm_dir_.c_str());
        if (comm_dir_ != configured_comm_) {
            reportCommDirError(comm_dir_);
            dprintfx(D_ALWAYS, "Starter exiting\n");
            end_now(9);
        }
    }
    if (!assigned_step_id_.empty() && !safeStepId(assigned_step_id_)) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        end_now(6);
    }
    // The administrator: the first name of WAVEQ_ADMIN (root without one).
    std::vector<String> admins = administrators();
    g_admin = UserIdentity();
    g_admin_groups = false;
    UserDb& db = UserDb::current();
    if (admins.empty() || adminByName(admins[0], g_admin) != 0) {
        g_admin = UserIdentity();
        db.userByUid(static_cast<uid_t>(0), g_admin);
    }
    admin_uid_ = g_admin.uid;
    admin_gid_ = g_admin.gid;
    admin_name_ = g_admin.name;
    admin_home_ = g_admin.home.empty() ? String("/") : g_admin.home;
    setCoreDumpHandlers();
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", stepPrefix());
}

std::vector<String> Starter::administrators() const {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    return snap ? snap->cluster().getList(wq::setting::WAVEQ_ADMIN) : std::vector<String>();
}

void Starter::reportCommDirError(const String& passed) {
    dprintfx(D_ALWAYS, "Reporting communication directory inconsistency to administrators.\n");
    std::vector<String> admins = administrators();
    String to;
    for (const String& a : admins) to += a + " ";
    LocalMailer mail;
    mail.initialize(to, "", "Waveqor Problem\n");
    const char* me = machineName().c_str();
    String l1 = String::format(
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the communication "
        "directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
        passed.c_str(), me, configured_comm_.c_str());
    String l2 = String::format("Starter processes cannot run on %s with this inconsistency.\n", me);
    String l3 = String::format(
        "Either the \"COMM\" keyword in the configuration file must be changed, or Waveqor must be recycled on %s\n",
        me);
    for (const String* l : {&l1, &l2, &l3}) {
        dprintfx(D_ALWAYS, "%s", l->c_str());
        mail.append_line("%s", l->c_str());
    }
    if (to.empty())
        dprintfx(D_ALWAYS, "No administrators to tell of the inconsistency (WAVEQ_ADMIN).\n");
    else
        mail.send();
}

void Starter::form_logfilename(String& name) {
    if (log_file_name_.empty()) {
        WqSingleNetProcess::form_logfilename(log_file_name_);
        if (!log_file_name_.empty()) log_file_name_ += "." + String(static_cast<int>(::getpid()));
    }
    name = log_file_name_;
}

void Starter::init_printer(int kind) {
    WqSingleNetProcess::init_printer(kind);
}

void Starter::init_userid() {}

const char* Starter::netprocessUnixPath() {
    if (startd_socket_path_.empty() && !configured_comm_.empty())
        startd_socket_path_ = configured_comm_ + "/." + String(static_cast<int>(::getpid())) + "_startd_sun";
    return startd_socket_path_.empty() ? nullptr : startd_socket_path_.c_str();
}

String Starter::startdUnixPath() const {
    return configured_comm_ + "/" + StartdUnixStreamFileName;
}

void Starter::loadAdminGroups() {
    adminWithGroups();
}

int Starter::setWaveQUid() {
    if (geteuid() != 0 && ::seteuid(0) != 0) return -1;
    if (setpcred(adminWithGroups()) != 0 && !(g_admin.uid == 0 && ::setresuid(0, 0, 0) == 0)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 118, "%1$s: 7846-493 Unable to set_user_ruid(%2$d)\n", programName().c_str(),
                 static_cast<int>(g_admin.uid));
        return -1;
    }
    return 0;
}

// ---- signals -----------------------------------------------------------------------

void Starter::set_sigs() {
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2}) registerSignal(sig);
    ::signal(SIGPIPE, SIG_IGN);
}

namespace {

void orderOr(void (JobMgr::*order)(), std::function<void()> without) {
    Starter::theStarter->post([order, without] {
        if (JobMgr* m = Starter::theStarter->jobMgr())
            (m->*order)();
        else if (without)
            without();
    });
}

void removeLogAndExit(const String& log) {
    if (!log.empty()) ::unlink(log.c_str());
    Starter::theStarter->exit(0);
}

}  // namespace

void Starter::handleSigterm() {
    String log = log_file_name_;
    orderOr(&JobMgr::vacateOrder, [log] { removeLogAndExit(log); });
}

void Starter::handleSigtstp() {
    orderOr(&JobMgr::vacateOrder, nullptr);
}

void Starter::handleSigint() {
    orderOr(&JobMgr::removeOrder, [] {
        dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
        Starter::theStarter->exit(0);
    });
}

void Starter::handleSigquit() {
    orderOr(&JobMgr::killOrder, [] {
        dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
        Starter::theStarter->exit(0);
    });
}

void Starter::handleSighup() {
    post([this] {
        if (!assigned_step_id_.empty() || job_) {
            if (job_mgr_) job_mgr_->rejectOrder();
            return;
        }
        init_params();
        enableOrphanTimer();
        dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", stepPrefix());
    });
}

void Starter::handleSigusr1() {
    orderOr(&JobMgr::suspendOrder, nullptr);
}

void Starter::handleSigusr2() {
    orderOr(&JobMgr::flushOrder, nullptr);
}

void Starter::handleSigcont() {
    orderOr(&JobMgr::resumeOrder, nullptr);
}

void Starter::jobLimitExceeded(int type) {
    if (!job_mgr_) return;
    if (type == 0 || type == 2 || type == 4)
        job_mgr_->hardLimitExceeded(type);
    else if (type == 1 || type == 3 || type == 5)
        job_mgr_->softLimitExceeded(type);
}

// ---- orphan timer (prestarted starters) ---------------------------------------------

void Starter::enableOrphanTimer() {
    if (!orphan_timer_) orphan_timer_ = std::make_unique<StarterTimer>([this] { check_orphan(); });
    const SettingSource* s = machineSettings();
    int freq = s ? s->getInt(wq::setting::POLLING_FREQUENCY) : 5;
    int ms = freq * 1000;
    if (freq <= 0) {
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n", "POLLING_FEQUENCY",
                 freq, 5000);
        ms = 5000;
    }
    orphan_timer_->arm(ms);
}

void Starter::check_orphan() {
    if (job_) {
        orphan_timer_->cancel();
        return;
    }
    // A subreaper, not only init, may adopt the starter: any parent other
    // than the start daemon that launched it means that daemon is gone.
    const pid_t parent = ::getppid();
    if (parent == 1 || parent != launcher_pid_) {
        dprintfx(D_ALWAYS, "Prestarted starter: its start daemon %d is gone (the parent is now %d).\n",
                 static_cast<int>(launcher_pid_), static_cast<int>(parent));
        dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 7846-452 %2$s is orphaned! Exiting...\n", programName().c_str(),
                 programName().c_str());
        if (!log_file_name_.empty()) ::unlink(log_file_name_.c_str());
        exit(0);
    }
    enableOrphanTimer();
}

// ---- the end ---------------------------------------------------------------------------

void Starter::exit(int code) {
    child_listen_.close();
    base_listen_.close();
    unix_listener_.close();
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", stepPrefix());
    end_now(code);
}

// ---- the dispatcher ---------------------------------------------------------------------

void Starter::post(std::function<void()> work) {
    {
        std::lock_guard<RankedMutex> g(work_mutex_);
        work_.push_back(std::move(work));
    }
    char c = 1;
    if (work_pipe_[1] >= 0) (void)!::write(work_pipe_[1], &c, 1);
}

void Starter::work_ready(void* self) {
    static_cast<Starter*>(self)->runPosted();
}

void Starter::runPosted() {
    char buf[256];
    while (::read(work_pipe_[0], buf, sizeof buf) > 0) {
    }
    for (;;) {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard<RankedMutex> g(work_mutex_);
            now.swap(work_);
        }
        if (now.empty()) break;
        for (auto& w : now) w();
    }
}

// ---- start-up ---------------------------------------------------------------------------

void Starter::startThreads() {
    if (::pipe2(work_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot create the starter's work pipe: %s\n", stepPrefix(), std::strerror(errno));
        end_now(1);
    }
    registerFd(work_pipe_[0], &Starter::work_ready, this);
    // The orphan timer posts its check through the work pipe: armed only
    // once the pipe exists (an expiry before would be lost, and with it
    // every later check).
    if (assigned_step_id_.empty()) enableOrphanTimer();
    unix_listener_.mode = 0600;
    unix_listener_.path = netprocessUnixPath() ? netprocessUnixPath() : "";
    if (openUnixSocket(unix_listener_) == 0 && unix_listener_.socket) {
        registerFd(unix_listener_.socket->fd(), &Starter::startd_ready, this);
    } else {
        dprintfx(D_ALWAYS, "%s Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 programName().c_str(), netprocessUnixPath() ? netprocessUnixPath() : "", errno, std::strerror(errno));
    }
    if (!assigned_step_id_.empty()) {
        auto* t = new SendJobStepOutboundTransaction(&job_, assigned_step_id_);
        if (enqueueToStartd(t) != 0 || !job_) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(7);
        }
        processJob();
    } else {
        auto* t = new AvailableStarterOutboundTransaction();
        if (enqueueToStartd(t) != 0) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(8);
        }
    }
    dispatcher();
    exit(0);
}

void Starter::assignJob(Job* job) {
    if (!job) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        exit(7);
    }
    job_ = job;
    Step* s = job->step(0);
    if (s && s->stepVars().checkpoint == StepVars::CHECKPOINT_NO) ::setenv("CHECKPOINT", "", 1);
    assigned_step_id_ = s ? s->id() : String();
    if (!safeStepId(assigned_step_id_)) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
    }
    if (orphan_timer_) orphan_timer_->cancel();
    processJob();
}

int Starter::processJob() {
    Step* s = job_->step(0);
    if (!s) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
    }
    // The step received must be the one this starter was started for.
    if (s->id() != assigned_step_id_) {
        dprintfx(D_ALWAYS, "%s The start daemon sent step %s for step %s. Exiting\n", stepPrefix(), s->id().c_str(),
                 assigned_step_id_.c_str());
        exit(7);
    }
    String host = job_->scheddHost();
    int dot = host.find('.');
    step_id = (dot >= 0 ? host.substr(0, dot) : host) + "." + String(job_->number()) + "." + String(s->number());
    if (!recovery_mode_) {
        if (s->nodeCount() == 0) {
            dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
            exit(7);
        }
        if (s->mode() != Step::SERIAL && s->mode() != Step::PARALLEL) {
            // No job manager runs this kind: the start daemon's order ends
            // the starter.
            dprintfx(D_ALWAYS, "%s Step type %d has no job manager here; waiting for an order.\n", stepPrefix(),
                     s->mode());
            return 0;
        }
    }
    // The job manager owns the job from now on. A recovery start only
    // settles what is left, the same way for every kind of step.
    if (!recovery_mode_ && s->mode() == Step::PARALLEL)
        job_mgr_ = new ParallelMgr(job_);
    else
        job_mgr_ = new SerialMgr(job_);
    return recovery_mode_ ? job_mgr_->jobRecovery() : job_mgr_->runJob();
}

// ---- sending ----------------------------------------------------------------------------

int Starter::sendTo(OutboundTransAction* t, const String& pathOrHost, int port) {
    MachineQueue* q = port > 0 ? MachineQueue::forTarget(pathOrHost.c_str(), port, WQ_STREAM_SOCKET)
                               : MachineQueue::forPath(pathOrHost.c_str(), WQ_STREAM_SOCKET);
    if (!q) {
        transactionResult = kTxFailed;
        return 1;
    }
    q->enQueue(t, nullptr);
    q->drain(-1);
    q->rel_ref(nullptr);
    return 0;
}

int Starter::enqueueToStartd(OutboundTransAction* t) {
    transactionResult = kTxOk;
    t->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n",
             "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)", t->display_ref());
    if (!local_queue_disabled_) sendTo(t, startdUnixPath(), 0);
    if (local_queue_disabled_ || transactionResult == kTxUnixFailed) {
        // The Unix-domain route failed for good: the start daemon's stream
        // port from now on.
        local_queue_disabled_ = true;
        transactionResult = kTxOk;
        sendTo(t, machineName(), daemonPortOn(machineName(), wq::Program::Startd));
    }
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n",
             "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)", t->display_ref() - 1);
    t->rel_ref(nullptr);
    return transactionResult == kTxFailed ? 1 : 0;
}

int Starter::enqueueToSchedd(OutboundTransAction* t) {
    transactionResult = kTxOk;
    t->get_ref(nullptr);
    Job* j = job_mgr_ ? job_mgr_->job() : job_;
    if (!j || j->scheddHost().empty() ||
        sendTo(t, j->scheddHost(), daemonPortOn(j->scheddHost(), wq::Program::Schedd)) != 0)
        transactionResult = kTxFailed;
    t->rel_ref(nullptr);
    return transactionResult == kTxFailed ? 1 : 0;
}

// ---- the step listener ---------------------------------------------------------------------

int Starter::childListenSocket(Step* step, String& error) {
    String path = configured_comm_ + "/." + assigned_step_id_ + "_child_sun";
    Credential* c = step && step->job() ? step->job()->credential() : nullptr;
    child_listen_.path = path;
    child_listen_.owner_uid = c ? c->uid() : static_cast<uid_t>(-1);
    child_listen_.owner_gid = c ? c->gid() : static_cast<gid_t>(-1);
    child_listen_.mode = 0600;
    if (openUnixSocket(child_listen_) != 0 || !child_listen_.socket) {
        int e = errno;
        dprintfToBuf(error, D_NLS | D_NOHEADER, 1, 21,
                     "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     programName().c_str(), path.c_str(), e, std::strerror(e));
        return 1;
    }
    child_socket_path_ = path;
    registerFd(child_listen_.socket->fd(), &Starter::child_ready, this);
    return 0;
}

namespace {
// How long one hand-off from the start daemon may take.
constexpr int kHandOffTimeoutMs = 10000;
}  // namespace

int Starter::enableBaseUnixSocket(String& error) {
    const String path = configured_comm_ + "/." + String::format("%d", static_cast<int>(::getpid())) + "_pos_sun";
    base_listen_.path = path;
    base_listen_.owner_uid = ::getuid();
    base_listen_.owner_gid = ::getgid();
    base_listen_.mode = 0600;
    if (openUnixSocket(base_listen_) != 0 || !base_listen_.socket || base_listen_.socket->fd() < 0) {
        int e = errno;
        dprintfToBuf(error, D_NLS | D_NOHEADER, 1, 21,
                     "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     programName().c_str(), path.c_str(), e, std::strerror(e));
        return 1;
    }
    registerFd(base_listen_.socket->fd(), &Starter::baseUnixSocketReady, this);
    return 0;
}

void Starter::baseUnixSocketReady(void* self) {
    auto* st = static_cast<Starter*>(self);
    st->startBaseUnixConnection(st->base_listen_);
}

void Starter::startBaseUnixConnection(UnixListenInfo& info) {
    const String path = info.path;
    Socket* sock = info.socket ? info.socket->accept(0) : nullptr;
    if (!sock) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n", stepPrefix(),
                 path.c_str(), e, std::strerror(e));
        if (info.socket && e != EAGAIN && e != EINTR && e != ECONNABORTED) {
            unregisterFd(info.socket->fd());
            info.close();
        }
    } else {
        // Only the start daemon that launched this starter hands connections
        // over (the kernel's word: the peer's pid).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(sock->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != launcher_pid_) {
            dprintfx(D_ALWAYS, "%s A hand-off from process %d, not this starter's start daemon %d, is refused.\n",
                     stepPrefix(), static_cast<int>(cred.pid), static_cast<int>(launcher_pid_));
        } else {
            int command = 0;
            int fd = -1;
            const int rc = wq::receive_handed_off(sock->fd(), &command, &fd, kHandOffTimeoutMs);
            receiveOpenSocket(rc, command, fd, path);
        }
        delete sock;
    }
    if (info.socket && info.socket->fd() >= 0) return;
    String error;
    if (enableBaseUnixSocket(error) != 0)
        dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", stepPrefix(),
                 path.c_str());
}

void Starter::receiveOpenSocket(int rc, int command, int fd, const String& path) {
    switch (rc) {
        case wq::kHandOffOk:
            break;
        case wq::kHandOffNoCommand:
            dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n", stepPrefix(),
                     path.c_str());
            return;
        case wq::kHandOffBadCommand:
            dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n", stepPrefix(),
                     command, path.c_str());
            return;
        case wq::kHandOffBadData:
            dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n", stepPrefix());
            return;
        default: {
            int e = errno;
            dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", stepPrefix(), e,
                     std::strerror(e));
            return;
        }
    }
    dprintfx(D_ALWAYS,
             command == wq::TC_SpawnParallelTaskManager ? "%s Received SpawnParallelTaskManagerCmd command.\n"
                                                        : "%s Received PassOpenSocket command.\n",
             stepPrefix());
    dprintfx(D_ALWAYS, "%s receiveOpenSocket: Received fd %d\n", stepPrefix(), fd);
    if (job_mgr_)
        job_mgr_->runSlaveTask(fd, command);
    else
        ::close(fd);
}

void Starter::child_ready(void* self) {
    auto* st = static_cast<Starter*>(self);
    st->acceptOn(st->child_listen_, true);
}

struct Starter::Connection {
    Socket* socket = nullptr;  // owned by the stream
    std::unique_ptr<WqStream> stream;
    PeerIdentity id;
    bool child = false;
    int last_version = -1;
};

void Starter::startd_ready(void* self) {
    auto* st = static_cast<Starter*>(self);
    st->acceptOn(st->unix_listener_, false);
}

void Starter::acceptOn(UnixListenInfo& info, bool childListener) {
    if (!info.socket) return;
    Socket* sock = info.socket->accept(0);
    if (!sock) return;
    auto* c = new Connection;
    c->socket = sock;
    c->stream = std::make_unique<WqStream>(sock);
    c->child = childListener;
    sock->set_deadline(connectionLimits().opening_timeout_ms);
    if (!wq::auth_server_accept(*c->stream, sock->fd(), true, c->id)) {
        delete c;
        return;
    }
    sock->clear_deadline();
    c->stream->set_peer_identity(&c->id);
    connections_.push_back(c);
    registerFd(sock->fd(), &Starter::connection_ready, c);
}

void Starter::connection_ready(void* conn) {
    auto* c = static_cast<Connection*>(conn);
    if (!theStarter->serveOne(c)) theStarter->closeConnection(c);
}

void Starter::closeConnection(Connection* c) {
    unregisterFd(c->socket->fd());
    connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
    c->stream->set_peer_identity(nullptr);
    delete c;
}

bool Starter::serveOne(Connection* c) {
    // The framework's step: the header, the sender's role in the listener's
    // table, the handler.
    const CommandTable* table = c->child ? step_table_.get() : commandTable();
    if (!table) return false;
    return serveNextTransaction(*c->stream, localMachine(), "a local process", *table, c->last_version);
}
