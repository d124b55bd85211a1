// The central manager's handlers of what the start and schedule daemons
// report about their machine (codes 19, 20, 22, 23, 24, 27, 120), and the steps
// they run, callable without a connection.
#pragma once

#include "trans/CommandDriver.h"
#include "xdr/NetStream.h"

class cmMachine;

namespace wq {

// The handler of one of those codes; null for any other code.
CommandRun machine_info_handler(int code);

// Whose machine record it is: each daemon's report changes only the fields
// that daemon owns of the machine.
enum class MachineReporter { StartDaemon, ScheduleDaemon, FencedScheduleDaemon };
// Decodes a machine record (a WqMachine element in `record`) sent by `m`'s
// `who` into a scratch record and takes from it what that daemon owns;
// refuses (logged with the sender) a record that names another machine or
// none, leaving `m` as it was. The central manager's own step list and
// counts of the machine stay its own. The caller holds the machine lock.
// 1 on success.
int cm_machine_record(cmMachine& m, const datum& record, MachineReporter who);
// The schedule daemon's machine record (ignored while it is fenced); an
// accepted one brings the schedule daemon up.
int cm_schedd_info(cmMachine& m, const datum& record);
// The start daemon's machine record; an accepted one marks it running.
int cm_startd_info(cmMachine& m, const datum& record);
void cm_schedd_shutdown(cmMachine& m);
void cm_startd_shutdown(cmMachine& m);
// 0 when the schedule daemon is fenced (logged, nothing changes).
int cm_schedd_reset(cmMachine& m);

}  // namespace wq
