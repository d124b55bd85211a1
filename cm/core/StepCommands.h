// The user commands that change steps the central manager holds: priority
// (Prio 38), cancel (Remove 39), hold and release (Hold 40), favour a step
// (OrderJob 42) and favour a user (OrderUser 41); and the requests about
// the central manager as a whole: the schedule daemons that are up
// (GetActiveSchedds 14), declaring machines down (CleanMach 21) and a
// negotiation cycle now (RunScheduler 134).
//
// Who may: the requester is the connection's authenticated user (the
// frame's initialize_for_usercommand). A step's owner or an administrator
// changes a step; a system hold, its release and favouring need an
// administrator. A hold a schedule daemon relays (origin word 2) skips the
// owner test, and only a configured schedule-daemon machine may send one.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/UserCommands.h"
#include "queues/StepStates.h"
#include "records/CmdParms.h"

class StoreWait;
class cmMachine;
class cmStep;

// Takes the step out of its user's and group's class queues: the queued
// ones when it is queued, else the not-queued ones (clearing
// MAX_QUEUED_STEP). A step missing from a queue where it must be is fatal.
// The caller holds "Update Queues" and the step's write lock.
void leave_user_group_class_queues(cmStep* s);

// Sets the step's flag bits under `mask` to those of `bits` and re-files
// it, with a negotiation request; a step the change leaves without a hold
// bit, and Idle, goes back into its user's and group's class queues. The
// caller holds "Update Queues" and the step's write lock.
void change_flag_bits(cmStep* s, unsigned mask, unsigned bits);

// Sets the step's user priority and re-files it under its user and group,
// with a negotiation request. The caller holds "Update Queues" and the
// step's write lock.
void change_priority(cmStep* s, int priority);

// The administrator test of the favour and hold commands, on the
// authenticated requester.
class StepCommand : public UserCommand {
public:
    using UserCommand::UserCommand;

    // Re-files the step after a change of what the queues order it by:
    // add_to_user, enqueue_step and a negotiation request.

protected:
    // The record of the command's code decoded from the stream, with a
    // reference the caller gives back (release_parms); null, logged, when
    // the stream held no such record.
    template <class P>
    P* decode_parms() {
        CmdParms* p = decode_record();
        auto* typed = dynamic_cast<P*>(p);
        if (!typed && p) release_parms(p);
        return typed;
    }
    CmdParms* decode_record();
    static void release_parms(CmdParms* p);
    // One int and the end of the record.
    void reply(int value);
    // The answer after the selection: -1 when the owner test refused a
    // step, -2 when the job and step lists (without a user list) named no
    // step this central manager holds, else 0.
    int selection_answer() const;
    // Selection by user, host, step and job lists as cancel and hold do
    // it; false (logged with `unknown`) when nothing at all was named.
    bool select(Vector<cmStep*>* set, const char* unknown);
    // The state test every handler makes: 6, 8, 10, 12, 13 are rejected.
    static bool completed_or_removed(cmStep* s);
    // The step-seen mark, the owner test (refused with `refusal`, filled
    // with the requester and the step, and the permission flag cleared)
    // and the state test: 1 when the step passes both.
    int check_owner_and_state(cmStep* s, const char* refusal);
    // An order about the step to its schedule daemon, made by process_step
    // under the step's lock and queued by process_selected once every lock
    // is given up: queueing takes the step's order-list lock, which ranks
    // before the step's own.
    void queue_after(cmStep* s, OutboundTransAction* order);
    // process_step on every selected step under "Update Queues" (`fn`
    // traces it), then the orders they made, in the order made.
    void process_selected(Vector<cmStep*>* set, const char* fn);
    // `answer` once the orders expected on stores_ were answered (or
    // kStoreWaitMs passed): a done answer becomes kAnswerSpoolFull or
    // kAnswerNotStored when a schedule daemon could not store the change
    // (undone here by its order). `command` and `what` name the command
    // and the change in the log.
    int stored_answer(int answer, const char* command, const char* what);

    static constexpr const char* kParmsRef = "StepCommand";
    int permission = 0;
    // How long the answer waits for the schedule daemons' answers to the
    // orders that carry the change.
    static constexpr int kStoreWaitMs = 10 * 1000;
    // The answers to those orders (made by process_selected).
    std::shared_ptr<StoreWait> stores_;

private:
    std::vector<std::pair<cmStep*, OutboundTransAction*>> deferred_;
};

class PrioCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~PrioCommand() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;
    int calc_new_prio(int old) const;
};

class RemoveCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override;
    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

private:
    void external_scheduler_remove(cmStep* s, const String& reason);
};

class HoldCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~HoldCommand() override;
    void do_command() override;
    // The answer to the command (see PrioCancelHold.cpp).
    int hold_answer(Vector<cmStep*>& set);
    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

private:
    int origin_ = 0;
};

class OrderJobCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~OrderJobCommand() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;
};

class OrderUserCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~OrderUserCommand() override;
    void do_command() override;
    int order_user_dequeue(Vector<cmStep*>* set);
    int order_user_enqueue(Vector<cmStep*>* set);

private:
    // The queues each step of the set was on when it was taken out.
    std::vector<step_states::QueueSet> taken_out_;
};

// CleanMach (21): machines declared down by name; their running steps are
// reported to their schedule daemons. No answer.
class CleanMachCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    ~CleanMachCommand() override;
    void do_command() override;
};

// RunScheduler (134): one negotiation cycle now, for a central manager
// whose cycles run only on request (negotiator interval 0); only an
// administrator may ask. One int: 0, -7 (not an administrator), -4 (the
// interval is not 0).
class RunSchedulerInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    static int send_schedd_list(cmMachine* m, void* handler);

private:
    // The names, copied under each machine's lock and written after.
    std::vector<String> names_;
};
