// wqctl: the administrator's control of the daemons of one machine or of
// every machine. Start and version run the master program from an argument
// vector (through the remote shell for another machine); every other
// operation is the Control transaction to the machine's master (purge: to
// its schedule daemon); purgeschedd runs the purge program. A host is always
// one of the configured machines.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "WqctlPlan.h"
#include "api/ApiProcess.h"
#include "api/ControlCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/CmdParms.h"

using namespace wqctl;

namespace {

bool g_quiet = false;

void short_usage() {
    dprintfx(kCmdMsg, 8, 7, "%1$s: Usage: wqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", MyName);
}

void usage() {
    if (g_quiet) return;
    dprintfx(kCmdMsg, 8, 16,
             "%1$s: Usage: wqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "\t-H means \"display usage\"\n"
             "\t-v means \"display command version\"\n"
             "\t-q means \"display error messages only\"\n"
             "\t-g means \"send command to all machines in the cluster\"\n"
             "\t-h means \"send command to <hostname>\"\n"
             "\n"
             "\tWhere <keyword> is one of\n"
             "\t\t\"version\"\n"
             "\t\t\"start [drained]\"\n"
             "\t\t\"stop\"\n"
             "\t\t\"recycle\"\n"
             "\t\t\"reconfig\"\n"
             "\t\t\"flush\"\n"
             "\t\t\"suspend\"\n"
             "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
             "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
             "\t\t\"purge <machinelist>\"\n"
             "\t\t\"capture <eventname>\"\n"
             "\t\t\"purgeschedd\"\n",
             MyName);
}

void sigint_handler(int) {}

int set_sig_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

void pause_briefly() {
    struct timespec ts = {0, 100000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Why the last run_argv could not run its program (0: it ran).
int g_run_errno = 0;

// Runs the argument vector and waits for it: its exit status, 128 plus the
// signal that ended it, or -1 when it could not be run at all (the reason
// in g_run_errno: the exec's error comes back on a close-on-exec pipe).
int run_argv(const std::vector<std::string>& args, bool closeDescriptors) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    g_run_errno = 0;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        g_run_errno = errno;
        return -1;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        g_run_errno = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (closeDescriptors)
            for (int fd = 3; fd < 256; ++fd)
                if (fd != report[1]) close(fd);
        signal(SIGINT, SIG_DFL);
        execv(argv[0], argv.data());
        const int err = errno;
        if (write(report[1], &err, sizeof err) != static_cast<ssize_t>(sizeof err)) _exit(127);
        _exit(127);
    }
    close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (n == static_cast<ssize_t>(sizeof err)) {
        g_run_errno = err;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The line after "Not starting Waveqor on ...": which program failed and how.
void explain_start_failure(const std::vector<std::string>& args, int rc, bool remote) {
    const char* program = args.empty() ? "" : args[0].c_str();
    if (rc < 0)
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s could not be run: %s.\n", MyName, program,
                 strerror(g_run_errno ? g_run_errno : EIO));
    else if (rc >= 128)
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s was ended by signal %d.\n", MyName, program, rc - 128);
    else if (remote)
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: the remote shell %s ended with status %d.\n", MyName, program, rc);
    else
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s ended with status %d.\n", MyName, program, rc);
}

void not_in_machine_list(const char* host) {
    dprintfx(kCmdMsg, 8, 5, "%s: Host name %s not in machine list.\n", MyName, host);
}

}  // namespace

int main(int argc, char** argv) {
    CmdPrinters& printers = cmd_init("wqctl", kCmdOut | kCmdErr | kCmdNull);
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(kCmdMsg, 15, 89,
                 "%1$s: 7831-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        cmd_exit(1);
    }
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            cmd_exit(0);
        }

