// CannotSendGangSchedulingMatrixCmd (107), from the master of this machine
// or another daemon: a gang matrix this central manager sent did not reach
// some of its machines. Read whole (the matrix's identifier time in a
// cancellation record) and handed to cm::failedToSendGangSchedulingMatrix;
// without the gang scheduler that only logs that the notice is ignored.
// Not answered.
#pragma once

#include "trans/CommandDriver.h"

namespace cmgang {

CommandRun matrix_failure_handler();

}  // namespace cmgang
