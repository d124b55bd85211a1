// The user proxy driver (UserProxy.h): starts wquserproxy as root with its
// pipes and a clean environment, speaks the daemon's side of the pipe
// protocol, and ends the child; and the re-parse of a job that came from
// another cluster, as the user it runs as here.
#include "intake/UserProxy.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "cluster/UserProxyPipe.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/SpoolFiles.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The longest the daemon waits on a proxy's pipe.
constexpr int kPipeTimeoutMs = 60000;

String dir_of(const String& path) {
    const char* p = path.c_str();
    const char* slash = std::strrchr(p, '/');
    if (!slash || slash == p) return String("/");
    return String(p, static_cast<int>(slash - p));
}

String local_host() {
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    return String(host);
}

}  // namespace

UserProxyProcess::UserProxyProcess(const String& program, const String& mode, Job* job, String& error)
    : program_(program), mode_(mode), job_(job), error_(error), host_(local_host()) {}

UserProxyProcess::~UserProxyProcess() {
    if (!ended_) childTermination();
    to_.reset();
    from_.reset();
    for (FileDesc*& p : pipes_) {
        delete p;
        p = nullptr;
    }
}

int UserProxyProcess::spawnChild() {
    SpawnOptions o;
    o.path = program_;
    o.argv = {program_, String("-i"), mode_};
    const String config = default_config_path();
    o.env = {String(SpawnOptions::kCleanPath), String("WAVEQ_CONFIG=") + config};
    for (auto& s : o.stdio) s = SpawnOptions::kPipe;
    o.processGroup = 2;
    // As root, whatever effective ids another thread has taken meanwhile;
    // the proxy becomes the user before it does anything for the job.
    o.noHooks = true;
    o.resetIds = true;
    if (spawn(o, nullptr, pipes_) != 0) {
        const int e = errno;
        error_ = String::format("Schedd on %s cannot spawn process to invoke %s, errno %d (%s).\n", host_.c_str(),
                                program_.c_str(), e, std::strerror(e));
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", "int UserProxyProcess::spawnChild()", error_.c_str());
        ended_ = true;
        return -2;
    }
    for (FileDesc* p : pipes_)
        if (p) p->set_timeout(kPipeTimeoutMs);
    // The streams own their ends; the error pipe stays ours.
    to_ = std::make_unique<WqStream>(pipes_[0]);
    from_ = std::make_unique<WqStream>(pipes_[1]);
    pipes_[0] = pipes_[1] = nullptr;
    to_->encode();
    from_->decode();
    return 0;
}

int UserProxyProcess::giveChildIdentity() {
    Credential* owner = job_ ? job_->credential() : nullptr;
    if (!owner || owner->isPrivileged()) {
        error_ = String::format("Schedd on %s has no user to run wquserproxy as.\n", host_.c_str());
        return -2;
    }
    dprintfx(D_FULLDEBUG,
             "(VEVEZO) UserProxyProcess::giveChildIdentity: Writing user %s credential to wquserproxy "
             "child process.\n",
             owner->uname().c_str());
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    return side.giveIdentity(*owner, error_);
}

String UserProxyProcess::collectStdErr() {
    String text;
    if (pipes_[2]) Process::reportStdErr(pipes_[2], "UserProxyProcess", 1, text);
    return text;
}

int UserProxyProcess::mergeJobObjects(const String& jobCommandFile, Job*& parsed) {
    parsed = nullptr;
    if (giveChildIdentity() != 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) UserProxyProcess::mergeJobObjects: %s", error_.c_str());
        error_ = String::format("Schedd on %s is unable to start the wquserproxy process.\n", host_.c_str()) + error_;
        return -2;
    }
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    if (side.sendJobCommandFile(jobCommandFile, error_) != 0) return -1;
    const int got = side.getJob(parsed, error_);
    // The parser's words: the reason of a failed parse, the warnings of a
    // good one.
    const String said = collectStdErr();
    if (got != 0) {
        if (error_.empty()) error_ = said;
        return -1;
    }
    error_ = said;
    return 0;
}

int UserProxyProcess::copyLocalFiles(const Vector<String>& sources, const Vector<String>& destinations) {
    if (giveChildIdentity() != 0) return -2;
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    if (side.sendLists(sources, &destinations, error_) != 0) return -2;
    return side.receiveAck("copy", error_) < 0 ? -2 : 0;
}

int UserProxyProcess::deleteFiles(const Vector<String>& names) {
    if (giveChildIdentity() != 0) return -2;
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    if (side.sendLists(names, nullptr, error_) != 0) return -2;
    return side.receiveAck("delete", error_) < 0 ? -2 : 0;
}

