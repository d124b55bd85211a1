// A schedule daemon that comes back after its steps were purged (the purge
// program stood in for it while it was fenced) still holds those steps.
// At its resynchronisation, before its jobs are filed, its answer is held
// against the purged steps (PurgedSteps.h):
//   - a purged step the answer holds in a final state (Completed, Removed,
//     Canceled, Not Run) or does not hold at all has been ended there: it
//     is forgotten;
//   - any other purged step is not filed again (file_received_job refuses
//     it), and the daemon is ordered to end it: JobTerminate (133) of the
//     type kTerminatePurged, which the daemon carries out as a removal that
//     reports nothing to the central manager, which knows the end already,
//     and mails nobody, whose owner was told by the purge program.
// The order is queued ahead of EnableNegotiatorQueue (118), so it reaches
// the daemon before the daemon sends its held reports again; it is resent
// while the daemon is up. A purged step is forgotten only once a later
// answer shows it ended, so a daemon that stops again before it ends the
// step is told again the next time.
#pragma once

#include <string>

#include "trans/BodiesPreempt.h"
#include "trans/TransAction.h"

class cmMachine;

class PurgedStepTerminate : public OutboundTransAction {
public:
    PurgedStepTerminate(cmMachine* m, const std::string& step);
    void do_command() override;
    int reInit(int failures) override;
    const String& step() const { return body_.step; }

private:
    cmMachine* machine_;
    wq::JobTerminateBody body_;
};
