// The keyboard daemon's watcher of the X display: the screen-saver
// extension's idle time of the root window. Without a display or the
// extension the set-up is tried again every polls-per-update polls.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kbdd.h"
#include "log/Debug.h"

namespace {

// The console's display: what a keyboard daemon watches is the machine's
// own keyboard, never a display a user's environment names.
constexpr const char* kDisplay = ":0";

// The effective uid the daemon runs with outside the X calls.
uid_t g_daemon_euid = 0;

// Switches the effective uid, logging a failure.
void set_euid(uid_t uid) {
    if (seteuid(uid) != 0)
        dprintfx(D_ALWAYS, "Cannot set the effective uid to %d: %s\n", static_cast<int>(uid), strerror(errno));
}

// The X server's authority file may be readable by root only.
class RootForX {
public:
    RootForX() : was_(geteuid()) {
        if (was_ != 0) set_euid(0);
    }
    ~RootForX() {
        if (was_ != 0) set_euid(was_);
    }
    RootForX(const RootForX&) = delete;
    RootForX& operator=(const RootForX&) = delete;

private:
    uid_t was_;
};

// The log is written as the daemon's user, as every other line of it.
int x_io_error(Display*) {
    const int err = errno;
    const bool root = geteuid() == 0;
    if (root && g_daemon_euid != 0) set_euid(g_daemon_euid);
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", err);
    if (root && geteuid() != 0) set_euid(0);
    return 0;
}

class KbddLinux : public KbddGeneric {
public:
    ~KbddLinux() override {
        if (info_) XFree(info_);
        if (display_) XCloseDisplay(display_);
    }
    void init_x_kbdd(int pollsPerUpdate) override { polls_per_update_ = pollsPerUpdate > 0 ? pollsPerUpdate : 24; }
    bool checkKeyboard(int intervalMs) override {
        if (!ready_) {
            if (attempts_ == 0) setup();
            if (++attempts_ >= polls_per_update_) attempts_ = 0;
            if (!ready_) return false;
        }
        return active(intervalMs);
    }

private:
    void setup() {
        XSetIOErrorHandler(&x_io_error);
        if (display_) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
        dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", kDisplay);
        g_daemon_euid = geteuid();
        {
            RootForX root;
            display_ = XOpenDisplay(kDisplay);
        }
        dprintfx(D_ALWAYS, display_ ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n", kDisplay);
        if (!display_) {
            dprintfx(D_ALWAYS, "Could not open display\n");
            return;
        }
        dprintfx(D_FULLDEBUG, "Display = %08lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(display_)));
        int event = 0, error = 0;
        if (XScreenSaverQueryExtension(display_, &event, &error))
            dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
        else
            dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
        if (info_) XFree(info_);
        info_ = XScreenSaverAllocInfo();
        if (!info_) {
            dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
            return;
        }
        dprintfx(D_FULLDEBUG, "saver_info = %08lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info_)));
        screen_ = XDefaultScreen(display_);
        root_ = XRootWindow(display_, screen_);
        ready_ = true;
    }
    bool active(int intervalMs) {
        idle_ = INT_MAX;
        if (!XScreenSaverQueryInfo(display_, root_, info_)) {
            std::printf("Display DOES NOT supports ScreenSaverExtension\n");
            std::fflush(stdout);
            ready_ = false;
            return false;
        }
        idle_ = info_->idle > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(info_->idle);
        dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", idle_ / 1000);
        return idle_ < intervalMs;
    }

    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    bool ready_ = false;
    int idle_ = INT_MAX;
    int attempts_ = 0;
    int polls_per_update_ = 24;
    XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

KbddGeneric* allocKbddLinux() {
    return new KbddLinux;
}
