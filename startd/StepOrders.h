// The orders of a step's schedule daemon to the start daemon; the start
// order (JobStart, 3) is built, the others come with the job steps.
#pragma once

#include "fwork/CommandDriver.h"

namespace startd {

// The driver's run operation of `code`'s handler; null for another code.
CommandRun step_order_handler(int code);

}  // namespace startd