    bool all = false;
    const char* hostArg = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
        switch (c) {
            case 'H':
                usage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                g_quiet = true;
                break;
            case 'g':
                all = true;
                break;
            case 'h':
                hostArg = optarg;
                break;
            case 'a':
            case 's':
                usage();
                cmd_exit(1);
            default:
                short_usage();
                cmd_exit(1);
        }
    }
    if (optind >= argc || argv[optind][0] == '-') {
        usage();
        cmd_exit(1);
    }
    for (int i = optind + 1; i < argc; ++i)
        if (argv[i][0] == '-') {
            usage();
            cmd_exit(1);
        }
    std::vector<std::string> words(argv + optind, argv + argc);
    const char* keyword = argv[optind];
    const bool startWord = std::strcmp(keyword, "start") == 0;

    // The library's own lines stay off the output; a failure to read the
    // configuration is explained.
    Printer::setDefPrinter(startWord ? printers.err : printers.null);
    std::unique_ptr<ControlCommand> control;
    try {
        control = std::make_unique<ControlCommand>(MyName);
    } catch (WqError* e) {
        Printer::setDefPrinter(printers.out);
        if (e) e->explain(1);
        delete e;
        cmd_exit(1);
    }
    Printer::setDefPrinter(printers.out);

    switch (control->verifyConfig()) {
        case 0:
            break;
        case -1:
            cmd_no_configuration();
        case -2:
            dprintfx(kCmdMsg, 1, 8,
                     "%1$s: 7831-007 WAVEQ_ADMIN not specified in configuration file!\nNo administrator commands are "
                     "permitted.\n",
                     MyName);
            cmd_exit(1);
        case -3:
            // A non-administrator may only start (both forms).
            if (startWord) break;
            dprintfx(kCmdMsg, 1, 18,
                     "%1$s: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n", MyName);
            cmd_exit(1);
        default:
            cmd_exit(1);
    }

    Keyword k;
    switch (parse_keyword(words, k)) {
        case 0:
            break;
        case kNoMachines:
            dprintfx(kCmdMsg, 8, 8, "%1$s: 7831-181 No machinelist specified for purge. Command was not sent.\n",
                     MyName);
            usage();
            cmd_exit(1);
        case kNoEvent:
            dprintfx(kCmdMsg, 8, 12, "%1$s: 7831-185 No event name specified for capture. Command was not sent.\n",
                     MyName);
            usage();
            cmd_exit(1);
        default:
            dprintfx(kCmdMsg, 8, 9, "%1$s: 7831-182 The keyword %2$s is not valid.\n", MyName, keyword);
            usage();
            cmd_exit(1);
    }
    const String local = control->localHost();
    String target = local;
    if (hostArg) {
        String name;
        if (!control->configuredMachine(hostArg, name)) {
            not_in_machine_list(hostArg);
            cmd_exit(1);
        }
        target = name;
    }

    if (k.code == kPurgeSchedd) {
        const int rc = run_argv(purge_schedd_argv(control->scheddPath().c_str(), target.c_str()), false);
        cmd_exit(rc < 0 ? 1 : rc);
    }

    // A class drain or resume names classes the cluster (for a resume of
    // one machine: that machine) configures; "allclasses" needs no check.
    if ((k.code == kDrainClasses || k.code == kResumeClasses) && k.classes.front() != "allclasses") {
        CtlParms check;
        for (const std::string& c : k.classes) check.classes.insert(String(c.c_str()));
        const bool resume = k.code == kResumeClasses;
        const int rc = control->verifyClasses(&check, resume, resume && hostArg ? target.c_str() : nullptr);
        if (rc == 0 || rc == -1 || rc == -2) cmd_exit(22);
    }

    // A reconfiguration asked from a machine the authenticated cluster does
    // not list: this machine's view of the files no longer counts, and they
    // are read again before anything is sent.
    if (k.code == kReconfig && control->machineAuthentication()) {
        bool mine = false;
        for (const String& m : control->machineNames())
            if (m == local) mine = true;
        if (!mine) control->expireLocalRecord();
    }

    std::vector<String> hosts;
    if (all)
        hosts = control->machineNames();
    else
        hosts.push_back(target);
    if (hosts.empty()) cmd_exit(0);

    if (k.code != kStart && k.code != kPurge && k.code != kVersion && k.code != kStartDrained)
        set_sig_handler(SIGINT, sigint_handler);

    // The record every control operation carries.
    CtlParms parms;
    Vector<String> none;
    parms.setCtlParms(k.code, none);
    if (k.code == kPurge)
        for (const std::string& m : k.machines) parms.hosts.insert(String(m.c_str()));
    if (k.code == kDrainClasses || k.code == kResumeClasses)
        for (const std::string& c : k.classes) parms.classes.insert(String(c.c_str()));
    if (k.code == kCapture) parms.classes.insert(String(k.event.c_str()));

    StartOptions so;
    so.quiet = g_quiet;
    so.drained = k.code == kStartDrained;
    so.coreDir = control->coreDir().c_str();
    const std::string master = control->masterPath().c_str();

    int errors = 0;
    for (const String& h : hosts) {
        const char* host = h.c_str();
        const bool isLocal = h == local && hosts.size() == 1;
        if (k.code == kStart || k.code == kStartDrained) {
            if (!g_quiet) dprintfx(kCmdMsg, 8, 2, "%1$s: Attempting to start Waveqor on host %2$s\n", MyName, host);
            String name;
            if (!control->configuredMachine(host, name) || host[0] == '-') {
                not_in_machine_list(host);
                dprintfx(kCmdMsg, 8, 6, "%s: Not starting Waveqor on %s.\n", MyName, host);
                ++errors;
                continue;
            }
            const std::vector<std::string> args = start_argv(master, so, isLocal, host);
            const int rc = run_argv(args, !isLocal);
            if (!isLocal) pause_briefly();
            // A master that failed its start-up checks says so in its status.
            if (rc != 0) {
                dprintfx(kCmdMsg, 8, 6, "%s: Not starting Waveqor on %s.\n", MyName, host);
                explain_start_failure(args, rc, !isLocal);
                ++errors;
            }
            continue;
        }
        if (k.code == kVersion) {
            const std::vector<std::string> args = version_argv(master, isLocal, host);
            if (const int rc = run_argv(args, !isLocal); rc != 0) {
                explain_start_failure(args, rc, !isLocal);
                ++errors;
            }
            continue;
        }
        const int daemon = k.code == kPurge ? WQ_SCHEDD : WQ_MASTER;
        const int sent = control->sendTransaction(&parms, daemon, host);
        if (sent && control->replyStatus() == ControlCommand::NOT_ADMINISTRATOR) {
            dprintfx(kCmdMsg, 1, 18,
                     "%1$s: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n", MyName);
            ++errors;
        } else if (!sent || control->replyStatus() != ControlCommand::ACCEPTED) {
            dprintfx(kCmdMsg, 8, 10, "%1$s: 7831-183 Error occurred sending %2$s command to %3$s\n", MyName, keyword,
                     host);
            // Why: not reached, no answer in time, or refused.
            if (!sent && !control->error().empty())
                dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, control->error().c_str());
            ++errors;
        } else if (!g_quiet) {
            dprintfx(kCmdMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, keyword, host);
        }
        control->resetReplyStatus();
        if (k.code == kRecycle || k.code == kReconfig) pause_briefly();
    }
    cmd_exit(errors ? 1 : 0);
}