int UserProxyProcess::transmitFilesFromChild(WqStream& tx, const Vector<String>& names) {
    if (giveChildIdentity() != 0) return -2;
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    return side.relayFilesOut(tx, names, error_);
}

int UserProxyProcess::transmitFilesToChild(WqStream& tx, const Vector<String>& names) {
    if (giveChildIdentity() != 0) return -2;
    wq::proxy::DaemonSide side(*to_, *from_, host_);
    return side.relayFilesIn(tx, names, error_);
}

void UserProxyProcess::childTermination() {
    if (ended_) return;
    ended_ = true;
    kill(SIGTERM);
    // The proxy ends at once on SIGTERM; what it left goes to the log.
    wait_for(5000);
    String text;
    if (pipes_[2]) Process::reportStdErr(pipes_[2], "UserProxyProcess::childTermination", 0, text);
}

namespace userproxy {

String program_path() {
    // Beside this very program first: the proxy of the same installation,
    // whatever SCHEDD names.
    char self[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const String here = dir_of(String(self, static_cast<int>(n))) + "/wquserproxy";
        if (::access(here.c_str(), X_OK) == 0) return here;
    }
    String schedd;
    if (KxDaemon* d = KxDaemon::theKxDaemon) {
        const SettingSource* machine = d->machineSettings();
        if (machine && machine->has(wq::setting::SCHEDD)) schedd = machine->getString(wq::setting::SCHEDD);
        if (schedd.empty()) {
            std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
            if (cfg) schedd = cfg->cluster().getString(wq::setting::SCHEDD);
        }
    }
    if (schedd.empty() || schedd.c_str()[0] != '/') return String();
    return dir_of(schedd) + "/wquserproxy";
}

int reparse_job(Job* job, const String& spool, String& message) {
    static const char* const who = "int userproxy::reparse_job(Job*, const String&, String&)";
    message = String();
    if (!job) return -2;
    // The host and number the submitting cluster gave the job, as its
    // identifier keeps them.
    const String id = job->id();
    const char* dot = std::strrchr(id.c_str(), '.');
    const String home = dot ? String(id.c_str(), static_cast<int>(dot - id.c_str())) : job->scheddHost();
    // A job that names no submit directory (a moved one) is read from the
    // initial directory of its first step.
    String submitDir = job->submitDir;
    if (submitDir.empty() && job->stepCount() > 0 && job->step(0)) submitDir = job->step(0)->stepVars().initialDir;
    const String mode = wq::proxy::parse_argument(submitDir, job->number(), home, job->stepCount(), false);
    if (mode.empty()) {
        message = String::format(
            "wqsubmit: Job %s cannot be read again here: its submit directory \"%s\" cannot "
            "be named to wquserproxy.\n",
            job->id().c_str(), submitDir.c_str());
        return -2;
    }
    const String program = program_path();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        message = String::format("Schedd on %s cannot spawn process to invoke %s, errno %d (%s).\n",
                                 local_host().c_str(), program.c_str(), errno, std::strerror(errno));
        return -2;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             mode.c_str());
    String error;
    auto proxy = std::make_unique<UserProxyProcess>(program, mode, job, error);
    if (proxy->spawnChild() != 0) {
        message = error;
        return -2;
    }
    Job* parsed = nullptr;
    const int rc = proxy->mergeJobObjects(SpoolFiles::jcfName(spool, job->queueKey()), parsed);
    proxy->childTermination();
    message = error;
    if (rc != 0) {
        if (message.empty())
            message = String::format("Schedd on %s encountered an error during remote job submission parsing.\n",
                                     local_host().c_str());
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", who, message.c_str());
        if (parsed) parsed->rel_ref(who);
        return rc;
    }
    // What the user's own reading of the file gives: the step settings
    // that depend on who reads it and where.
    for (int i = 0; i < job->stepCount() && i < parsed->stepCount(); ++i) {
        Step* mine = job->step(i);
        Step* theirs = parsed->step(i);
        if (!mine || !theirs) continue;
        StepVars& to = mine->stepVars();
        StepVars& from = theirs->stepVars();
        to.env = from.env;
        to.environment = from.environment;
        to.initialDir = from.initialDir;
        to.inputFile = from.inputFile;
        to.outputFile = from.outputFile;
        to.errorFile = from.errorFile;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Job %s was read again by wquserproxy as user %s.\n", job->id().c_str(),
             job->credential() ? job->credential()->uname().c_str() : "");
    // Its log lines (as many as its debug categories let through) and the
    // parser's warnings.
    if (!message.empty())
        dprintfx(D_FULLDEBUG, "(VEVEZO) wquserproxy wrote for job %s:\n%s", job->id().c_str(), message.c_str());
    parsed->rel_ref(who);
    return 0;
}

}  // namespace userproxy
