// The master's process object: program entry and detaching, options,
// configuration with its refusals and defaults, the start-up checks, the
// signals, the orderly end and the recycle.
#include "Master.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DaemonProcess.h"
#include "FileSystemMonitor.h"
#include "base/VersionLine.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "net/Socket.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/Machine.h"
#include "thread/Thread.h"

Master* Master::theMaster = nullptr;

namespace {

bool equal_nocase(const String& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

Master::Master(int mode) : WqNetProcess(mode) {
    theMaster = this;
}

Master::~Master() {
    if (theMaster == this) theMaster = nullptr;
}

// ---- program entry -------------------------------------------------------------------

int Master::main(int argc, char** argv) {
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
        std::fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
        ::_exit(1);
    }
    // Detach unless the first argument is -f: the parent waits until the
    // child's start-up checks are done (a byte on the pipe) or the child
    // ends (its status becomes the parent's), so the command that started
    // the master returns only after the checks.
    background_ = !(argc > 1 && argv[1] && std::strncmp(argv[1], "-f", 2) == 0);
    if (background_ && getppid() != 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "%s: 7846-477 Cannot fork child process. errno = %d\n", argv[0], errno);
            ::_exit(1);
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            std::fprintf(stderr, "%s: 7846-477 Cannot fork child process. errno = %d\n", argv[0], errno);
            ::_exit(1);
        }
        if (pid > 0) {
            ::close(fds[1]);
            char c;
            ssize_t n;
            while ((n = ::read(fds[0], &c, 1)) < 0 && errno == EINTR) {
            }
            if (n == 1) ::_exit(0);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        ::close(fds[0]);
        parent_fd_ = fds[1];
        ::setsid();
    }
    return NetProcess::main(argc, argv);
}

void Master::releaseParent() {
    if (parent_fd_ < 0) return;
    // Detached: the terminal is the starting command's, not ours.
    std::fflush(nullptr);
    int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) {
        ::dup2(nul, 0);
        ::dup2(nul, 1);
        if (!opt_t_) ::dup2(nul, 2);
        if (nul > 2) ::close(nul);
    }
    char c = 1;
    ssize_t n;
    while ((n = ::write(parent_fd_, &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(parent_fd_);
    parent_fd_ = -1;
}

void Master::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", programName().c_str());
    dprintfx(D_ALWAYS, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", programName().c_str());
    ::_exit(1);
}

void Master::initialize(int argc, char** argv) {
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    NetProcess::initialize(argc, argv);
    if (argc > 6) usage();
    opt_d_ = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') usage();
        switch (a[1]) {
            case 'C':
            case 'c':
                ++i;  // the framework took the directory
                break;
            case 'V':
                ++opt_V_;
                break;
            case 'd':
                opt_d_ = 1;
                break;
            case 'f':
                break;  // counted by the framework; the fork was decided in main
            case 'n':
                ++opt_n_;
                break;
            case 'q':
                quiet_ = true;
                break;
            case 'r':
                ++opt_r_;
                break;
            case 't':
                ++opt_t_;
                break;
            case 'v':
                wq::print_version_line(programName().c_str());
                ::_exit(0);
            default:
                usage();
        }
    }
    // The detaching happened in main; the framework must not fork again.
    if (foreground_ == 0) ++foreground_;
    registerCommands();
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
}

// ---- configuration -------------------------------------------------------------------

void Master::init_printer(int kind) {
    // With -t the master keeps writing to the terminal.
    if (opt_t_) return;
    WqNetProcess::init_printer(kind);
}

void Master::init_params() {
    const bool reread = reconfig_count_.load() > 0;
    // An active alternate steps down before it rereads: the list may change.
    if (reread && (role_bits_ & ROLE_ALTERNATE) && cm_state_.load() == CM_ACTIVE) {
        std::lock_guard<RankedMutex> g(failover_mutex_);
        exit_CM_state(0);
    }
    // Environment checks.
    if (!opt_V_) {
        const char* mt = std::getenv("MALLOCTYPE");
        const char* wmt = std::getenv("WQ_MALLOCTYPE");
        if (mt && *mt && !(wmt && std::strcmp(mt, wmt) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            dprintfx(D_ALWAYS,
                     "Waveqor daemons cannot be run with environment variable MALLOCTYPE set. Waveqor has NOT been "
                     "started.\n");
            sigShutdown();
        }
        const char* ldr = std::getenv("LDR_CNTRL");
        if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS,
                     "Waveqor daemons cannot be run with large pages enabled.\n You must disable large pages in "
                     "your environment before starting Waveqor.  Waveqor has NOT been started.\n");
            sigShutdown();
        }
    }
    WqNetProcess::init_params();
    readMasterParams();
}

