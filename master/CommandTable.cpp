// The inbound command table of the master: the codes it accepts, each with
// who may send it. The failover codes come from daemons (uid 0 or the
// administrator's, on a configured machine) and their handlers accept only
// the machines of the central-manager list; CMtimeout comes from the
// daemons of this machine; Control and the queries from any authenticated
// user (Control then acts only for an administrator, by the connection's
// uid; ProtocolReset only for an administrator or a daemon); the other
// administrative codes from daemons only.
#include <cstddef>

#include "Master.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "trans/CommandDriver.h"

namespace master {
CommandRun protocol_reset_handler();
CommandRun heartbeat_handler();
CommandRun notify_handler();
CommandRun request_handler();
CommandRun retiring_handler();
CommandRun timeout_handler();
CommandRun control_handler();
CommandRun disable_savelog_handler();
CommandRun sched_type_handler();
CommandRun schedd_list_handler();
CommandRun hierarchical_message_handler();
CommandRun hierarchical_failure_handler();
}  // namespace master

namespace {

using wq::SenderRole;

}  // namespace

void Master::registerCommands() {
    const CommandRow rows[] = {
        {wq::TC_ProtocolReset, SenderRole::User, master::protocol_reset_handler()},
        {wq::TC_HierarchicalMessage, SenderRole::Daemon, master::hierarchical_message_handler()},
        {wq::TC_HierarchicalFailure, SenderRole::Daemon, master::hierarchical_failure_handler()},
        {wq::TC_CMheartbeat, SenderRole::Daemon, master::heartbeat_handler()},
        {wq::TC_CMnotify, SenderRole::Daemon, master::notify_handler()},
        {wq::TC_CMrequest, SenderRole::Daemon, master::request_handler()},
        {wq::TC_CMtimeout, SenderRole::LocalMaster, master::timeout_handler()},
        {wq::TC_CMretiring, SenderRole::Daemon, master::retiring_handler()},
        {wq::TC_Control, SenderRole::User, master::control_handler()},
        {wq::TC_GetScheddListTx, SenderRole::User, master::schedd_list_handler()},
        {wq::TC_RequestSchedType, SenderRole::User, master::sched_type_handler()},
        {wq::TC_DisableSavelog, SenderRole::Daemon, master::disable_savelog_handler()},
    };
    CommandTable* table = commandTable();
    if (!table) {
        dprintfx(D_ALWAYS, "%s: No command table to fill.\n", __PRETTY_FUNCTION__);
        return;
    }
    table->addRows(rows, std::size(rows), __PRETTY_FUNCTION__);
}
