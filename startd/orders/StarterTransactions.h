// The transactions a starter sends its start daemon over the Unix socket
// in the communication directory: SendJobStep 88, JobStatus 63,
// MasterTaskStarted 116, UserTasksTerminated 117, AvailableStarter 129 and
// SwitchTableFailure 92. The command table admits them only from a pid
// this daemon launched (the kernel's peer credentials).
#pragma once

#include "trans/CommandDriver.h"

namespace startd {

// The driver's run operation of `code`'s handler; null for another code.
CommandRun starter_handler(int code);

}  // namespace startd
