// The notices to the waiting submitter of an interactive job (code 29):
// the step's state when it is refused, runs, is not run or ends
// (ZreEventOutboundTransaction, sent by tellAPI), and for a step that runs
// on no machine of ours (NO_ALLOCATE) the notice after whose end the step
// is removed (APINotifyOutboundTransaction, sent by tellISS). Each holds a
// reference on the step and on its job until it is delivered or, after
// three attempts, given up.
#pragma once

#include "ScheddMachine.h"
#include "util/String.h"

class KxDaemon;
class ScheddJob;

class ZreEventOutboundTransaction : public OutboundStepTransAction {
public:
    static constexpr int kRetryLimit = 2;
    // The route flag word: schedule daemon (2) to an API process (8).
    static constexpr unsigned kRouteFlag = 0x2800001d;

    explicit ZreEventOutboundTransaction(ScheddStep* step);
    ~ZreEventOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

protected:
    ScheddJob* job_ = nullptr;
    String host_ = "unknown";
    int port_ = -1;
    int retries_ = 0;
};

class APINotifyOutboundTransaction : public ZreEventOutboundTransaction {
public:
    explicit APINotifyOutboundTransaction(ScheddStep* step) : ZreEventOutboundTransaction(step) {}
    // Delivered or given up: the step is removed on the notice's machine
    // when that is one of the step's.
    ~APINotifyOutboundTransaction() override;
};