void Master::readMasterParams() {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    const SettingSource* s = machineSettings();
    if (!snap || !s) {
        dprintfx(D_ALWAYS, "There is no configuration; Waveqor will be terminated.\n");
        sigShutdown();
        return;
    }
    const SettingSource& c = snap->cluster();
    const char* me = masterName;
    auto refuse = [this](const char* text) {
        dprintfx(D_ALWAYS, "%s", text);
        sigShutdown();
    };
    // What this edition does not support.
    if (c.getBool(wq::setting::DCE_ENABLEMENT) || equal_nocase(c.getString(wq::setting::SEC_ENABLEMENT), "DCE")) {
        dprintfx(D_ALWAYS, "%s: 7831-047 Version %s of Waveqor for Linux does not support %s security.\n", me, "1.0",
                 "DCE");
        refuse("Waveqor will be terminated.\n");
    }
    std::vector<String> pair = c.getList(wq::setting::DCE_AUTHENTICATION_PAIR);
    if (pair.size() >= 2 && pair[0] == "linux_dce_authentication_pair_used" &&
        pair[1] == "linux_dce_authentication_pair_used") {
        dprintfx(D_ALWAYS, "%s: 7831-047 Version %s of Waveqor for Linux does not support %s security.\n", me, "1.0",
                 "DCE");
        refuse("Waveqor will be terminated.\n");
    }
    if (equal_nocase(c.getString(wq::setting::SEC_ENABLEMENT), "NCSEC")) {
        dprintfx(D_ALWAYS, "%s: 7831-047 Version %s of Waveqor for Linux does not support %s security.\n", me, "1.0",
                 "NCSEC");
        refuse("Waveqor will be terminated.\n");
    }
    if (wq::configured_scheduler_kind(c) == wq::SchedulerKind::Gang) {
        dprintfx(D_ALWAYS, "%s: 7831-048 Version %s of Waveqor for Linux does not support the %s scheduler.\n", me,
                 "1.0", "GANG");
        refuse("Waveqor will be terminated.\n");
    }
    for (auto [feature, keyword] : {std::pair{"NQS", "nqs_dir"}, std::pair{"PVM", "pvm_root"}}) {
        if (s->getString(keyword).empty()) continue;
        dprintfx(D_ALWAYS, "%s: 7831-049 Version %s of Waveqor for Linux does not support %s.\n", me, "1.0", feature);
        dprintfx(D_ALWAYS, "The %s keyword can not be used in this version of Waveqor.\n", keyword);
        refuse("Waveqor will be terminated.\n");
    }
    master_program_ = s->getString(wq::setting::MASTER);
    if (master_program_.empty()) {
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        refuse("Waveqor will be terminated\n");
    } else if (::access(master_program_.c_str(), X_OK) != 0) {
        dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, access rc = %d, errno = %d\n", master_program_.c_str(), -1,
                 errno);
        refuse("Waveqor will be terminated\n");
    }
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", master_program_.c_str());
    master_log_ = s->getString(wq::setting::MASTER_LOG);
    if (master_log_.empty()) {
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        refuse("Waveqor will be terminated\n");
    }
    if (c.getBool(wq::setting::MACHINE_AUTHENTICATE) && !snap->find_stanza(machineName().c_str(), StanzaType::Machine))
        refuse("Waveqor cannot continue; this host not in machine list\n");
    std::vector<String> admins = c.getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty() || admins.front().empty()) {
        dprintfx(D_ALWAYS, "WAVEQ_ADMIN not specified in config file\n");
        refuse("Waveqor will be terminated\n");
    }
    for (const String& a : admins) {
        if (a.empty()) break;
        dprintfx(D_FULLDEBUG, "%s is a Waveqor administrator \n", a.c_str());
    }
    bin_dir_ = s->getString(wq::setting::BIN);
    if (bin_dir_.empty()) dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    publish_obituaries_.store(c.getBool(wq::setting::PUBLISH_OBITUARIES) ? 1 : 0);
    obituary_lines_.store(c.getInt(wq::setting::OBITUARY_LOG_LENGTH));
    int rph = s->getInt(wq::setting::RESTARTS_PER_HOUR);
    if (rph < 0) rph = 0;
    if (rph > 120) {
        rph = 120;
        dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", rph);
    }
    restarts_per_hour_.store(rph);
    restart_timer_.update_interval(rph == 0 ? 32767 : 3600000 / rph);

    // Reported only: the daemons that use them apply their defaults.
    if (int v = s->getInt(wq::setting::JOB_LIMIT_POLICY); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (int v = s->getInt(wq::setting::JOB_ACCT_Q_POLICY); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    int beat = c.getInt(wq::setting::CENTRAL_MANAGER_HEARTBEAT_INTERVAL);
    if (beat < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
        dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (300) will be used.\n\n", " ", beat);
        beat = 300;
    }
    heartbeat_.store(beat);
    int count = c.getInt(wq::setting::CENTRAL_MANAGER_TIMEOUT);
    if (count < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", count);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6 * beat);
        count = 6;
    }
    cm_timeout_.store(count * beat);
    cmr_init();
    if (primary_)
        failover_interval_ = beat;
    else if (role_bits_ & ROLE_ALTERNATE)
        failover_interval_ = count * beat;
    cmr_timer_.update_interval(failover_interval_ * 1000);
    start_fs_monitor();
    run_waveqrc();
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

void Master::run_waveqrc() {
    // The administrator's site script, run by its path, never by a shell.
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!snap) return;
    std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty()) return;
    UserIdentity admin;
    if (UserDb::current().userByName(admins.front().c_str(), admin) != 0 || admin.home.empty()) return;
    String path = admin.home + "/.wqrc";
    if (::access(path.c_str(), X_OK) != 0) return;
    Process p;
    SpawnOptions opts;
    opts.path = path;
    opts.env = DaemonProcess::environment();
    if (p.spawn(opts) == 0) p.wait_for(60 * 1000);
}

