// wquserproxy: acts as a job's owner for the schedule daemon, for one task
// of one job (util/UserProxyPipe.h has the conversation). Started by the
// daemon as root with "-i" and one operation argument, it reads the
// owner's credential from its standard input, takes on that user (never
// the super-user: the name must be a local user with the credential's uid)
// and executes itself again as the user with "-f" and the same operation,
// in the user's login environment. The user stage does the task and ends.
// Its log lines and the parser's messages go to standard error.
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
#include "config/ConfigSnapshot.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/FileDesc.h"
#include "util/Job.h"
#include "util/JobCommandFile.h"
#include "util/Printer.h"
#include "util/UserCred.h"
#include "util/UserProxyPipe.h"
#include "util/WqStream.h"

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

// The root stage: the credential, the user, the user stage. Returns only
// when it failed, with the reason.
String become_user(const Options& o, WqStream& in) {
    std::unique_ptr<Credential, void (*)(Credential*)> cred(read_credential(in), [](Credential* c) {
        if (!c) return;
        c->get_ref("wquserproxy");
        c->rel_ref("wquserproxy");
    });
    if (!cred) return String::format("%s is unable to read the user credential from Schedd.\n", o.program.c_str());
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    UserIdentity who;
    if (cred->uname().empty() || lookupUser(cred->uname().c_str(), who) != 0)
        return String::format("%s: Unable to set uid for user on %s. %s is not a user here.\n", o.program.c_str(), host,
                              cred->uname().c_str());
    if (who.uid == 0 || cred->uid() == 0 || who.uid != cred->uid())
        return String::format("%s: Unable to set uid for user on %s. %s (uid %d) is refused.\n", o.program.c_str(),
                              host, cred->uname().c_str(), static_cast<int>(cred->uid()));
    const String mode = mode_argument(o);
    if (mode.empty()) return String::format("%s: no operation to carry out.\n", o.program.c_str());
    if (o.path.empty() || o.path.c_str()[0] != '/')
        return String::format("%s: exec of %s failed: the program path is not absolute.\n", o.program.c_str(),
                              o.path.c_str());
    (void)::setpgid(0, 0);
    // The user stage's environment: the user's login one, with where the
    // configuration lives.
    std::vector<std::string> base;
    const char* config = std::getenv("WAVEQ_CONFIG");
    if (config && *config) base.push_back(std::string("WAVEQ_CONFIG=") + config);
    std::vector<char*> env;
    for (std::string& e : base) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = o.path.c_str(), f = "-f", m = mode.c_str();
    char* argv[] = {path.data(), f.data(), m.data(), nullptr};
    if (::chdir("/") != 0) {
        // Nothing depends on the old directory.
    }
    wqsetpenv(who.name.c_str(), 0, env.data(), argv);
    const int e = errno;
    return String::format("%s: exec of %s failed, errno = %ld (%s).\n", o.program.c_str(), o.path.c_str(),
                          static_cast<long>(e), std::strerror(e));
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
