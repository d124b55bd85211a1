// Launching the starters and waiting for their ends (StarterProcess.h).
#include "StarterProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "Startd.h"
#include "fwork/BodiesStarter.h"
#include "util/Debug.h"

extern char** environ;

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
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls may follow.
    const String path = d->starterPath();
    const std::vector<String> args = starterArgs(stepId, d->commDirectory(), d->coreDirectory(), recovery);
    std::vector<char*> argv;
    for (const String& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<String> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    if (checkpoint_ == 1) env.push_back("CHECKPOINT=yes");
    std::vector<char*> envp;
    for (const String& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The child waits until its pid is known as launched, so its first
    // transaction is never refused.
    int go[2] = {-1, -1};
    const bool runnable = ::access(path.c_str(), X_OK) == 0;
    if (!runnable || ::pipe2(go, O_CLOEXEC) != 0) {
        const int e = errno;
        if (failure)
            dprintfx(D_ALWAYS, failure, stepId.c_str(), e);
        else
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", e);
        return -1;
    }
    const int child = fork();
    if (child == 0) {
        if (initialize() != 0) _exit(127);
        Process::close_descriptors_from(3, go[0]);
        char byte = 0;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(go[0]);
        ::execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(go[0]);
    if (child < 0) {
        const int e = errno;
        ::close(go[1]);
        if (failure)
            dprintfx(D_ALWAYS, failure, stepId.c_str(), e);
        else
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", e);
        return -1;
    }
    d->launchedPids().add(child);
    const char byte = 1;
    ssize_t ignored = ::write(go[1], &byte, 1);
    (void)ignored;
    ::close(go[1]);
    starterWait();
    return child;
}

int StarterProcess::assignJobStep(const String& stepId) {
    assigned_ = stepId;
    Startd* d = Startd::theStartd;
    if (!d || d->shuttingDownNow()) return -1;
    return pid();
}

int StarterProcess::initialize() {
    if (::seteuid(0) != 0) dprintfx(D_ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", 0);
    return 0;
}

void StarterProcess::starterWait() {
    std::thread([this] {
        const int status = wait();
        const int p = pid();
        if (Startd* d = Startd::theStartd) {
            d->starterTable().reaper(p, status);
            d->launchedPids().remove(p);
        }
        delete this;
    }).detach();
}

void StarterProcess::deleteStarterUnixPath() {
    Startd* d = Startd::theStartd;
    if (!d) return;
    const String path = d->commDirectory() + "/." + String::format("%d", pid()) + "_startd_sun";
    ::unlink(path.c_str());
}
