// What the context timer's poll does with each running step: the machine's
// KILL, VACATE, SUSPEND and CONTINUE expressions, evaluated for the step
// and this machine, decide by the step's local state; a step being killed
// whose starter outlives the wait is killed by force; a step that stays
// pending has its status verified with its schedule daemon again.
#pragma once

#include <memory>

#include "base/String.h"

class Expr;
class ExprMacros;
class SettingSource;
class StartdStep;
class WqMachine;

namespace startd {

// The four expressions' values for one step.
struct PolicyValues {
    bool kill = false;
    bool vacate = false;
    bool suspend = false;
    bool resume = false;  // CONTINUE
};

enum class PollAction { None, Kill, Vacate, Suspend, Continue, Force };

// Seconds a step may stay in the killing state before its starter gets
// SIGKILL, and a pending step stays before its status is verified again.
constexpr int kForceAfter = 240;
constexpr int kPendingVerifyAfter = 120;

// The action for a step in `localState` entered `inState` seconds ago.
PollAction poll_action(int localState, int inState, const PolicyValues& v);

// A pending step at `now`: its timer starts at the time it entered the
// pending state; true (and the timer restarted) when it has waited longer
// than kPendingVerifyAfter.
bool pending_needs_verify(int now, int stateTime, int& timer);

// The four expressions of a machine's settings, parsed with the
// configuration's expression keywords.
class PollPolicy {
public:
    PollPolicy(const SettingSource* settings, std::shared_ptr<const ExprMacros> macros);
    ~PollPolicy();
    PollPolicy(const PollPolicy&) = delete;
    PollPolicy& operator=(const PollPolicy&) = delete;

    // The values for `step` on `machine`; false with the name of the first
    // expression that cannot be evaluated (or does not parse).
    bool evaluate(WqMachine* machine, StartdStep* step, PolicyValues& out, String& failed) const;

private:
    struct Parsed {
        const char* name;
        Expr* expr;
    };
    Parsed exprs_[4];
};

}  // namespace startd
