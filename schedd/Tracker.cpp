// The tracker program a step may name: run as the job's owner, on a thread
// of its own, each time the step starts running or ends. It is executed
// from an argument vector (never through a shell) with the owner's login
// environment and nothing else, in the owner's home directory; its
// standard error is copied into the daemon's log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "KxDaemon.h"
#include "ScheddStep.h"
#include "thread/Thread.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/FileDesc.h"
#include "util/Job.h"
#include "util/Process.h"
#include "util/Step.h"
#include "util/UserCred.h"

namespace {

struct TrackerRequest {
    KxDaemon* daemon;
    ScheddStep* step;
    int state;
};

// The job owner's process: its identity is taken on between fork and
// exec; the super-user is refused.
class TrackerProcess : public UserProcess {
public:
    explicit TrackerProcess(const UserIdentity& who) : UserProcess(who) {}
    int initialize() override {
        int rc = UserProcess::initialize();
        if (rc != 0) {
            char text[96];
            int n = std::snprintf(text, sizeof text, "Error: cannot set user to %s. errno = %d\n",
                                  identity().name.c_str(), errno);
            if (n > 0) (void)!::write(2, text, static_cast<size_t>(n));
        }
        return rc;
    }
    void exec_failure() override {
        char text[200];
        int err = errno;
        int n = std::snprintf(text, sizeof text, "Error: exec of monitor process failed. errno = %d (%s)\n", err,
                              strerrordesc_np(err) ? strerrordesc_np(err) : "");
        if (n > 0) (void)!::write(2, text, static_cast<size_t>(n));
    }
};

// The program as the owner would find it after logging in: the owner's
// home as working directory (the root directory when it has none) and an
// environment of the owner's names, home, shell and the clean PATH, and
// nothing of the daemon's.
SpawnOptions login_options(const UserIdentity& who, const String& program, const std::vector<char*>& argv) {
    SpawnOptions o;
    o.path = program;
    for (char* a : argv)
        if (a) o.argv.emplace_back(a);
    o.env = {String(SpawnOptions::kCleanPath), String("HOME=") + who.home, String("USER=") + who.name,
             String("LOGNAME=") + who.name};
    if (who.shell.length() > 0) o.env.push_back(String("SHELL=") + who.shell);
    struct stat st {};
    const bool home = who.home.length() > 0 && ::stat(who.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    o.directory = home ? who.home : String("/");
    for (auto& io : o.stdio) io = SpawnOptions::kPipe;
    return o;
}

}  // namespace

void KxDaemon::invokeTracker(ScheddStep* ss, int state) {
    if (!ss) return;
    auto* r = new TrackerRequest{this, ss, state};
    ss->get_stepRef("invokeTracker");
    lifeThreadStarted();
    int rc = Thread::start(Thread::default_attrs, &KxDaemon::trackerThread, r, 1, "KxDaemon::trackerThread");
    if (rc >= 0 || rc == -99) return;
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", ss->getStepId().c_str(), rc);
    ss->rel_stepRef("invokeTracker");
    delete r;
    lifeThreadEnded();
}

void KxDaemon::trackerThread(void* arg) {
    std::unique_ptr<TrackerRequest> r(static_cast<TrackerRequest*>(arg));
    r->daemon->trackerProcess(r->step, r->state);
    r->step->rel_stepRef("trackerThread");
    r->daemon->lifeThreadEnded();
}

void KxDaemon::trackerProcess(ScheddStep* ss, int state) {
    // What the program is given is copied under the step's lock; the run
    // itself holds none.
    String program, stepId, args, owner;
    int completion = 0;
    ss->readLockStep("KxDaemon::trackerProcess");
    if (Step* s = ss->getStep()) {
        program = s->tracker;
        args = s->trackerArgs;
        stepId = s->id();
        completion = s->completionCode;
        if (Job* j = s->job())
            if (Credential* c = j->credential()) owner = c->uname();
    }
    ss->unlockStep("KxDaemon::trackerProcess");
    UserIdentity who;
    if (program.length() == 0 || owner.length() == 0 || lookupUser(owner.c_str(), who) != 0) {
        dprintfx(D_ALWAYS, "invokeTracker: The tracker of %s cannot be run as %s.\n", stepId.c_str(), owner.c_str());
        return;
    }
    String code = String::format("%d", completion);
    String stateName = Step::stateName(state);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(stepId.c_str()),
                               const_cast<char*>(args.c_str()),    const_cast<char*>(stateName.c_str()),
                               const_cast<char*>(code.c_str()),    nullptr};
    TrackerProcess child(who);
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (child.spawn(login_options(who, program, argv), nullptr, pipes) != 0) {
        for (FileDesc* p : pipes) delete p;
        return;
    }
    dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program.c_str(), stepId.c_str(), stateName.c_str(), code.c_str());
    for (int i = 0; i < 2; ++i)
        if (pipes[i]) pipes[i]->close();
    if (pipes[2]) {
        char buf[133];
        bool first = true;
        for (;;) {
            ssize_t n = pipes[2]->read(buf, 132);
            if (n <= 0) break;
            buf[n] = '\0';
            if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
            first = false;
            dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", buf);
        }
        pipes[2]->close();
    }
    // The program's exit status is not examined.
    child.wait();
    for (FileDesc* p : pipes) delete p;
}
