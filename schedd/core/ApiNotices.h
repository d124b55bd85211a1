// The notices to the waiting submitter of an interactive job (code 29):
// the step's state when it is refused, runs, is not run or ends
// (ZreEventOutboundTransaction, sent by tellAPI), and for a step that runs
// on no machine of ours (NO_ALLOCATE) the notice after whose end the step
// is removed (APINotifyOutboundTransaction, sent by tellISS). Each holds a
// reference on the step and on its job until it is delivered or, after
// three attempts, given up. A checkpoint command still waiting when its
// step ends is told the checkpoint failed to start (CkptUpdate, code 93,
// sent by tellCkptAPI).
#pragma once

#include "base/String.h"
#include "core/ScheddMachine.h"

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

// CkptUpdate (93) to a waiting checkpoint command: the start-failure event
// of the step with the reason text. The command gives no answer; like the
// other notices it is attempted at most three times.
class CkptStartFailOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 2;

    CkptStartFailOutboundTransaction(const String& step, const String& text, const String& host, int port);
    ~CkptStartFailOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    const class CkptUpdateData* update() const { return update_; }

private:
    class CkptUpdateData* update_ = nullptr;
    String host_;
    int port_ = -1;
    int retries_ = 0;
};
