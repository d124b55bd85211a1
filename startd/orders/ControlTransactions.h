// The start daemon's control orders without fields: the keyboard daemon's
// activity notice (XEvent 28), the master's drain, resume, flush and
// suspend (45 to 48), and the central manager's verify (50), context
// request (80) and step limits (90).
#pragma once

#include "trans/CommandDriver.h"

namespace startd {

// The driver's run operation of `code`'s handler; null for another code.
CommandRun control_handler(int code);

}  // namespace startd
