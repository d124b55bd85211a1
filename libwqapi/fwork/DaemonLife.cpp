// The life every daemon shares (see WqNetProcess in fwork/NetProcess.h):
// the table of daemons with their ports and banners, the start-up around
// the daemon's hooks, the orderly end on its own thread with a deadline,
// and the configuration reread off the signal thread.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"

void WqNetProcess::shutdown_body(void* self) {
    static_cast<WqNetProcess*>(self)->run_shutdown();
}

void WqNetProcess::reconfig_body(void* self) {
    static_cast<WqNetProcess*>(self)->run_reconfig();
}

void WqNetProcess::requestShutdown(int code) {
    if (single_threaded_) NetProcess::exit(code);
    if (shutdown_requested_.exchange(true)) {
        dprintfx(D_ALWAYS, "%s: Asked to end again while shutting down; ending at once with status %d.\n", myName(),
                 code);
        end_now(code);
    }
    life_exit_code_.store(code);
    dprintfx(D_FULLDEBUG, "%s: The orderly shutdown starts on a thread of its own.\n", myName());
    if (Thread::start(Thread::default_attrs, &WqNetProcess::shutdown_body, this, 0, "shutdown") < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the shutdown thread; shutting down on this one.\n", myName());
        run_shutdown();
    }
}

// ---- the table -------------------------------------------------------------------

const std::vector<DaemonSpec>& daemon_specs() {
    // Built at the first call: the service names are other globals. Never
    // destroyed: whatever thread queues to a daemon reads it, and one may
    // still run while exit() destroys the static objects.
    static const auto* table = new std::vector<DaemonSpec>{
        {wq::Program::Negotiator,
         cmName,
         "***       WAVEQ_NEGOTIATOR STARTING UP        ***",
         0,
         {{"NEGOTIATOR_STREAM_PORT", NegotiatorService, 9614, false},
          {"NEGOTIATOR_COLLECTOR_PORT", NegotiatorCollectorService, 9612, false}}},
        {wq::Program::Schedd,
         scheddName,
         "**          WAVEQ_SCHEDD STARTING UP          **",
         0,
         {{"SCHEDD_STREAM_PORT", ScheddService, 9605, false},
          {"SCHEDD_STATUS_PORT", ScheddStatusService, 9606, false}}},
        {wq::Program::Startd,
         startdName,
         "**          WAVEQ_STARTD STARTING UP          **",
         0,
         {{"STARTD_STREAM_PORT", StartdService, 9611, false}, {"STARTD_DGRAM_PORT", StartdService, 9615, true}}},
        {wq::Program::Master,
         masterName,
         "",
         0,
         {{"MASTER_STREAM_PORT", MasterService, 9616, false}, {"MASTER_DGRAM_PORT", MasterService, 9617, true}}},
        {wq::Program::Kbdd, kbddName, "***          WAVEQ_KBDD STARTING UP          ***", 50, {}},
    };
    return *table;
}

const DaemonSpec* daemon_spec(wq::Program program) {
    for (const DaemonSpec& d : daemon_specs())
        if (d.program == program) return &d;
    return nullptr;
}

const DaemonSpec* WqNetProcess::daemonSpec() {
    const DaemonSpec* d = daemon_spec(commandProgram());
    // commandProgram maps unknown names to a program without a row; a row
    // must also carry this process's name.
    return d && myName() && std::strcmp(d->name, myName()) == 0 ? d : nullptr;
}

int WqNetProcess::daemonPort(const DaemonPortSpec& p) const {
    if (!p.keyword) return 0;
    const SettingSource* s = machineSettings();
    int port = s && s->has(p.keyword) ? s->getInt(p.keyword) : 0;
    if (port <= 0 && s) {
        // A machine-wide keyword the machine does not repeat.
        std::shared_ptr<const ConfigSnapshot> snap = theConfig();
        if (snap && snap->cluster().has(p.keyword)) port = snap->cluster().getInt(p.keyword);
    }
    return port > 0 ? port : p.dflt;
}

const char* WqNetProcess::netprocessService() {
    const DaemonSpec* d = daemonSpec();
    return d && d->ports[0].service ? d->ports[0].service : "";
}

int WqNetProcess::netprocessStreamPort() {
    const DaemonSpec* d = daemonSpec();
    return d && d->ports[0].keyword && !d->ports[0].datagram ? daemonPort(d->ports[0]) : 0;
}

