// The central manager's schedulers, one enumeration for every program that
// names them (the central manager, the start daemon, the master, the job
// command file parser). A kind's value is the index of its word among
// SCHEDULER_TYPE's choices in the settings table, which is also the number
// that travels: the central manager's answer to a start daemon's adapter
// list, the master's answer to RequestSchedType.
#pragma once

class SettingSource;

namespace wq {

enum class SchedulerKind : int { Gang = 0, Backfill = 1, Api = 2, HoldAndDefer = 3 };
inline constexpr int kSchedulerKindCount = 4;

// The kind of a SCHEDULER_TYPE choice index; the default (HoldAndDefer)
// for one outside the choices.
SchedulerKind scheduler_kind_of(int index);
// SCHEDULER_TYPE of the cluster's settings, written in any case or as its
// index; the default when it is unwritten or not one of the choices.
SchedulerKind configured_scheduler_kind(const SettingSource& cluster);
// The word of a kind as SCHEDULER_TYPE spells it ("GANG", "BACKFILL",
// "API", "HOLD_AND_DEFER"); "UNKNOWN" for a number outside the kinds.
const char* scheduler_kind_name(int kind);
inline const char* scheduler_kind_name(SchedulerKind kind) {
    return scheduler_kind_name(static_cast<int>(kind));
}

}  // namespace wq
