// wq_life_daemon: a daemon that lives only on the framework's daemon life
// (config, listeners, hooks, the orderly end, rereads), for the tests of
// that life as a real process.
//
// Command line:
//   wq_life_daemon -f [-c dir] [-C dir] [-p port] [-P port] [-D ms] [-H] [-q] [-L] [-x] [-S]
//     -p port / -P port  the two stream ports without a setting (0: free ports)
//     -D ms     the shutdown deadline
//     -H        daemonShutdown never returns
//     -q        daemonConfig queues a Ping (code 75, one int 7) to the
//               central manager, before any listener serves
//     -L        daemonStartup starts a thread that holds "Configuration"
//               for reading for good, as a handler stalled on its client
//     -x        daemonConfig ends the process with exit(1)
//     -S        daemonStartup leaves a detached "sleep 300" behind (its own
//               session, its parent gone) and logs "LifeDaemon: left pid N"
// The log settings are LIFEDAEMON_LOG and LIFEDAEMON_DEBUG; its ports'
// settings LIFE_STREAM_PORT and LIFE_EXTRA_PORT. Every hook logs
// "LifeDaemon: <hook> on thread <thread name>".
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/SemaphoreConfig.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

class PingOut : public OutboundTransAction {
public:
    PingOut() : OutboundTransAction(wq::TC_Ping, WQ_STREAM_SOCKET) {}
    void do_command() override {
        int v = 7;
        WqStream* s = stream();
        if (!s || !s->route(v) || !s->endofrecord(true)) {
            setStatus(0);
            return;
        }
        dprintfx(D_ALWAYS, "LifeDaemon: Ping sent to the central manager.\n");
    }
};

void hold_config(void*) {
    SemaphoreConfig::global().pr();
    dprintfx(D_ALWAYS, "LifeDaemon: holding Configuration for reading.\n");
    for (;;) ::poll(nullptr, 0, 1000);
}

// A helper that outlives its starter: the middle process ends at once, so
// the sleep belongs to no process of this daemon.
void leave_a_sleep_behind() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
            ::execv("/bin/sleep", argv);
            ::_exit(127);
        }
        (void)!::write(fds[1], &sleeper, sizeof sleeper);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t sleeper = -1;
    if (middle > 0) {
        if (::read(fds[0], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper)) sleeper = -1;
        ::waitpid(middle, nullptr, 0);
    }
    ::close(fds[0]);
    dprintfx(D_ALWAYS, "LifeDaemon: left pid %d\n", static_cast<int>(sleeper));
}

class LifeDaemon : public WqNetProcess {
public:
    LifeDaemon() : WqNetProcess(1) {}

    const char* myName() override { return "LifeDaemon"; }
    const DaemonSpec* daemonSpec() override { return &spec_; }

    void initialize(int argc, char** argv) override {
        WqNetProcess::initialize(argc, argv);
        spec_.ports[0] = {"LIFE_STREAM_PORT", "waveq_life", 0, false};
        spec_.ports[1] = {"LIFE_EXTRA_PORT", "waveq_life_extra", 0, false};
        for (int i = 1; i < argc; ++i) {
            String a = argv[i];
            if (a == "-f") continue;
            if (a == "-H")
                hang_ = true;
            else if (a == "-q")
                queue_ = true;
            else if (a == "-L")
                hold_ = true;
            else if (a == "-x")
                fail_ = true;
            else if (a == "-S")
                leave_ = true;
            else if (i + 1 < argc && (a == "-c" || a == "-C"))
                ++i;  // the framework's
            else if (i + 1 < argc && a == "-p")
                spec_.ports[0].dflt = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "-P")
                spec_.ports[1].dflt = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "-D")
                setShutdownDeadline(std::chrono::milliseconds(std::atoll(argv[++i])));
            else
                usage();
        }
    }

    void usage() override {
        std::fprintf(stderr, "Usage: %s -f [-c dir] [-C dir] [-p port] [-P port] [-D ms] [-H] [-q] [-L] [-x] [-S]\n",
                     programName().c_str());
        std::_Exit(2);
    }

    void daemonConfig() override {
        hook("daemonConfig");
        if (fail_) this->exit(1);
        if (queue_ && !queueNegotiator(new PingOut())) dprintfx(D_ALWAYS, "LifeDaemon: The Ping was not queued.\n");
    }
    void daemonStartup() override {
        hook("daemonStartup");
        if (hold_) Thread::start(Thread::default_attrs, &hold_config, nullptr, 0, "config holder");
        if (leave_) leave_a_sleep_behind();
    }
    void daemonShutdownBegin() override { hook("daemonShutdownBegin"); }
    void daemonShutdown() override {
        hook("daemonShutdown");
        while (hang_) ::poll(nullptr, 0, 1000);
    }
    void daemonReconfig() override { hook("daemonReconfig"); }
    void handleSigterm() override {
        hook("handleSigterm");
        WqNetProcess::handleSigterm();
    }
    void handleSighup() override {
        hook("handleSighup");
        WqNetProcess::handleSighup();
    }

private:
    static void hook(const char* name) {
        Thread* t = Thread::current();
        dprintfx(D_ALWAYS, "LifeDaemon: %s on thread %s\n", name, t ? t->name() : "?");
    }

    DaemonSpec spec_{wq::Program::PurgeSchedd, "LifeDaemon", "**   WAVEQ_LIFE STARTING UP   **", 36, {}};
    bool hang_ = false;
    bool queue_ = false;
    bool hold_ = false;
    bool fail_ = false;
    bool leave_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    auto* d = new LifeDaemon();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
