// The sending side of the cluster control command: the Control transaction
// (71) with a CtlParms record, to the master of a machine (its control
// operations) or to the schedule daemon of a machine (purge), and the
// settings the control command needs.
//
//   ControlCommand c("wqctl");           // may throw a WqError*
//   if (c.verifyConfig() != 0) ...
//   c.sendTransaction(&parms, WQ_MASTER, "node2");
//   if (c.replyStatus() == ControlCommand::NOT_ADMINISTRATOR) ...
//
// The daemon decides the rights by the uid the connection authenticated;
// the local check only spares a plain user the round trip.
#pragma once

#include <vector>

#include "base/String.h"

class CtlParms;

class ControlCommand {
public:
    // Reply statuses.
    enum { ACCEPTED = 0, NO_REPLY = -1, NOT_ADMINISTRATOR = -3 };

    // Reads the configuration (the process object); throws the WqError* of
    // a configuration with errors.
    explicit ControlCommand(const char* program);
    ~ControlCommand();
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    // 0 with a configuration whose administrators include this process's
    // user; -1 no configuration, -2 no administrator list, -3 the user is no
    // administrator.
    int verifyConfig();
    // Sends the record to the daemon (WQ_MASTER or WQ_SCHEDD) of `host` and
    // reads its answer. Non-zero when the exchange took place; replyStatus()
    // then says ACCEPTED or NOT_ADMINISTRATOR, else NO_REPLY.
    int sendTransaction(CtlParms* parms, int daemon, const char* host);
    int replyStatus() const { return reply_; }

    // The class check before a class drain (resume false) or resume (true):
    // 1 when every class of the record's class list is one the cluster
    // configures (for a resume of `host`, one that machine runs); 0 when a
    // class is unknown there, -1 when the list is empty, -2 without a
    // configuration. Each refused class is reported.
    int verifyClasses(const CtlParms* parms, bool resume, const char* host);

    // The configuration stamp: the generation of the configuration the
    // object works from; 0 once expireLocalRecord() said this machine's
    // view no longer counts, and the next sendTransaction reads the files
    // again first.
    int configStamp() const { return stamp_; }
    void expireLocalRecord() { stamp_ = 0; }
    void resetReplyStatus() { reply_ = ACCEPTED; }
    // Why the last exchange did not take place ("" otherwise).
    const String& error() const { return error_; }

    // This machine's configured name.
    String localHost() const;
    // The configured machines, in file order.
    std::vector<String> machineNames() const;
    // Whether `host` names a configured machine; `name` then holds its
    // configured name.
    bool configuredMachine(const char* host, String& name) const;
    // The master and schedule daemon programs and the master's core
    // directory as configured for this machine ("" when unset).
    String masterPath() const;
    String scheddPath() const;
    String coreDir() const;
    // Whether the cluster authenticates machines (MACHINE_AUTHENTICATE).
    bool machineAuthentication() const;

private:
    String program_;
    int reply_ = ACCEPTED;
    String error_;
    int stamp_ = 0;
    // Reads the configuration files again when the stamp says so.
    void refreshConfig();
};
