// What the backfill scheduler's own sources share: the reason a waiting
// step shows in the listings, and the hand-over of chosen steps to the
// job-start preemption collection (HardCollection.cpp).
#pragma once

#include "base/String.h"

class Accumulator;
class Hard;
class cmStep;

namespace hard_detail {

// The start of the scheduler's line in a step's message.
inline constexpr const char* kWaitPrefix = "Backfill: ";
// Replaces the scheduler's line in the step's message (none for "").
void set_wait_reason(cmStep* step, const String& reason);

// The collection, made on first use.
void collection_ready(Hard& hard);
// Whether the step was chosen and waits in the collection.
bool on_collection(cmStep* step);
// The step, placed by `acc` (recorded virtually first when `idle`), to
// the collection, which starts it when it waits for no victim. The caller
// holds "Update Queues" and the step's write lock, and holds it again on
// return (the collection's lock is taken with the step's released).
void collection_add(Hard& hard, cmStep* step, Accumulator* acc, bool idle);
// The cycle's calls on the collection.
void collection_remove_preempt_success(Hard& hard);
void collection_start_startable(Hard& hard);
// An immediate step that is not run leaves the collection's sets.
void collection_forget(Hard& hard, cmStep* step);

}  // namespace hard_detail
