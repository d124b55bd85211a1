// What the schedule daemon prepares of a step it has been ordered to start,
// before the start orders go out: the step's switch tables (the adapter
// windows the central manager gave its tasks, per adapter and protocol;
// written to the log), the site's token-renewal program for the job's
// owner, and the step flag that tells the starters this machine has
// user-environment programs.
#pragma once

#include <vector>

#include "base/String.h"

class SettingSource;
class Step;

namespace schedd {

// One switch table: the windows on one adapter for one protocol, one per
// task instance that uses it, on the machine that runs it.
struct SwitchTable {
    String adapter;
    String protocol;
    struct Entry {
        String machine;
        int instance;
        int window;
    };
    std::vector<Entry> entries;
};

// The tables of the machine usages of the step's nodes: every adapter usage
// with a window (this platform assigns none, so a step has no table).
std::vector<SwitchTable> build_switch_tables(Step& step);
void display_switch_tables(const String& stepId, const std::vector<SwitchTable>& tables);

// TOKEN_RENEWAL_PROGRAM for the step: run by its path (an absolute one),
// with the owner's name and the step's identifier as its arguments, never
// through a shell; its end is not waited for. The pid, 0 when no program
// is configured, -1 when it cannot be run.
int renew_tokens(const String& program, const String& owner, const String& stepId);

// Whether the settings name a user-environment prolog or epilog.
bool user_env_programs(const SettingSource* settings);

// All of the above for an accepted start order: the tables of `assigned`
// (the order's machine usages), then the program and the flag on `own`.
void prepare_step_start(Step& own, Step& assigned, const SettingSource* settings);

}  // namespace schedd
