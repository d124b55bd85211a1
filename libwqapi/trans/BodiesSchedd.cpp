// The schedule daemon's bodies (trans/BodiesSchedd.h).
#include "trans/BodiesSchedd.h"

#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace wq {

const char* EmptyBody::name() const {
    return trans_code_label(code_);
}

// RemoteJobBody, ForwardRemoteJobBody, CopyOutputFilesBody and StartdJobStartBody inherit this
// route and override only name(), so a change to the items here changes their records too.
bool JobArrivedBody::route(BodyRoute& r) {
    return r.item("job", job, WQ_TYPE_JOB);
}

const char* StepLimitBody::name() const {
    return trans_code_label(TC_StepLimitCmd);
}

// A literal rather than the code's label, because JobStartBody below takes the label of
// TC_JobStart while carrying different items.
const char* StartdJobStartBody::name() const {
    return "StartdJobStart";
}

const char* JobNewBody::name() const {
    return trans_code_label(code_);
}

bool JobNewBody::route(BodyRoute& r) {
    return r.item("job", job, WQ_TYPE_JOB) && r.marker("end", kEndOfList);
}

const char* StepReportBody::name() const {
    return trans_code_label(code);
}

// The code itself is not an item: it must be set before routing, as it decides whether a third
// item follows. A started step routes two items, a completed one adds its completion code.
bool StepReportBody::route(BodyRoute& r) {
    if (!r.item("step", step, kMaxBodyNameLength) || !r.item("dispatch_time", dispatch_time)) return false;
    if (code == TC_JobCompleted) return r.item("completion", completion);
    if (code == TC_JobRejected) return r.item("machine", machine, kMaxBodyNameLength);
    return true;
}

bool StepReportBody::is_report(int c) {
    switch (c) {
        case TC_JobRemoved:
        case TC_JobStarted:
        case TC_JobCompleted:
        case TC_JobRejected:
        case TC_JobVacated:
        case TC_JobNotRun:
        case TC_PreemptedJob:
        case TC_ResumedJob:
        case TC_StartingJob:
            return true;
        default:
            return false;
    }
}

const char* ScheddInfoBody::name() const {
    return trans_code_label(TC_ScheddInfo);
}

bool ScheddInfoBody::route(BodyRoute& r) {
    return r.item("record", record, WqStream::kMaxOpaqueLength);
}

// Routes the machine into a stream in memory and takes that stream's buffer as the record, which
// route() then carries as one opaque block. Whenever it returns 0 the record is empty.
int ScheddInfoBody::set_machine(WqMachine* m, unsigned flag) {
    // Frees the block of an earlier call, which would otherwise leak, and leaves no old record
    // behind when the machine is null.
    release();
    if (!m) return 0;
    WqStream mem(new MemoryDesc());
    mem.set_route_flag(flag);
    Element* e = m;
    if (mem.route(e) && mem.take_buffer(record)) return 1;
    release();
    return 0;
}

void ScheddInfoBody::release() {
    delete[] record.bytes;
    // Clearing the record after the delete lets release() run again without freeing the same block
    // twice.
    record = datum();
}

const char* StartdInfoBody::name() const {
    return trans_code_label(TC_StartdInfo);
}

const char* SendAllAdaptersBody::name() const {
    return trans_code_label(TC_SendAllAdapters);
}

const char* HoldBody::name() const {
    return trans_code_label(TC_Hold);
}

bool HoldBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_HOLD_PARMS);
}

const char* CMtimeoutBody::name() const {
    return trans_code_label(TC_CMtimeout);
}

const char* CMnotifyBody::name() const {
    return trans_code_label(TC_CMnotify);
}

const char* JobStartBody::name() const {
    return trans_code_label(TC_JobStart);
}

bool JobStartBody::route(BodyRoute& r) {
    return r.item("step", step, kMaxBodyNameLength) && r.item("step_record", step_record, WQ_TYPE_STEP);
}

}  // namespace wq
