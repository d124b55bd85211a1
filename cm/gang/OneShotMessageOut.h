// A message the central manager tries a few times and then gives up,
// telling its sender: the retries left (three sends at most), the sender's
// status word (set to 0 once the last try failed; may be absent) and a
// lock the sender may wait on, released when the message goes.
//
// HierarchicalMessageOut (103) is the one this central manager sends: a
// gang matrix, or the cancellation of one, to the master of the first of
// its destinations, which forwards it along a tree of the rest. Sent from
// the central manager (kind 3) to a master (kind 9).
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"
#include "trans/BodiesGang.h"
#include "trans/TransAction.h"

class Context;
class Semaphore;

class OneShotMessageOut : public OutboundTransAction {
public:
    // `status` and `forwarding` may be null; neither is owned.
    OneShotMessageOut(int code, int* status, Semaphore* forwarding);
    ~OneShotMessageOut() override;
    // Nonzero (send again) while retries are left; 0 once they are spent,
    // the status word then set to 0.
    int reInit(int failures) override;
    int retries_left() const { return retries_; }

private:
    int retries_ = 3;
    int initial_retries_ = 3;
    int* status_;
    Semaphore* forwarding_;
};

class HierarchicalMessageOut : public OneShotMessageOut {
public:
    // The message holds its own reference on `data` (a matrix or a
    // cancellation).
    HierarchicalMessageOut(const String& originator, std::vector<String> destinations, Context* data,
                           int* status = nullptr);
    ~HierarchicalMessageOut() override;
    void do_command() override;
    const wq::HierarchicalMessageBody& body() const { return body_; }

private:
    Context* data_;
    wq::HierarchicalMessageBody body_;
};
