// The master's bodies (trans/BodiesMaster.h).
#include "trans/BodiesMaster.h"

#include "model/Element.h"
#include "model/ModelFields.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

const char* ControlBody::name() const {
    return trans_code_label(code_);
}

const char* ControlSwitchBody::name() const {
    return trans_code_label(code_);
}

bool ControlSwitchBody::on_off(int& v) const {
    return value && value->type() == WQ_TYPE_INTEGER && value->to_int(v);
}

namespace {

// A plain int of a fixed value: written as it is, refused on decoding when
// it is anything else.
bool tag(BodyRoute& r, const char* name, int value) {
    int v = value;
    return r.item(name, v) && v == value;
}

// An integer element: its kind word, then the value.
bool int_element(BodyRoute& r, const char* kind, const char* name, int& v) {
    return tag(r, kind, WQ_TYPE_INTEGER) && r.item(name, v);
}

}  // namespace

bool SchedulerTypeAnswer::route(BodyRoute& r) {
    return tag(r, "scheduler_type_tag", kSchedulerTypeTag) &&
           int_element(r, "scheduler_type_kind", "scheduler_type", scheduler_type) &&
           tag(r, "preempt_support_tag", kPreemptSupportTag) &&
           int_element(r, "preempt_support_kind", "preempt_support", preempt_support) && tag(r, "end_tag", kEndTag);
}

bool ControlBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_CTL_PARMS);
}

}  // namespace wq
