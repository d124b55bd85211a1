// Waveq_kbdd: tells the start daemon of this machine that its X display is
// in interactive use. Every poll that finds keyboard or pointer input within
// the last poll interval (the X screen-saver extension's idle time) sends
// XEvent to the start daemon's Unix datagram socket; an idle display sends
// nothing. It listens on no port and talks to no other daemon.
#pragma once

#include <atomic>
#include <memory>

#include "base/String.h"
#include "fwork/NetProcess.h"
#include "thread/IntervalTimer.h"

class MachineQueue;
class Kbdd;

// The watcher of the display; one without X does nothing.
class KbddGeneric {
public:
    virtual ~KbddGeneric() = default;
    virtual void init_x_kbdd(int pollsPerUpdate) { (void)pollsPerUpdate; }
    // True when input came within the last `intervalMs` milliseconds.
    virtual bool checkKeyboard(int intervalMs) {
        (void)intervalMs;
        return false;
    }
};

// The X display through the screen-saver extension.
KbddGeneric* allocKbddLinux();

class KeyboardTimer : public IntervalTimer {
public:
    explicit KeyboardTimer(Kbdd& k) : kbdd_(k) {}
    ~KeyboardTimer() override { stop(); }
    void IntervalAction() override;

private:
    Kbdd& kbdd_;
};

class Kbdd : public WqNetProcess {
public:
    static Kbdd* theKbdd;

    Kbdd();
    ~Kbdd() override;

    const char* myName() override { return kbddName; }
    const char* myDCEName() override { return kbddName_DCE; }
    const char* myDebugName() override { return "kbdd_debug"; }
    void init_params() override;
    void handleSighup() override;
    // Each ends the process with status 0, as the master expects of a
    // daemon it stops.
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    const char* shutdownName() override { return "void Kbdd::shutdown()"; }

    // One poll: the keyboard report when the display was used.
    void poll();
    // Queues one keyboard report to the start daemon.
    static void update_startd();

protected:
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdown() override;
    void daemonReconfig() override;

private:
    void init_platform();
    void init_wakeup_timers();
    void exiting(const char* signal);

    std::unique_ptr<KbddGeneric> platform_;
    MachineQueue* queue_ = nullptr;
    KeyboardTimer timer_{*this};
    std::atomic<int> poll_seconds_{5};
    std::atomic<int> poll_ms_{5000};
    std::atomic<int> polls_per_update_{24};
};
