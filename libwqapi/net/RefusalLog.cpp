/*
 * Decides per peer whether a refusal is written to the log or only counted. log_refusal asks note
 * on the shared table first and formats its line only if told to log. One mutex guards the table
 * and is released before anything is written.
 */
#include "net/RefusalLog.h"

#include <cstdarg>
#include <cstdio>

#include "log/Debug.h"
#include "thread/Clock.h"

RefusalLog::Verdict RefusalLog::note(const std::string& peer) {
    const int64_t now = Clock::now_ns();
    Verdict v;
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) {
            for (auto p = peers_.begin(); p != peers_.end();)
                p = now - p->second.start_ns >= kIntervalNs ? peers_.erase(p) : std::next(p);
            // Still full: the whole table is one burst of strangers; start over.
            if (peers_.size() >= kMaxPeers) peers_.clear();
        }
        it = peers_.emplace(peer, Window{now, 0, 0, 0}).first;
    }
    Window& w = it->second;
    if (now - w.start_ns >= kIntervalNs) {
        // The old count leaves with the refusal that opens the new window, and that one is always
        // logged. Of 25 refusals in one window 10 are logged, and the next after 60 seconds
        // reports 15.
        v.suppressed = w.suppressed;
        v.since = w.first_suppressed;
        w = Window{now, 0, 0, 0};
    }
    if (w.logged < kBurst) {
        ++w.logged;
        v.log = true;
        return v;
    }
    // Only the first held-back refusal sets the time, so "since" marks where the gap in the log
    // begins.
    if (w.suppressed++ == 0) w.first_suppressed = Clock::now();
    return Verdict{};
}

void RefusalLog::clear() {
    std::lock_guard<std::mutex> g(lock_);
    peers_.clear();
}

RefusalLog& RefusalLog::shared() {
    static RefusalLog* log = new RefusalLog;  // never destroyed: threads may log at exit
    return *log;
}

void log_refusal(const char* peer, const char* format, ...) {
    const std::string who = peer ? peer : "";
    const RefusalLog::Verdict v = RefusalLog::shared().note(who);
    if (!v.log) return;
    if (v.suppressed > 0) {
        char when[32] = "";
        struct tm t {};
        if (localtime_r(&v.since, &t)) strftime(when, sizeof when, "%m/%d %H:%M:%S", &t);
        dprintfx(D_ALWAYS, "(%d more refused from %s since %s)\n", v.suppressed, who.c_str(), when);
    }
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s", line);
}