int WqNetProcess::netprocessDgramPort() {
    const DaemonSpec* d = daemonSpec();
    if (!d) return 0;
    for (const DaemonPortSpec& p : d->ports)
        if (p.keyword && p.datagram) return daemonPort(p);
    return 0;
}

InetListenInfo* WqNetProcess::portListener(int index) {
    if (index < 0 || index >= 2) return nullptr;
    return port_listeners_[index].get();
}

void WqNetProcess::logBanner() {
    const DaemonSpec* d = daemonSpec();
    if (!d || !d->banner || !*d->banner) return;
    String stars;
    size_t width = d->bannerStars > 0 ? static_cast<size_t>(d->bannerStars) : std::strlen(d->banner);
    for (size_t i = width; i > 0; --i) stars += "*";
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "%s\n", d->banner);
    dprintfx(D_ALWAYS, "%s\n", stars.c_str());
    dprintfx(D_ALWAYS, "\n");
}

// ---- start-up ----------------------------------------------------------------------

void WqNetProcess::config() {
    // Until startThreads this thread holds "Configuration" for writing.
    startup_thread_ = pthread_self();
    startup_holds_config_.store(true);
    if (daemonSpec()) {
        std::lock_guard<std::mutex> g(held_mutex_);
        hold_outbound_ = true;
    }
    init_params();
    dprintfx(D_ALWAYS, "%s: Starting up as machine %s%s%s.\n", myName(), machine_name_.c_str(),
             bind_address_.empty() ? "" : " at ", bind_address_.c_str());
    daemonConfig();
    logBanner();
}

void WqNetProcess::startThreads() {
    startup_holds_config_.store(false);
    const DaemonSpec* d = daemonSpec();
    bool stream_done = false;
    bool ok = true;
    for (int i = 0; d && i < 2 && ok; ++i) {
        const DaemonPortSpec& p = d->ports[i];
        if (!p.keyword) continue;
        if (p.datagram) {
            ok = startDgramConnectionThread() == 0;
        } else if (!stream_done) {
            stream_done = true;
            ok = startStreamConnectionThread() == 0;
        } else {
            auto info = std::make_unique<InetListenInfo>();
            info->port = daemonPort(p);
            info->service_name = p.service;
            ok = startStreamConnectionThread(*info) == 0;
            port_listeners_[i] = std::move(info);
        }
        if (!ok)
            dprintfx(D_ALWAYS, "%s: Cannot serve port %d (%s); not starting.\n", myName(), daemonPort(p), p.keyword);
    }
    if (ok && netprocessUnixPath()) ok = startUnixConnectionThread() == 0;
    if (ok && netprocessUnixDgramPath()) ok = startUnixDgramConnectionThread() == 0;
    if (!ok) {
        // A listener refused because the end has begun is no failure.
        if (shutdownRequested()) return;
        this->exit(1);
    }
    Thread::synchronize();
    listeners_ready_.store(true);
    if (d) dprintfx(D_ALWAYS, "%s: Listeners ready.\n", myName());
    release_held_outbound();
    if (!shutdownRequested()) daemonStartup();
}

// ---- outbound transactions before the listeners serve ---------------------------------

int WqNetProcess::queue_to(OutboundTransAction* t, const String& host, const char* portKeyword, int dflt) {
    if (!t) return 0;
    {
        std::lock_guard<std::mutex> g(held_mutex_);
        if (hold_outbound_) {
            dprintfx(D_FULLDEBUG, "%s: Transaction of code %d waits until the listeners serve.\n", myName(), t->code());
            held_.push_back(HeldOutbound{t, host, portKeyword, dflt});
            return 1;
        }
    }
    return send_to(t, host, portKeyword, dflt);
}

void WqNetProcess::release_held_outbound() {
    std::vector<HeldOutbound> held;
    {
        std::lock_guard<std::mutex> g(held_mutex_);
        hold_outbound_ = false;
        held.swap(held_);
    }
    for (HeldOutbound& h : held) send_to(h.t, h.host, h.keyword, h.dflt);
}

// ---- the end ---------------------------------------------------------------------------