// ---- start-up checks -------------------------------------------------------------------

void Master::refuseUnconfiguredMachine() {
    // Without a stanza the machine has no address of its own: its daemons'
    // ports would be taken on every address, where another machine's
    // daemons already listen, and the reason would read as a second start.
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!snap || snap->find_stanza(machineName().c_str(), StanzaType::Machine)) return;
    String admin = snap->cluster().getString(wq::setting::ADMIN_FILE);
    String text = String::format("Machine %s is not configured in the administration file %s.", machineName().c_str(),
                                 admin.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fprintf(stderr, "Waveqor not started.\n");
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    dprintfx(D_ALWAYS, "Waveqor not started.\n");
    ::_exit(1);
}

int Master::daemon_running(int port) {
    String why;
    Socket* s = Socket::listen_inet(Socket::kTcp, myAddress(), port, 1, &why);
    if (s) {
        delete s;
        return 0;
    }
    return errno == EADDRINUSE ? 1 : 0;
}

void Master::give_startup_errors(const char* name) {
    if (!startup_errors_given_) {
        startup_errors_given_ = true;
        std::fprintf(stderr, "Waveqor is already running on this machine.\n");
        std::fprintf(stderr, "The following daemons must be killed before startup can continue:\n");
        dprintfx(D_ALWAYS, "Waveqor is already running on this machine.\n");
    }
    if (std::strcmp(name, "final") == 0) {
        std::fprintf(stderr, "Waveqor not started.\n");
        dprintfx(D_ALWAYS, "Waveqor not started.\n");
        ::_exit(1);
    }
    std::fprintf(stderr, "\t%s\n", name);
    dprintfx(D_ALWAYS, "\t%s\n", name);
}

