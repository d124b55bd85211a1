// The poll's evaluation of each running step (PollPolicy.h).
#include "machine/PollPolicy.h"

#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "config/SettingSource.h"
#include "starters/StartdStep.h"

namespace startd {

PollAction poll_action(int localState, int inState, const PolicyValues& v) {
    // In this order: a vacating step may be killed, a suspended one vacated
    // before it may continue.
    if (localState == StartdStep::VACATING && v.kill) return PollAction::Kill;
    if (localState == StartdStep::SUSPENDED && v.vacate) return PollAction::Vacate;
    if (localState == StartdStep::RUNNING && v.suspend) return PollAction::Suspend;
    if (localState == StartdStep::SUSPENDED && v.resume) return PollAction::Continue;
    if (localState == StartdStep::KILLING && inState > kForceAfter) return PollAction::Force;
    return PollAction::None;
}

bool pending_needs_verify(int now, int stateTime, int& timer) {
    if (timer < stateTime) timer = stateTime;
    if (now - timer <= kPendingVerifyAfter) return false;
    timer = now;
    return true;
}

PollPolicy::PollPolicy(const SettingSource* settings, std::shared_ptr<const ExprMacros> macros)
    : exprs_{{"KILL", nullptr}, {"VACATE", nullptr}, {"SUSPEND", nullptr}, {"CONTINUE", nullptr}} {
    for (Parsed& p : exprs_) {
        const String text = settings ? settings->getString(p.name) : String();
        const String statement = String::format("%s = (%s)", p.name, text.empty() ? "F" : text.c_str());
        p.expr = scan(statement.c_str(), nullptr, macros);
    }
}

PollPolicy::~PollPolicy() {
    for (Parsed& p : exprs_)
        if (p.expr) free_expr(p.expr);
}

bool PollPolicy::evaluate(WqMachine* machine, StartdStep* step, PolicyValues& out, String& failed) const {
    bool* values[] = {&out.kill, &out.vacate, &out.suspend, &out.resume};
    for (int i = 0; i < 4; ++i) {
        int result = 0;
        if (!exprs_[i].expr || evaluate_bool(exprs_[i].expr, &result, machine, step) != 0) {
            failed = exprs_[i].name;
            return false;
        }
        *values[i] = result != 0;
    }
    return true;
}

}  // namespace startd
