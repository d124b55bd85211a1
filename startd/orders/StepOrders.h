// The orders of a step's schedule daemon to the start daemon; the start
// order (JobStart, 3) is built, the others come with the job steps.
#pragma once

#include "trans/CommandDriver.h"

class StartdStep;

namespace startd {

// The driver's run operation of `code`'s handler; null for another code.
CommandRun step_order_handler(int code);

// A preemption (JobPreempt 95 to the starter) and its end (JobResume 96):
// 1 when skipped, 0 otherwise. A step not yet ready keeps the preemption
// pending until its ready report; an end of preemption before then only
// cancels it.
int preempt(StartdStep* step);
int unpreempt(StartdStep* step);

}  // namespace startd
