// The scheduler kinds by SCHEDULER_TYPE's choices (config/SchedulerKind.h).
#include "config/SchedulerKind.h"

#include "config/SettingSource.h"

namespace wq {

namespace {
// Indexed by the enum's value, so the words must stay in the order Gang, Backfill, Api,
// HoldAndDefer: kNames[1] has to be "BACKFILL".
const char* const kNames[kSchedulerKindCount] = {"GANG", "BACKFILL", "API", "HOLD_AND_DEFER"};
}  // namespace

SchedulerKind scheduler_kind_of(int index) {
    // The range test comes before the cast, so -1 or 4 gives HoldAndDefer.
    return index >= 0 && index < kSchedulerKindCount ? static_cast<SchedulerKind>(index) : SchedulerKind::HoldAndDefer;
}

SchedulerKind configured_scheduler_kind(const SettingSource& cluster) {
    return scheduler_kind_of(cluster.getChoice(wq::setting::SCHEDULER_TYPE));
}

const char* scheduler_kind_name(int kind) {
    return kind >= 0 && kind < kSchedulerKindCount ? kNames[kind] : "UNKNOWN";
}

}  // namespace wq
