// The keyboard daemon (Kbdd.h): the poll timer, the keyboard report and
// the datagram queue to the start daemon.
#include "Kbdd.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "thread/Thread.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

Kbdd* Kbdd::theKbdd = nullptr;

namespace {

// XEvent (28): the header alone; the start daemon notes the time as the
// machine's last keyboard activity. No answer.
class XEventCommand : public OutboundTransAction {
public:
    XEventCommand() : OutboundTransAction(wq::TC_XEvent, WQ_DATAGRAM_SOCKET) {}
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        const bool sent = s && wq::encode_body(*s, body);
        FileDesc* fd = s ? s->fileDesc() : nullptr;
        dprintfx(D_STREAM, "%s, fd = %d.\n", "XEventCommand: keyboard report sent", fd ? fd->fd() : -1);
        setStatus(sent ? 1 : 0);
    }
    // The next poll that sees input sends a new report.
    int reInit(int) override { return REINIT_GIVE_UP; }
};

}  // namespace

void KeyboardTimer::IntervalAction() {
    kbdd_.poll();
}

Kbdd::Kbdd() : WqNetProcess(1) {
    theKbdd = this;
}

Kbdd::~Kbdd() {
    timer_.stop();
    if (queue_) queue_->rel_ref(nullptr);
    if (theKbdd == this) theKbdd = nullptr;
}

void Kbdd::init_platform() {
    platform_.reset(allocKbddLinux());
}

namespace {

// The setting's text as written, empty when it is not.
String setting_text(const SettingSource* s, const char* keyword) {
    return s ? s->getString(keyword) : String();
}

// A text of digits only whose value is a positive int: its value, else 0.
int positive_integer(const String& text) {
    const char* t = text.c_str();
    if (!*t) return 0;
    long long v = 0;
    for (const char* c = t; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return 0;
        v = v * 10 + (*c - '0');
        if (v > INT_MAX) return 0;
    }
    return static_cast<int>(v);
}

}  // namespace

void Kbdd::init_params() {
    WqNetProcess::init_params();
    const SettingSource* s = machineSettings();
    // The X library finds the display's authority file through the
    // environment; the master starts its daemons with none of the user's.
    const String authority = setting_text(s, wq::setting::X_AUTHORITY.keyword);
    setenv("XAUTHORITY", authority.c_str(), 1);
    const String ppuText = setting_text(s, wq::setting::POLLS_PER_UPDATE.keyword);
    const int ppu = positive_integer(ppuText);
    if (ppu > 0) {
        polls_per_update_.store(ppu);
    } else {
        if (!ppuText.empty()) dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n", ppuText.c_str());
        polls_per_update_.store(24);
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update_.load());
    if (!platform_) init_platform();
    platform_->init_x_kbdd(polls_per_update_.load());
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    const String text = setting_text(machineSettings(), wq::setting::POLLING_FREQUENCY.keyword);
    int poll = positive_integer(text);
    if (poll <= 0) {
        // Spelt as the other daemons log it.
        if (!text.empty()) dprintfx(D_ALWAYS, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY", text.c_str());
        poll = 5;
    }
    poll_seconds_.store(poll);
    poll_ms_.store(poll * 1000);
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", poll);
}

void Kbdd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    requestReconfig();
}

void Kbdd::exiting(const char* signal) {
    dprintfx(D_ALWAYS, "Received %s. Exiting Keybdd.\n", signal);
    requestShutdown(0);
}

void Kbdd::handleSigint() {
    exiting("SIGINT");
}

void Kbdd::handleSigquit() {
    exiting("SIGQUIT");
}

void Kbdd::handleSigterm() {
    exiting("SIGTERM");
}

void Kbdd::daemonConfig() {
    init_platform();
    platform_->init_x_kbdd(polls_per_update_.load());
    if (!queue_) {
        const String path = commDirectory() + "/" + StartdUnixDgramFileName;
        queue_ = new MachineQueue(path.c_str(), WQ_DATAGRAM_SOCKET);
    }
}

void Kbdd::daemonStartup() {
    timer_.update_interval(poll_ms_.load());
}

void Kbdd::daemonReconfig() {
    timer_.update_interval(poll_ms_.load());
}

void Kbdd::daemonShutdown() {
    timer_.update_interval(0);
}

void Kbdd::poll() {
    if (shuttingDown() || !platform_) return;
    if (platform_->checkKeyboard(poll_ms_.load())) {
        dprintfx(D_FULLDEBUG, "Not idle\n");
        update_startd();
    }
}

void Kbdd::update_startd() {
    Kbdd* k = theKbdd;
    if (!k || !k->queue_) return;
    k->queue_->enQueue(new XEventCommand, k->myMachine());
}
