// The inbound command table of the schedule daemon: the 52 codes it accepts,
// each under the name it is registered with. Codes whose handlers are not
// built yet run a placeholder that logs the code and skips its record; the
// central manager's orders among them are filtered already, so only the
// current central manager reaches even the placeholder.
#include <cstddef>

#include "ArrivalTransactions.h"
#include "KxDaemon.h"
#include "fwork/CommandDriver.h"
#include "util/Debug.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

struct CommandRow {
    int code;
    const char* name;
    CommandRun run;
};

template <int Code>
constexpr CommandRow pending(const char* name) {
    return {Code, name, &CommandDriver<NotYetHandledInboundTransaction<Code>>::run};
}

template <int Code>
constexpr CommandRow pendingCm(const char* name) {
    return {Code, name, &CommandDriver<NotYetHandledCmTransaction<Code>>::run};
}

const CommandRow kCommands[] = {
    pending<2>("MachineFailure"),
    pendingCm<3>("JobStart"),
    pendingCm<4>("JobFlags"),
    pendingCm<5>("JobPrio"),
    pendingCm<6>("JobRemove"),
    pendingCm<25>("SendAllJobs"),
    {30, "GetJobid", &CommandDriver<GetJobidInboundTransaction>::run},
    pending<31>("Query"),
    {34, "JobArrived", &CommandDriver<JobArrivedInboundTransaction>::run},
    pendingCm<35>("JobModify"),
    pending<45>("DrainSchedd"),
    pending<46>("ResumeSchedd"),
    pending<47>("FlushSchedd"),
    pending<49>("GetHistory"),
    pending<58>("CopyOutputFilesCmd"),
    pending<59>("SendExecutable"),
    pending<60>("AcctUpdate"),
    pending<63>("JobStatus"),
    pending<65>("JobNotRun"),
    pending<67>("CM_Notify"),
    pending<71>("Purge"),
    pending<72>("JobCheck"),
    pending<81>("SendCredentials"),
    pending<82>("DaemonInfo"),
    pending<88>("SendJobStep"),
    pending<89>("CompleteJob"),
    pending<93>("CkptUpdate"),
    pending<94>("CkptOrder"),
    pendingCm<95>("JobPreempt"),
    pendingCm<96>("JobResume"),
    pending<113>("ControlAccounting"),
    pending<115>("SendJobObject"),
    pending<118>("EnableNegotiatorQueue"),
    pending<123>("MakeReservationCmd"),
    pending<124>("ChangeReservationCmd"),
    pending<125>("RemoveReservationCmd"),
    pending<126>("JobBindCmd"),
    pendingCm<131>("SendAllReservationsCmd"),
    pendingCm<133>("JobTerminate"),
    pending<135>("RemoteCmd"),
    pending<136>("RemoteReturnCmd"),
    pending<137>("RemoteJobCmd"),
    pending<138>("ForwardRemoteJobCmd"),
    pending<139>("RemoteMailCmd"),
    pending<141>("QueryMClusterCmd"),
    pending<142>("ScheddRemoteCmd"),
    pendingCm<143>("MoveJobCmd"),
    pending<144>("RemoveMovedJobCmd"),
    pending<145>("ControlReservationAccounting"),
    pending<146>("RemoteCkptUpdate"),
    pending<148>("RemoveDuplicateRemoteJobCmd"),
    pending<149>("ForwardMailCmd"),
};
static_assert(std::size(kCommands) == 52, "the schedule daemon accepts 52 codes");

}  // namespace

void KxDaemon::registerCommands() {
    initCommandTable();
    CommandTable* table = commandTable();
    if (!table) {
        dprintfx(D_ALWAYS, "%s: No command table to fill.\n", __PRETTY_FUNCTION__);
        return;
    }
    for (const CommandRow& row : kCommands) {
        if (!table->set(row.code, row.name, row.run))
            dprintfx(D_ALWAYS, "%s: Cannot register transaction %s (code %d).\n", __PRETTY_FUNCTION__, row.name,
                     row.code);
    }
}

namespace schedd {
int not_yet_handled(WqStream* s, int code) {
    const char* name = wq::trans_code_label(code);
    const char* program = "Schedd";
    if (KxDaemon* d = KxDaemon::theKxDaemon) {
        program = d->myName();
        if (CommandTable* t = d->commandTable())
            if (const CommandTableEntry* e = t->lookup(code)) name = e->name.c_str();
    }
    dprintfx(D_ALWAYS, "%s: Transaction %s (code %d) is not handled by this daemon yet.\n", program, name, code);
    if (s) s->skiprecord();
    return 1;
}
}  // namespace schedd
