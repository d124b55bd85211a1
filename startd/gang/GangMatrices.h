// The gang matrix traffic at the start daemon: one matrix (104) and the
// cancellation of a matrix (106), forwarded by the master of this machine,
// and the matrices that name this machine packed in one block (105 and
// 109), from the central manager in office. None is answered. Each record is read whole and its matrices'
// shape checked, then handed to the daemon's gang hooks, which give them
// to the gang executor when there is one; this daemon makes none, so they
// are refused with a log line and dropped.
#pragma once

#include "trans/CommandDriver.h"

namespace startd {

// The driver's run operation of `code`'s handler; null for another code.
CommandRun gang_matrix_handler(int code);

}  // namespace startd
