// wquserproxy: acts as a job's owner for the schedule daemon, for one task
// of one job (cluster/UserProxyPipe.h has the conversation). Started by the
// daemon as root with "-i" and one operation argument, it reads the
// owner's credential from its standard input, takes on that user (never
// the super-user: the name must be a local user with the credential's uid)
// and executes itself again as the user with "-f" and the same operation,
// in the user's login environment. The user stage does the task and ends.
// Its log lines and the parser's messages go to standard error.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmdFrame.h"
#include "cluster/UserProxyPipe.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "jcf/JobCommandFile.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

extern char** environ;

namespace {

using namespace wq::proxy;

void on_sigterm(int) {
    static const char text[] = "Received SIGTERM, exiting...\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    remove_temporary_file();
    ::_exit(kExitSigterm);
}

void at_exit() {
    remove_temporary_file();
}

// The debug categories of the proxy's log lines: the root stage's from the
// configuration, the user stage's from what the root stage passed on.
String g_debug;

void set_debug(Printer* p, const String& text) {
    uint64_t word = 0;
    if (!text.empty()) dprintf_parse_flags(text.c_str(), &word);
    if (p) p->setDebugFlags(word | D_ALWAYS);
}

String configured_debug() {
    ConfigErrors errors;
    ReadOptions ro;
    std::unique_ptr<ConfigSnapshot> config = ConfigSnapshot::read(ro, errors);
    return config ? config->machineSettings().getString(wq::setting::USERPROXY_DEBUG) : String();
}

// The root stage: the credential, the user, the user stage. Returns only
// when it failed, with the reason. The user is never the super-user and
// must be a local user with the credential's uid (a name that travelled in
// a record is a claim).
String become_user(const Options& o, WqStream& in) {
    const char* me = o.program.c_str();
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    std::unique_ptr<Credential, void (*)(Credential*)> cred(read_credential(in), [](Credential* c) {
        if (!c) return;
        c->get_ref("wquserproxy");
        c->rel_ref("wquserproxy");
    });
    if (!cred) return String::format("%s is unable to read the user credential from Schedd.\n", me);
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    // The user's identity.
    UserIdentity who;
    if (cred->uname().empty() || lookupUser(cred->uname().c_str(), who) != 0)
        return String::format("%s: Unable to set uid for user on %s. %s is not a user here.\n", me, host,
                              cred->uname().c_str());
    if (who.uid == 0 || cred->uid() == 0 || who.uid != cred->uid())
        return String::format("%s: Unable to set uid for user on %s. %s (uid %d) is refused.\n", me, host,
                              cred->uname().c_str(), static_cast<int>(cred->uid()));
    // Its credentials: the primary and supplementary groups.
    if (who.gid == static_cast<gid_t>(-1) || who.groups.empty())
        return String::format("%s: Cannot set user credentials. The groups of %s cannot be read.\n", me,
                              who.name.c_str());
    // The user stage's environment: the user's login one, the proxy's
    // debug categories, and where the configuration lives (the user stage
    // reads it to parse a job command file).
    std::vector<std::string> base = {"USRENVIRON:"};
    if (!g_debug.empty()) base.push_back(std::string("WQ_COMMAND_DEBUG=") + g_debug.c_str());
    const char* config = std::getenv("WAVEQ_CONFIG");
    if (config && *config) base.push_back(std::string("WAVEQ_CONFIG=") + config);
    std::vector<char*> env;
    for (std::string& e : base) env.push_back(e.data());
    env.push_back(nullptr);
    (void)::setpgid(0, 0);
    if (::setgroups(who.groups.size(), who.groups.data()) != 0)
        return String::format("%s: Unable to set groups for user on %s. %s\n", me, host, std::strerror(errno));
    if (setpcred(who) != 0)
        return String::format("%s: Unable to set process credentials for user on %s. %s\n", me, host,
                              std::strerror(errno));
    const String mode = mode_argument(o);
    if (mode.empty()) return String::format("%s: no operation to carry out.\n", me);
    if (o.path.empty() || o.path.c_str()[0] != '/')
        return String::format("%s: exec of %s failed: the program path is not absolute.\n", me, o.path.c_str());
    std::string path = o.path.c_str(), f = "-f", m = mode.c_str();
    char* argv[] = {path.data(), f.data(), m.data(), nullptr};
    if (::chdir("/") != 0) {
        // Nothing depends on the old directory.
    }
    wqsetpenv(who.name.c_str(), kPenvUserEnvironment | kPenvIdsTaken, env.data(), argv);
    const int e = errno;
    return String::format("%s: exec of %s failed, errno = %ld (%s).\n", me, o.path.c_str(), static_cast<long>(e),
                          std::strerror(e));
}

int parse_as_user(const String& path, const Options& o, Job** job, String& messages) {
    ConfigErrors errors;
    ReadOptions ro;
    std::unique_ptr<ConfigSnapshot> config = ConfigSnapshot::read(ro, errors);
    // Read without the configuration, the file's classes and limits are
    // judged by the daemons alone; the submitter is told.
    if (!config)
        messages += String::format(
            "%s: the configuration %s cannot be read as this user; the job command file is "
            "read without it.\n",
            o.program.c_str(), default_config_path().c_str());
    std::unique_ptr<Credential> self(Credential::fromProcess());
    if (!self) {
        messages = String::format("%s: the identity of this process cannot be read.\n", o.program.c_str());
        return -1;
    }
    JcfOptions options;
    options.config = config.get();
    options.owner = self.get();
    options.scheddHost = o.scheddHost;
    options.jobNumber = o.jobNumber;
    options.submitCwd = o.submitDir;
    // Its executables came with the job; they need not be here.
    options.checkFiles = false;
    JcfErrors faults;
    const int rc = jcf_parse_file(path.c_str(), options, job, faults);
    for (const JcfError& f : faults) messages += f.text() + "\n";
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Messages go to standard error; the version line alone to standard
    // output, as every program's.
    CmdPrinters& printers = cmd_init("wquserproxy", kCmdOut | kCmdErr);
    Printer::setDefPrinter(printers.err);
    ::setsid();
    ::umask(0);
    Options o;
    String why;
    if (parse_options(argc, argv, o, &why) != 0) {
        std::fputs(usage_text(o.program.empty() ? String("wquserproxy") : o.program).c_str(), stderr);
        return kExitUsage;
    }
    if (o.version) {
        Printer::setDefPrinter(printers.out);
        print_version();
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::atexit(at_exit);

    WqStream in(new FileDesc(STDIN_FILENO));
    WqStream out(new FileDesc(STDOUT_FILENO));
    in.decode();
    out.encode();
    // The proxy waits on its pipes for as long as the daemon needs.
    in.fileDesc()->set_timeout(-1);
    g_debug = (o.flags & kRootStage) ? configured_debug() : String(getenv("WQ_COMMAND_DEBUG"));
    set_debug(printers.err, g_debug);
    // Each stage's lines say which stage wrote them.
    if (o.flags & (kRootStage | kUserStage))
        printers.err->setPrefix((o.flags & kRootStage) ? " wquserproxy(-i) " : " wquserproxy(-f) ");
    if (o.flags & kParse) {
        dprintfx(D_VEVEZO, "Received argv[2] %s\n", argc > 2 ? argv[2] : "");
        dprintfx(D_VEVEZO, "Received %s %s %d %s %d\n", "-p", o.submitDir.c_str(), o.jobNumber, o.scheddHost.c_str(),
                 o.steps);
    } else if ((o.flags & kWrite) && !(o.flags & kRead)) {
        dprintfx(D_VEVEZO, "setting copy_file_write\n");
    }
    if (o.flags & kRootStage) {
        const String text = become_user(o, in);
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", "static int WqUserProxy::becomeUser()", text.c_str());
        if (!write_flag_text(out, 0, text))
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", o.program.c_str());
        return kExitRootStage;
    }
    if (!(o.flags & kUserStage)) {
        std::fputs(usage_text(o.program).c_str(), stderr);
        return kExitUsage;
    }
    Stage st;
    st.in = &in;
    st.out = &out;
    st.options = o;
    st.parse = parse_as_user;
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp == '/' && std::strlen(tmp) < 512) st.tempRoot = tmp;
    return run_user_stage(st);
}
