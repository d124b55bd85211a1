// The command objects of the job control commands: each sends one
// parameter record to the central manager as the command's transaction
// (wqhold Hold 40, wqcancel Remove 39, wqprio Prio 38, wqfavorjob OrderJob
// 42, wqfavoruser OrderUser 41) and reads its answer.
//
//   WqHoldCommand c("wqhold");          // may throw a WqError*
//   c.verifyConfig();
//   auto* p = new WqHoldParms;  p->setWqHoldParms(...);
//   int rc = c.sendTransaction(p, WQ_CM, nullptr);
//
// The record's user name is filled with this process's user; the central
// manager checks it against the connection's authenticated user.
#pragma once

#include "base/String.h"

class CmdParms;

class WqCommand {
public:
    // Results of sendTransaction and sendRemoteCommand.
    // HELD_WHEN_IDLE: a hold was done, and a step it holds runs on until it
    // is next idle; NOTHING_CHANGED: the steps named are there, but none
    // takes the change (on that hold already, not on hold, or ended);
    // NOT_STORED: a step's schedule daemon could not store the change, so
    // it was not made (error() says why).
    enum {
        SENT = 1,
        REFUSED = -1,
        NOT_SENT = 0,
        NOTHING_MATCHED = -2,
        NOTHING_CHANGED = -3,
        HELD_WHEN_IDLE = 2,
        NOT_STORED = -4
    };
    // The daemon's answers for those, the last two both NOT_STORED (the
    // second: the schedule daemon's spool is out of space).
    static constexpr int kAnswerNothingChanged = -3;
    static constexpr int kAnswerHeldWhenIdle = 2;
    static constexpr int kAnswerNotStored = -4;
    static constexpr int kAnswerSpoolFull = -28;

    // Reads the configuration (the process object); throws the WqError* of
    // a configuration with errors.
    WqCommand(const char* program, int code);
    virtual ~WqCommand();
    WqCommand(const WqCommand&) = delete;
    WqCommand& operator=(const WqCommand&) = delete;

    // 0 when a configuration was read, -1 when there is none.
    int verifyConfig();
    // Sends the record to the daemon (WQ_CM; WQ_SCHEDD of `host`, this
    // machine when null) and waits for its answer: SENT when it was done,
    // REFUSED when refused for lack of rights, NOTHING_MATCHED when the
    // daemon holds no job or step the record's lists name, NOT_SENT
    // otherwise (no daemon, no answer, or any other answer). What went
    // wrong is in the log categories and error().
    int sendTransaction(CmdParms* parms, int daemon, const char* host = nullptr);
    // The relay of the record to another cluster: sent as RemoteCmd to an
    // outbound schedule daemon of this cluster, which passes it on; waits
    // for the outcome that the other cluster returns. SENT when the outcome
    // is no failure (its text in returnText()); NOT_SENT otherwise, with
    // the outcome's text or the reason in error().
    int sendRemoteCommand(CmdParms* parms, const char* cluster);
    // The text of the last relayed command's outcome ("" when none came).
    const String& returnText() const { return returnText_; }
    // Its flags word (a relayed checkpoint's outcome: 0 a good end, 1 a
    // failure).
    int returnFlags() const { return returnFlags_; }
    // How long sendRemoteCommand waits for the outcome (180 s unless set:
    // the relay tries every inbound schedule daemon of the other cluster a
    // few times before it says that none could be reached).
    void setRemoteWait(int ms) { waitMs_ = ms; }

    int code() const { return code_; }
    const String& program() const { return program_; }
    // Why the last send did not end in SENT or REFUSED ("" otherwise).
    const String& error() const { return error_; }
    // The daemon's answer to the last send (0 when none came).
    int answer() const { return answer_; }

private:
    String program_;
    int code_;
    String error_;
    String returnText_;
    int answer_ = 0;
    int returnFlags_ = 0;
    int waitMs_ = 180000;
};

class WqHoldCommand : public WqCommand {
public:
    explicit WqHoldCommand(const char* program);
};
class WqCancelCommand : public WqCommand {
public:
    explicit WqCancelCommand(const char* program);
};
class WqPrioCommand : public WqCommand {
public:
    explicit WqPrioCommand(const char* program);
};
class WqFavorjobCommand : public WqCommand {
public:
    explicit WqFavorjobCommand(const char* program);
};
class WqFavoruserCommand : public WqCommand {
public:
    explicit WqFavoruserCommand(const char* program);
};
