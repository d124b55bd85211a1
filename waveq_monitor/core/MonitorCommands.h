// The command lines the monitor runs for its actions, as argument vectors:
// every identifier, host, class and entered value is one argument of its
// own and no shell ever reads it. Each plan also carries the messages of
// the access checks that left rows out.
#pragma once

#include <string>
#include <vector>

#include "MonitorModel.h"

namespace xwq {

using Argv = std::vector<std::string>;

struct CommandPlan {
    std::vector<Argv> commands;         // run in this order
    std::vector<std::string> messages;  // for the Messages pane
    // A fixed redirection of the monitor's own after every command
    // ("2>&1", "2>/dev/null"); never outside input.
    std::string redirect;
};

enum class JobOp { Cancel, Hold, SystemHold, Release, Priority };

// Who may act on a row: the owner; an administrator; a class or group
// administrator or the owner; a class or group administrator.
enum class Access { Owner = 1, Admin = 2, OwnerOrAdmin = 3, ClassOrGroupAdmin = 4 };

// The rights a job action needs.
Access accessOf(JobOp op);
// Whether `user` may act on `row`; a refusal appends its message.
bool mayAct(const UserRights& user, const JobRow& row, Access kind, std::vector<std::string>& messages);

// "-X" and the cluster, or nothing without one.
Argv clusterOption(const std::string& cluster);

// One command for every selected step the user may act on. `value` is the
// priority the user entered ("+5" and "-5" move it, "50" sets it).
CommandPlan jobCommand(JobOp op, const std::string& value, const std::vector<JobRow>& selected, const UserRights& user,
                       const std::string& cluster);

// The long listing of the selected steps (no access check: reading only).
CommandPlan jobDetails(const std::vector<JobRow>& selected, const std::string& cluster);

// The machine operations of the Admin menu.
enum class MachineOp {
    Drain,
    Resume,
    Flush,
    Suspend,
    Reconfig,
    Recycle,
    Stop,
    DrainStartd,
    ResumeStartd,
    DrainSchedd,
    ResumeSchedd
};
// wqctl -h <machine> <operation words>, one command per machine;
// administrators only.
CommandPlan machineCommand(MachineOp op, const std::vector<std::string>& machines, const UserRights& user);
// wqstatus -l [-X cluster -h] <machine>, one per machine.
CommandPlan machineDetails(const std::vector<std::string>& machines, const std::string& cluster);

// The command as one line for the debug output (words with blanks or
// quotes are shown quoted; nothing runs this text).
std::string displayLine(const Argv& argv);

}  // namespace xwq
