// The library call that asks for a checkpoint of a running job step and
// waits for what came of it (for commands and programs):
//
//   WqCkptResult r;
//   int rc = wq_ckpt("node1.4.0", CkptParms::CKPT_AND_CONTINUE, 600, &r);
//   if (rc != WQ_CKPT_DONE) fprintf(stderr, "%s", r.message.c_str());
//
// The order goes to the schedule daemon of the step's host (the step id
// less its job and step numbers) with the port of a listener of this
// process; the daemon acknowledges it and later sends the outcome there
// (a checkpoint update: an end, a failed end or a failure to start, with
// the reason). Only an answer from a daemon (uid 0 or the administrator)
// is taken.
#pragma once

#include "base/String.h"

enum WqCkptRc {
    WQ_CKPT_DONE = 0,          // the checkpoint ended well
    WQ_CKPT_FAILED = -1,       // it ended badly (return code and message)
    WQ_CKPT_NOT_STARTED = -2,  // refused or failed to start (message)
    WQ_CKPT_NOT_SENT = -3,     // the order did not reach the daemon
    WQ_CKPT_NO_ANSWER = -4,    // no outcome within the wait
    WQ_CKPT_BAD_ARGUMENT = -5,
};

struct WqCkptResult {
    int event = -1;  // CkptUpdateData's event, -1 when none came
    int returnCode = 0;
    int startTime = 0;
    int endTime = 0;
    String message;  // the outcome's text, or why there is none
};

// `type` is one of CkptParms's types; `waitSeconds` bounds the wait for
// the outcome (at least 1). Returns a WqCkptRc.
int wq_ckpt(const char* stepId, int type, int waitSeconds, WqCkptResult* result);
