// The keyboard daemon's watcher of the X display: the screen-saver
// extension's idle time of the root window. Without a display or the
// extension the set-up is tried again every polls-per-update polls.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Kbdd.h"
#include "util/Debug.h"

namespace {

// The display: DISPLAY when the environment names one (the master starts
// its daemons without it), else the console's ":0".
const char* display_name() {
    const char* d = std::getenv("DISPLAY");
    return d && *d ? d : ":0";
}

int x_io_error(Display*) {
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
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
        const char* name = display_name();
        dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", name);
        display_ = XOpenDisplay(name);
        dprintfx(D_ALWAYS, display_ ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n", name);
        if (!display_) {
            dprintfx(D_ALWAYS, "Could not open display\n");
            return;
        }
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
