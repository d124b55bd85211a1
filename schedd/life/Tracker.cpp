// The tracker program a step may name: run as the job's owner, on a thread
// of its own, each time the step starts running or ends. It is executed
// from an argument vector (never through a shell) with the owner's login
// environment and nothing else, in the owner's home directory; its
// standard error is copied into the daemon's log.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "thread/Thread.h"
#include "xdr/FileDesc.h"

namespace {

struct TrackerRequest {
    KxDaemon* daemon;
    ScheddStep* step;
    int state;
};

// The job owner's process. In the child, before the program: the
// effective uid 0 again (another thread may have switched it), then the
// owner's user, group and group list for good. The owner is looked up
// before the fork (a look-up is not safe in the child of a threaded
// daemon); the super-user only for a job whose credential is root's, so
// a user's job never runs anything as root. What fails is written to the
// standard error that the daemon logs, and the child ends with 255.
class TrackerProcess : public Process {
public:
    TrackerProcess(const UserIdentity& who, int lookupError, bool rootJob, const String& program)
        : who_(who), lookupError_(lookupError), rootJob_(rootJob), program_(program) {}
    int initialize() override {
        if (::geteuid() != 0 && ::seteuid(0) != 0) say_and_end("Error: cannot set uid to %d. errno = %d\n", 0, errno);
        int err = lookupError_;
        if (err == 0 && who_.uid == 0 && !rootJob_) err = EPERM;
        if (err == 0 && setpcred(who_) != 0) err = errno ? errno : EPERM;
        if (err != 0) say_and_end("Error: cannot set user to %s. errno = %d\n", who_.name.c_str(), err);
        // A program the owner cannot execute is told here: an exec that
        // fails ends the start before its text could reach the log.
        if (::access(program_.c_str(), X_OK) != 0) {
            exec_failure();
            ::_exit(255);
        }
        return 0;
    }
    void exec_failure() override {
        char text[200];
        int err = errno;
        int n = std::snprintf(text, sizeof text, "Error: exec of monitor process failed. errno = %d (%s)\n", err,
                              strerrordesc_np(err) ? strerrordesc_np(err) : "");
        if (n > 0) (void)!::write(2, text, static_cast<size_t>(n));
    }

private:
    template <class... Args>
    [[noreturn]] static void say_and_end(const char* format, Args... args) {
        char text[160];
        int n = std::snprintf(text, sizeof text, format, args...);
        if (n > 0) (void)!::write(2, text, std::min(static_cast<size_t>(n), sizeof text - 1));
        ::_exit(255);
    }

    UserIdentity who_;
    int lookupError_;
    bool rootJob_;
    String program_;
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
    bool rootJob = false;
    ss->readLockStep("KxDaemon::trackerProcess");
    if (Step* s = ss->getStep()) {
        program = s->tracker;
        args = s->trackerArgs;
        stepId = s->id();
        completion = s->completionCode;
        if (Job* j = s->job())
            if (Credential* c = j->credential()) {
                owner = c->uname();
                rootJob = c->uid() == 0;
            }
    }
    ss->unlockStep("KxDaemon::trackerProcess");
    if (program.length() == 0) return;
    // An owner who is not known here is told by the child, in the log.
    UserIdentity who;
    const int lookupError = owner.length() == 0 ? ENOENT : lookupUser(owner.c_str(), who);
    who.name = owner;
    String code = String::format("%d", completion);
    String stateName = Step::stateName(state);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(stepId.c_str()),
                               const_cast<char*>(args.c_str()),    const_cast<char*>(stateName.c_str()),
                               const_cast<char*>(code.c_str()),    nullptr};
    TrackerProcess child(who, lookupError, rootJob, program);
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
