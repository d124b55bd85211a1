// One stable line for each transition of a job step, logged by the daemon
// that sees it whatever its debug categories are, so that tests, the
// benchmark's timeline and the monitor read one form instead of the
// daemons' changing debug lines (docs/events.md):
//
//   EVENT step <step id> <event>[ <key>=<value>...]
//
// The events, in the order a step meets them: submitted (schedule daemon),
// placed (central manager, one line per machine), start_sent (schedule
// daemon, per machine), starter_has (start daemon), running (starter),
// ended (schedule daemon), history (schedule daemon).
#pragma once

#include <string>

#include "log/Debug.h"

namespace wq {

enum class StepEvent { Submitted, Placed, StartSent, StarterHas, Running, Ended, History };

inline const char* step_event_name(StepEvent e) {
    switch (e) {
        case StepEvent::Submitted:
            return "submitted";
        case StepEvent::Placed:
            return "placed";
        case StepEvent::StartSent:
            return "start_sent";
        case StepEvent::StarterHas:
            return "starter_has";
        case StepEvent::Running:
            return "running";
        case StepEvent::Ended:
            return "ended";
        case StepEvent::History:
            return "history";
    }
    return "unknown";
}

// A text as one word of an event line: its spaces become "_" ("Not Run"
// gives "Not_Run").
inline std::string step_event_word(const char* text) {
    std::string w = text ? text : "";
    for (char& c : w)
        if (c == ' ') c = '_';
    return w;
}

// `detail`: "key=value" words (no spaces inside a value), or empty.
inline void log_step_event(StepEvent e, const char* step, const char* detail = "") {
    dprintfx(D_ALWAYS, "EVENT step %s %s%s%s\n", step, step_event_name(e), detail && *detail ? " " : "",
             detail ? detail : "");
}

}  // namespace wq