void Master::printVersions() {
    std::printf("***********************************************\n");
    std::printf("%s\n", machineName().c_str());
    wq::print_version_line(programName().c_str());
    const SettingSource* s = machineSettings();
    std::vector<String> programs;
    for (const char* k : {"KBDD", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"})
        if (s && !s->getString(k).empty()) programs.push_back(s->getString(k));
    if (bin_dir_.empty()) {
        std::fprintf(stderr, "BIN not specified in config file; version option cannot complete.\n");
        ::_exit(1);
    }
    // The long-standing list first, then every other program an install
    // puts there, so that the listing names each one.
    for (const char* c :
         {"wqacctmrg",   "wqacctval",     "wqcancel",      "wqcheckpriv", "wqclass",        "wqctl",
          "wqfavorjob",  "wqfavoruser",   "wqhold",        "wqmodify",    "wqprio",         "wqpurgeschedd",
          "wqq",         "wqstatus",      "wqsubmit",      "wqsummary",   "xwaveq",         "wqbind",
          "wqchres",     "wqckptstarter", "wqclusterauth", "wqdbconvert", "wqextNPD",       "wqmkres",
          "wqmovejob",   "wqpreempt",     "wqqres",        "wqrmres",     "wqrunscheduler", "wqtaskstart",
          "wquserproxy", "xwaveq_so"})
        programs.push_back(bin_dir_ + "/" + c);
    // Each program runs directly with -v (no shell), its output on ours.
    for (const String& prog : programs) {
        if (::access(prog.c_str(), X_OK) != 0) continue;
        Process p;
        SpawnOptions opts;
        opts.path = prog;
        opts.argv = {prog, "-v"};
        opts.env = DaemonProcess::environment();
        opts.stdio[1] = SpawnOptions::kInherit;
        opts.stdio[2] = SpawnOptions::kInherit;
        if (p.spawn(opts) == 0 && !p.wait_for(30 * 1000)) p.kill(SIGKILL);
    }
    std::fflush(stdout);
    ::_exit(0);
}

void Master::startupChecks() {
    if (opt_r_ || opt_n_) {
        releaseParent();
        return;
    }
    if (centralManagerName().empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        sigShutdown();
    }
    if (opt_V_) printVersions();
    refuseUnconfiguredMachine();
    std::vector<int> runnable;
    int rc = validateRunnableDaemons(runnable);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Waveqor will be terminated.\n");
        std::fprintf(stderr, "Waveqor will be terminated.\n");
        releaseParent();
        sigShutdown();
        return;
    }
    // A daemon of this machine already running holds its port.
    struct PortCheck {
        wq::Program program;
        const char* name;
    };
    for (PortCheck p :
         {PortCheck{wq::Program::Startd, "Waveq_startd"}, PortCheck{wq::Program::Negotiator, "Waveq_negotiator"},
          PortCheck{wq::Program::Schedd, "Waveq_schedd"}}) {
        const DaemonSpec* d = daemon_spec(p.program);
        if (!d) continue;
        const char* keyword = p.program == wq::Program::Startd   ? "STARTD"
                              : p.program == wq::Program::Schedd ? "SCHEDD"
                                                                 : "NEGOTIATOR";
        const int port = daemonPort(d->ports[0]);
        // What a master killed before left is stopped first.
        if (daemon_running(port)) stopLeftDaemon(p.program, keyword, p.name);
        if (!daemon_running(port)) continue;
        // Our own daemon, supervised by a live master: this machine runs
        // already. Anything else only holds the port: that daemon is started
        // (and retried) once it is free, and the others run meanwhile.
        const String holder = portHolder(port, keyword);
        if (holder.empty()) {
            give_startup_errors(p.name);
        } else {
            dprintfx(D_ALWAYS, "Port %d of %s on %s is taken by %s; %s is started once the port is free.\n", port,
                     p.name, myAddress().empty() ? "every address" : myAddress().c_str(), holder.c_str(), p.name);
            std::fprintf(stderr, "Port %d of %s is taken by %s; %s is started once the port is free.\n", port, p.name,
                         holder.c_str(), p.name);
        }
    }
    if (startup_errors_given_) give_startup_errors("final");
    if (!quiet_) {
        std::printf("%-16s %s  %s  %s  %s  %d\n", programName().c_str(), "1.0", "waveq", __DATE__, "Linux", 110);
        std::printf("CentralManager = %s\n", centralManagerName().c_str());
        std::fflush(stdout);
    }
    const SettingSource* s = machineSettings();
    if (s && !s->getBool(wq::setting::START_DAEMONS)) {
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        std::fprintf(stderr, "START_DAEMONS flag was set to False.  Exiting.\n");
        std::fflush(stderr);
        ::_exit(1);
    }
    releaseParent();
}

// ---- the life ---------------------------------------------------------------------------

void Master::daemonConfig() {
    checkCommDirectory();
    startupChecks();
}

void Master::checkCommDirectory() {
    // Every user's processes (the starters, the job's own) reach the start
    // daemon's sockets there.
    const String& dir = commDirectory();
    struct stat st;
    int err = 0;
    if (::stat(dir.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IROTH | S_IWOTH | S_IXOTH)) != (S_IROTH | S_IWOTH | S_IXOTH))
        err = EACCES;
    if (err == 0) return;
    String one = String::format(
        "Access is not permitted for all users to the communication directory %s specified by the COMM configuration "
        "keyword. errno=%d [%s]",
        dir.c_str(), err, strerror(err));
    String two = String::format("Waveqor daemons cannot run on %s with this communication directory access problem.",
                                machineName().c_str());
    String three =
        String::format("The \"COMM\" keyword in the configuration file must be changed on %s", machineName().c_str());
    for (const String* t : {&one, &two, &three}) dprintfx(D_ALWAYS, "%s\n", t->c_str());
    std::fprintf(stderr, "%s\n", one.c_str());
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    mail_to_admin("Waveqor Problem", one + "\n\n" + two + "\n\n" + three, 0);
    std::fflush(nullptr);
    ::_exit(1);
}

