// A job modify request (ModifyJob 35) from a command, and the order that
// carries an accepted change on to the step's schedule daemon.
//
// ModifyJobInboundTransaction: one WqModifyParms record naming one step
// (the first of its list) and one change (the first kind and value): the
// execution factor, consumable CPUs or memory, a longer wall-clock limit,
// the class, the account, preemptable or a fixed system priority. Who may:
// the requester is the connection's authenticated user (the frame's
// initialize_for_usercommand); the class, account and consumables are the
// step's owner's or an administrator's to change, the others an
// administrator's alone. A terminating step is never changed; the
// consumables, class and account only while the step waits, the wall-clock
// limit only while it runs.
//
// Answers: an Ack of 0 (changed), or an Ack of -1 and a ModifyRefusal
// record with the code and the name it concerns (-10 to -21, below); no
// answer at all for a record that cannot be read or is refused outright,
// or a kind outside 0 to 7. The answer is written once every lock is given
// up, so that a command that stops reading holds nothing.
//
// ModifyJobOutboundTransaction (35): the request record, forwarded whole
// (its first kind word carrying the wall-clock bits of the change) to the
// step's schedule daemon; no answer is read. Resent after a failed
// exchange while the queue keeps it.
#pragma once

#include <vector>

#include "core/UserCommands.h"
#include "trans/TransAction.h"

class WqModifyParms;
class cmMachine;
class cmStep;

class ModifyJobInboundTransaction : public UserCommand {
public:
    // The refusal codes.
    enum : int {
        kFactorState = -10,
        kUnpreemptableState = -11,
        kNotIdle = -12,
        kNotAdministrator = -13,
        kNotOwner = -14,
        kNoStep = -15,
        kNotRunning = -16,
        kClassForUser = -17,
        kClassForGroup = -18,
        kWallClockReservation = -19,
        kTerminating = -20,
        kPreemptableReservation = -21,
        kNoSuchClass = -22,
    };

    using UserCommand::UserCommand;
    ~ModifyJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    void process_step(cmStep*) override {}

    // The hard or soft wall-clock limit of the step grows by `seconds`:
    // 1 when it did, 0 when it is not given, unlimited or (soft) already
    // reached. Outside the gang scheduler the step leaves its wall-clock
    // queue for the change and comes back by its new end time. The caller
    // holds "Update Queues" and the step's write lock.
    static int extend_hard_wall_clock_limit(cmStep* s, long long seconds, int gang);
    static int extend_soft_wall_clock_limit(cmStep* s, long long seconds, int gang);

    // The step's slots in its time slice on the machine carry `factor`, and
    // the machine's matrix is marked changed. The caller holds the
    // machine's lock.
    static void set_slice_factor(cmMachine* m, cmStep* s, int factor);

    // 2 when `user` is an administrator, 1 when the step's owner, else 0.
    int modify_permission(const String& user, cmStep* s);

    // The keyword a kind is logged with ("?" outside 0 to 7).
    static const char* keyword(int kind);

private:
    // The change of the request's kind on the step, under both locks: 0
    // when made, else the refusal code (with `subject_` set when it names
    // a user or group rather than the step).
    int apply(cmStep* s, WqModifyParms* p);
    int change_factor(cmStep* s, int factor);
    void change_consumable(cmStep* s, const char* resource, long long amount);
    int change_wall_clock(cmStep* s, WqModifyParms* p, long long minutes);
    int change_class(cmStep* s, const String& cls);
    int change_preemptable(cmStep* s, int value);
    void change_sysprio(cmStep* s, int prio);
    // The refusal answer: an Ack of -1, then the code and its subject.
    void send_ack_vector(int code, const String& subject);
    void send_ok();

    // Whether the modified record goes on to the schedule daemon.
    bool forward_ = true;
    String subject_;
    // Steps on the machines of a step made unpreemptable, preempted once
    // its own lock is given up; and the machines to mark.
    std::vector<cmStep*> victims_;
    std::vector<cmMachine*> marked_;
};

class ModifyJobOutboundTransaction : public OutboundTransAction {
public:
    // Takes over the caller's reference on the record.
    explicit ModifyJobOutboundTransaction(WqModifyParms* parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;

private:
    WqModifyParms* parms_;
};