void WqNetProcess::exit(int code) {
    if (single_threaded_) NetProcess::exit(code);
    if (shutdown_requested_.load()) {
        dprintfx(D_ALWAYS, "%s: exit(%d) while shutting down; ending at once.\n", myName(), code);
        end_now(code);
    }
    if (startup_holds_config_.load() && pthread_equal(pthread_self(), startup_thread_)) exit_holds_config_.store(true);
    requestShutdown(code);
    // The shutdown thread ends the process; the caller never goes on.
    for (;;) ::pause();
}

void WqNetProcess::end_now(int code) {
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    std::fflush(nullptr);
    // Threads still run: static destructors must not run under them.
    _exit(code);
}

namespace {

struct Watchdog {
    WqNetProcess* process;
    long long ms;
    int code;
};

void watchdog_thread(void* arg) {
    auto* w = static_cast<Watchdog*>(arg);
    // The process ends before this returns unless the sequence is stuck.
    long long left = w->ms;
    while (left > 0) {
        int step = left > 1000 ? 1000 : static_cast<int>(left);
        ::poll(nullptr, 0, step);
        left -= step;
    }
    dprintfx(D_ALWAYS, "%s: The orderly shutdown did not finish within %lld ms; ending now with status %d.\n",
             w->process->myName(), w->ms, w->code);
    WqNetProcess::end_now(w->code);
}

}  // namespace

void WqNetProcess::run_shutdown() {
    int code = life_exit_code_.load();
    auto* w = new Watchdog{this, static_cast<long long>(shutdownDeadline().count()), code};
    if (Thread::start(Thread::default_attrs, &watchdog_thread, w, 0, "shutdown deadline") < 0) {
        delete w;
        dprintfx(D_ALWAYS, "%s: Cannot start the shutdown deadline; the shutdown goes on without one.\n", myName());
    }
    // A shutdown during start-up sends what waited for the listeners, and
    // holds nothing more: notices of the end must go.
    release_held_outbound();
    daemonShutdownBegin();
    // Held to the end: no handler that needs the configuration runs again.
    // An exit during the start-up holds it already, and waits for good.
    if (!exit_holds_config_.load()) {
        SemaphoreConfig& cfg = SemaphoreConfig::global();
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
                 shutdownName(), cfg.state());
        cfg.p();
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", shutdownName(), cfg.state());
    }
    NetProcess::shutdown();
    daemonShutdown();
    dprintfx(D_ALWAYS, "%s: Exiting with status %d.\n", myName(), code);
    end_now(code);
}

// ---- rereads ---------------------------------------------------------------------------

void WqNetProcess::requestReconfig() {
    if (shutdown_requested_.load()) {
        dprintfx(D_ALWAYS, "%s: Shutting down; the configuration is not reread.\n", myName());
        return;
    }
    if (single_threaded_) {
        SemaphoreConfig::global().p();
        init_params();
        SemaphoreConfig::global().v();
        daemonReconfig();
        rereads_.fetch_add(1);
        return;
    }
    {
        std::lock_guard<std::mutex> g(reconfig_mutex_);
        if (reconfig_running_) {
            // The running reread goes round once more.
            reconfig_again_ = true;
            return;
        }
        reconfig_running_ = true;
    }
    if (Thread::start(Thread::default_attrs, &WqNetProcess::reconfig_body, this, 0, "reconfig") < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the reread thread; the configuration is not reread.\n", myName());
        std::lock_guard<std::mutex> g(reconfig_mutex_);
        reconfig_running_ = false;
    }
}

void WqNetProcess::run_reconfig() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(reconfig_mutex_);
            reconfig_again_ = false;
        }
        if (shutdown_requested_.load()) break;
        SemaphoreConfig::global().p();
        if (shutdown_requested_.load()) {
            SemaphoreConfig::global().v();
            break;
        }
        init_params();
        SemaphoreConfig::global().v();
        daemonReconfig();
        rereads_.fetch_add(1);
        // A reread that kept the old configuration has said so already.
        if (!last_read_kept_) dprintfx(D_ALWAYS, "%s: The configuration is reread.\n", myName());
        std::lock_guard<std::mutex> g(reconfig_mutex_);
        if (!reconfig_again_) {
            reconfig_running_ = false;
            return;
        }
    }
    std::lock_guard<std::mutex> g(reconfig_mutex_);
    reconfig_running_ = false;
}
