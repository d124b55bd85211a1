// Launching the starters and waiting for their ends (StarterProcess.h).
#include "starters/StarterProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "core/Startd.h"
#include "log/Debug.h"
#include "starters/StarterLogs.h"
#include "trans/BodiesStarter.h"

extern char** environ;

namespace {

// The threads that carry the starters' ends to the starter table: started
// as ends wait and none is idle, at most kMaxThreads, and kept. Never
// destroyed: an end may come while the daemon exits.
class StarterReapers {
public:
    static constexpr int kMaxThreads = 4;
    // How often an idle reaper looks for ended starters itself while some
    // run, so that a delayed SIGCHLD cannot hold an end back for long.
    static constexpr std::chrono::seconds kLook{1};

    static StarterReapers& instance() {
        static auto* r = new StarterReapers;
        return *r;
    }
    // A starter whose end is awaited.
    void watch() {
        std::lock_guard<std::mutex> g(m_);
        ++watched_;
        grow_locked();
    }
    // Its end, to be carried over by a reaper.
    void post(StarterProcess* p) {
        std::lock_guard<std::mutex> g(m_);
        --watched_;
        ends_.push_back(p);
        grow_locked();
        cv_.notify_one();
    }

private:
    void grow_locked() {
        // One from the first starter on (it also looks for lost ends), more
        // while ends wait for a reaper.
        const bool needed = threads_ == 0 || static_cast<int>(ends_.size()) > idle_;
        if (!needed || threads_ >= kMaxThreads) return;
        ++threads_;
        std::thread([this] {
            pthread_setname_np(pthread_self(), "starter ends");
            loop();
        }).detach();
    }
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            ++idle_;
            const bool woken = cv_.wait_for(g, kLook, [this] { return !ends_.empty(); });
            --idle_;
            if (!woken) {
                if (watched_ == 0) continue;
                // Outside the lock: the ends it finds come back through post().
                g.unlock();
                ChildProcessMgr::instance().reap();
                g.lock();
                continue;
            }
            StarterProcess* p = ends_.front();
            ends_.pop_front();
            g.unlock();
            p->reap();
            g.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<StarterProcess*> ends_;
    int watched_ = 0;
    int idle_ = 0;
    int threads_ = 0;
};

}  // namespace

std::vector<String> StarterProcess::starterArgs(const String& stepId, const String& commDir, const String& coreDir,
                                                bool recovery) {
    std::vector<String> a{"Waveq_starter"};
    if (recovery) a.push_back("-r");
    a.push_back("-p");
    a.push_back(String::format("%d", wq::kStarterProtocolLevel));
    if (!stepId.empty()) {
        a.push_back("-s");
        a.push_back(stepId);
    }
    a.push_back("-c");
    a.push_back(commDir);
    if (!coreDir.empty()) {
        a.push_back("-C");
        a.push_back(coreDir);
    }
    return a;
}

int StarterProcess::exec_starter(const String& stepId) {
    return launch(stepId, false, "Can't spawn new Starter Process, Step %s errno %d.\n");
}

int StarterProcess::exec_starter() {
    checkpoint_ = 1;
    return launch(String(), false, nullptr);
}

int StarterProcess::exec_recover_starter(const String& stepId) {
    return launch(stepId, true, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n");
}

int StarterProcess::launch(const String& stepId, bool recovery, const char* failure) {
    Startd* d = Startd::theStartd;
    if (!d || d->shuttingDownNow()) return -1;
    SpawnOptions o;
    o.path = d->starterPath();
    o.argv = starterArgs(stepId, d->commDirectory(), d->coreDirectory(), recovery);
    o.env.clear();  // the daemon's own environment, not the clean one
    const String handedName = String(kHandedOwnerVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, handedName.c_str(), static_cast<size_t>(handedName.length())) != 0) o.env.push_back(*e);
    if (checkpoint_ == 1) o.env.push_back("CHECKPOINT=yes");
    if (!handed_owner_.empty()) o.env.push_back(handed_owner_);
    for (auto& io : o.stdio) io = SpawnOptions::kInherit;
    // Spawned, not forked: the child borrows the daemon's memory until its
    // exec instead of copying its page tables, and runs no code of ours; its
    // effective ids become its real ones (root) as the starter needs.
    o.noHooks = true;
    o.resetIds = true;
    auto say_failed = [&](int e) {
        if (failure)
            dprintfx(D_ALWAYS, failure, stepId.c_str(), e);
        else
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", e);
    };
    if (::access(o.path.c_str(), X_OK) != 0) {
        say_failed(errno);
        return -1;
    }
    // The pid is known only once the child runs: until it is written down,
    // a transaction from a starter waits instead of being refused.
    d->launchedPids().beginLaunch();
    if (spawn(o) != 0) {
        const int e = errno;
        d->launchedPids().endLaunch(-1);
        say_failed(e);
        return -1;
    }
    const int child = pid();
    d->launchedPids().endLaunch(child);
    // Before its end can be handed on: the merge at its end then finds the
    // file in place.
    startd::place_starter_log(d->starterLog(), child);
    // The caller hands the end on (starterWait) once it has written the pid
    // where the reaper looks for it.
    return child;
}

void StarterProcess::handOwner(const String& user) {
    UserIdentity who;
    handed_owner_ = lookupUser(user.c_str(), who) == 0 ? handedOwnerEntry(who) : String();
}

int StarterProcess::assignJobStep(const String& stepId) {
    assigned_ = stepId;
    Startd* d = Startd::theStartd;
    if (!d || d->shuttingDownNow()) return -1;
    return pid();
}

void StarterProcess::starterWait() {
    StarterReapers::instance().watch();
    bool over;
    {
        std::lock_guard<std::mutex> g(end_mutex_);
        waited_ = true;
        over = over_;
    }
    if (over) StarterReapers::instance().post(this);
}

int StarterProcess::terminated() {
    bool waited;
    {
        std::lock_guard<std::mutex> g(end_mutex_);
        over_ = true;
        waited = waited_;
    }
    // A starter that ended while it was being launched is handed over by
    // starterWait(), once its launch has written its pid down.
    if (waited) StarterReapers::instance().post(this);
    return 0;
}

void StarterProcess::reap() {
    const int status = waitStatus();
    const int p = pid();
    if (Startd* d = Startd::theStartd) {
        d->starterTable().reaper(p, status);
        d->launchedPids().remove(p);
    }
    delete this;
}

void StarterProcess::deleteStarterUnixPath() {
    Startd* d = Startd::theStartd;
    if (!d) return;
    const String path = d->commDirectory() + "/." + String::format("%d", pid()) + "_startd_sun";
    ::unlink(path.c_str());
}
