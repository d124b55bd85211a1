// Checkpoints at the schedule daemon. CkptOrder (94) comes from a user's
// command: the order record; it is answered with one int at once (1 read)
// and its outcome later goes to the command's own port as a CkptUpdate (93)
// with the start-failure event, or the start daemon's updates that follow.
// The order is checked against the connection's authenticated user (the
// user name in the record is only a claim), recorded in the step and sent,
// from a thread of its own, to the start daemon of the step's first
// machine. CkptUpdate (93) comes from a start daemon of the step: a start,
// an end or a failure to start, applied to the step, stored, forwarded to
// the central manager and, for an end or a failure, given to the waiting
// command. No answer.
#pragma once

#include <atomic>

#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "trans/TransAction.h"

class ScheddStep;
class Step;

class ScheddCkptParms : public CkptParms {
public:
    ScheddCkptParms() = default;
    // The order could not be delivered to the start daemon.
    void ckptOrderFailure() override;
    // The body of the order's thread; `order` carries one reference, which
    // the thread releases.
    static void runCkptOrder(void* order);
    // Sends the order to the step's first machine; the caller holds the
    // step's lock.
    void startCkpt(ScheddStep* ss);
    // Tells the waiting command (if any) that the checkpoint failed to
    // start, with `text`.
    void sendStartError(const String& text);

    String sentTo;  // the machine the order went to

private:
    // Set while startCkpt queues the order under the step's lock: an order
    // dropped at once is handled there, not by a second taking of the lock.
    std::atomic<bool> queuing_{false};
    std::atomic<bool> droppedWhileQueuing_{false};
    void failed(Step* st);
};

class ScheddCkptOrderInboundTransaction : public InboundTransAction {
public:
    ScheddCkptOrderInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// CkptOrder (94) to a start daemon: the order record. Given up after a
// few attempts, when the order's own failure runs.
class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 2;
    explicit CkptOrderOutboundTransaction(CkptParms* order);
    ~CkptOrderOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    CkptParms* order_;
    int retries_ = 0;
    bool delivered_ = false;
};

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    ScheddCkptUpdateData() { event = START; }
    // Finds the step and applies the update under the step's lock.
    void runProcessData(WqStream& s, Machine* sender);
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;

    // A decoded RemoteCkptUpdate (146): the result goes, as return data,
    // to the command's cluster through its outbound schedule daemon.
    int sendCkptUpdateData();

private:
    void toCentralManager();
    void toWaitingCommand(Step* step, const char* from);
    // The step's order came from another cluster: the update goes back
    // (146) to the schedule daemon that took the order in.
    void toRemoteCommand(Step* step, const char* from);
    ScheddStep* entry_ = nullptr;
};

// RemoteCkptUpdate (146) from a schedule daemon of this cluster: an update
// of a checkpoint another cluster's command ordered, with its routing.
// Answered with one int 1 once read; then passed on.
class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCkptUpdateInboundTransaction(WqStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// RemoteCkptUpdate (146) carrying an update record with its routing, to
// the schedule daemon named in it; answered with one int.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Takes a reference on `update`.
    explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update);
    ~RemoteCkptUpdateOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    CkptUpdateData* update_;
    int retries_ = 0;
};

class ScheddCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddCkptUpdateInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// CkptUpdate (93) carrying an update record, to the central manager
// (receiver kind 3) or a waiting command (8).
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 2;
    CkptUpdateOutboundTransaction(const CkptUpdateData& update, int receiver);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    CkptUpdateData* update_;
    int retries_ = 0;
};
