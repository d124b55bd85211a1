// What the starters of a step (and a start daemon rebuilding one) fetch
// from the step's schedule daemon: the job with the step (SendJobStep 88),
// the owner's credentials (SendCredentials 81) and the step's executable
// from the spool (SendExecutable 59). Each is answered only to a start
// daemon or starter on a machine the step was assigned to: the sender's
// authenticated machine must be one of the step's machines; anyone else
// gets nothing and the connection ends.
#pragma once

#include "base/String.h"
#include "trans/TransAction.h"

#include <functional>

class Element;
class ScheddStep;

// The second half of SendJobStep and SendJobObject, once the asking
// machine is known to be one of the step's: Ack 1, then the step's job
// under `routeFlag` through `filter`, then the asker's acknowledgement,
// all under the step's lock. `label` starts the failure lines; false when
// a part failed (logged).
bool send_step_job(WqStream& s, ScheddStep* ss, const String& stepId, unsigned routeFlag,
                   const std::function<int(Element*)>& filter, const char* label, const char* peer, const char* caller);

class SendJobStepInboundTransaction : public InboundTransAction {
public:
    SendJobStepInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendJobStepInboundTransaction() override;
    void do_command() override;
    // The job goes with the requested step alone.
    int enableRoute(Element* e) override;

private:
    String stepId;
};

class SendCredentialsInboundTransaction : public InboundTransAction {
public:
    SendCredentialsInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendCredentialsInboundTransaction() override;
    void do_command() override;

private:
    String stepId;
};

class SendExecutableInboundTransaction : public InboundTransAction {
public:
    SendExecutableInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendExecutableInboundTransaction() override;
    void do_command() override;

private:
    String stepId;
};
