// The start daemon's transactions from programs off the road of a job:
// the schedd purge program's order (PurgeJob 16, PurgeOrder.cpp), the
// client connections handed to a step's starter (PassOpenSocket 76 and
// SpawnParallelTaskManager 130, SocketHandOff.cpp) and the performance
// query (DaemonInfo 82, DaemonInfo.cpp).
#pragma once

#include "trans/CommandDriver.h"
#include "trans/TransAction.h"

class Startd;

class Machine;

namespace startd {

// The handlers' base: refused while the daemon shuts down; `run` does the
// work with the connection's stream and the daemon.
class ClientInbound : public InboundTransAction {
public:
    ClientInbound(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override;
    void do_command() override;

protected:
    virtual void run(WqStream& s, Startd& d) = 0;
};

// The driver's run operation of `code`'s handler; null for another code.
CommandRun client_handler(int code);

CommandRun purge_handler();

// The machine of the purge program that took the step over with a purge
// order this start daemon answered 1 (null when none did): it may then
// also have the step's files removed, as the step's schedule daemon would.
const Machine* purge_taker(const String& stepId);
CommandRun hand_off_handler(int code);
CommandRun daemon_info_handler();

}  // namespace startd