void Master::daemonStartup() {
    if (cm_state_.load() == CM_ACTIVE) schedd_timer_.update_interval(5000);
    moveDaemons();
    if (cm_state_.load() == CM_ACTIVE) schedd_timer_.wakeup();
}

void Master::daemonShutdownBegin() {
    dprintfx(D_ALWAYS, "Master shutting down the daemons of %s.\n", machineName().c_str());
    stopTimers();
    terminateDaemons();
}

void Master::daemonReconfig() {
    moveDaemons();
    schedd_timer_.update_interval(cm_state_.load() == CM_ACTIVE ? 5000 : 0);
}

void Master::stopTimers() {
    restart_timer_.update_interval(0);
    cmr_timer_.update_interval(0);
    schedd_timer_.update_interval(0);
}

void Master::sigShutdown() {
    if (shutdownRequested()) return;
    requestShutdown(0);
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}

void Master::reconfigCmd() {
    reconfig_count_.fetch_add(1);
    saveLogSwitch.store(1);
    requestReconfig();
}

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    reconfigCmd();
}

void Master::shutdownRestartBody(void* self) {
    auto* m = static_cast<Master*>(self);
    m->terminateDaemons();
    m->moveDaemons();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::shutdownRestartBody, this, 0, "shutdown-restart");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        end_now(1);
    }
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

namespace {
std::atomic<bool> g_recycling{false};
}

void Master::execMaster(const String& prog, char* const* argv) {
    ::execv(prog.c_str(), argv);
}

void Master::restart_master() {
    if (shutdownRequested() || g_recycling.exchange(true)) return;
    NetProcess::shutdown();
    stopTimers();
    terminateDaemons();
    String prog = master_program_;
    const char* argv[] = {prog.c_str(), "-r", nullptr};
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    Thread::reset_signals_for_exec();
    execMaster(prog, const_cast<char* const*>(argv));
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Waveqor will be terminated.\n", masterName,
             machineName().c_str(), errno);
    g_recycling.store(false);
    sigShutdown();
}
