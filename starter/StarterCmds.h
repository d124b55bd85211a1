// The starter's transactions. Outbound: to the start daemon of this machine
// (the step, the announcement of a prestarted starter, status, the end of
// the user's tasks), to the schedule daemon of the job (credentials, the
// executable) and, from a forked child, to the starter itself (a start-up
// failure). Each is sent synchronously with its retries (the common rule
// in reInit) and tells its sender the outcome through
// Starter::transactionResult. Inbound: the start daemon's orders and
// queries on the start daemon listener, the children's reports on the
// step listener; the two listeners have tables of their own.
#pragma once

#include <functional>

#include <vector>

#include <sys/types.h>

#include "base/String.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "xdr/NetStream.h"

class Job;
class Step;
class Credential;
class CkptUpdateData;
class Status;
class JobMgr;
class CommandTable;

// Kinds in a route flag.
enum StarterRouteKind { kKindClient = 1, kKindSchedd = 2, kKindStartd = 4, kKindStarter = 5 };

class StarterOutboundTransaction : public OutboundTransAction {
public:
    StarterOutboundTransaction(int code, int retryLimit, int dest);
    // The common retry rule: up to the limit, then the destination's
    // failure (1 over a port, 2 over a Unix-domain path).
    int reInit(int failures) override;
    int retryCount() const { return retry_count_; }

protected:
    // Logs a failed step of the exchange and leaves the status 0.
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int retry_count_ = 0;
    int retry_limit_;
};

// SendJobStep (88) to the start daemon: the step id; the answer and the job.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
public:
    // `dest`: the start daemon (the step as it sent it) or the schedule
    // daemon of the job (the whole job, for the master task's machine).
    SendJobStepOutboundTransaction(Job** job, const String& step, int dest = kKindStartd);
    void do_command() override;

private:
    Job** job_;
    String step_;
};

// AvailableStarter (129): a prestarted starter's process id.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
public:
    AvailableStarterOutboundTransaction();
    void do_command() override;
};

// SendExecutable (59) to the schedule daemon: the step's executable into
// `path` (created as the step's owner, never following a link).
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
public:
    GetExecutableOutboundTransaction(JobMgr* mgr, const String& path, String* error);
    void do_command() override;
    int openFailed() const { return open_failed_; }

private:
    JobMgr* mgr_;
    String path_;
    String* error_;
    int open_failed_ = 0;
};

// SendCredentials (81) to the schedule daemon: the owner's credential.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
public:
    GetCredentialsOutboundTransaction(const String& step, Credential** out);
    void do_command() override;
    // Runs once the credential has arrived, still inside the exchange: what
    // it queues on this transaction's queue goes on the same connection.
    void setReceived(std::function<void(OutboundTransAction*)> fn) { received_ = std::move(fn); }

private:
    String step_;
    Credential** out_;
    std::function<void(OutboundTransAction*)> received_;
};

// JobStatus (63) to the start daemon: the step's status on this machine as
// it is when this object is built, one Status element in plain XDR (what
// the start daemon's handler decodes into its own step's status).
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    StarterStatusOutboundTransaction(Step* step, Status* status, const char* stateName);
    ~StarterStatusOutboundTransaction() override;
    void do_command() override;
    int ack() const { return ack_; }

private:
    String step_id_;
    datum buffer_{};
    int ack_ = -1;
};

// UserTasksTerminated (117) to the start daemon.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit UserTasksTerminatedOutboundTransaction(const String& step);
    void do_command() override;

private:
    String step_;
};

// MasterTaskStarted (116) to the start daemon: the master task's pid.
class MasterTaskStartedOutboundTransaction : public StarterOutboundTransaction {
public:
    MasterTaskStartedOutboundTransaction(const String& step, int pid);
    void do_command() override;

private:
    String step_;
    int pid_;
};

// SwitchTableFailure (92) to the start daemon: the windows of an adapter
// that could not be cleaned.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
public:
    SwitchTableFailureOutboundTransaction(const String& adapter, const std::vector<int>& windows);
    void do_command() override;

private:
    String adapter_;
    std::vector<int> windows_;
};

// StarterFailure (87), from a forked child to its starter's step listener.
class StartupFailureOutboundTransaction : public OutboundTransAction {
public:
    explicit StartupFailureOutboundTransaction(const String& text);
    void do_command() override;
    int reInit(int failures) override { return --attempts_left_ > 0 ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    int attempts_left_ = 3;
    String text_;
};

// CkptUpdate (93) to the start daemon: a checkpoint update of the step
// (the record is shared: its owner holds a reference). A request (event 0)
// is answered at once with one int, 1 granted, 0 refused, kept in the
// record's `reply`.
class StarterCkptUpdateOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit StarterCkptUpdateOutboundTransaction(CkptUpdateData* update);
    ~StarterCkptUpdateOutboundTransaction() override;
    void do_command() override;

private:
    CkptUpdateData* update_;
};

// The tables of the two listeners.
void registerStarterCommands(CommandTable& startdTable);
// The step listener's table: the children's reports.
void registerStepListenerCommands(CommandTable& stepTable);
