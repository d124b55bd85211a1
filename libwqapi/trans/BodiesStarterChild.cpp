/*
 * Gives the step processes' messages their names and routes the task process ids as a count
 * followed by that many items, with the same code for encoding and decoding.
 */
#include "trans/BodiesStarterChild.h"

#include "net/TransactionCodes.h"

namespace wq {

const char* StarterFailureBody::name() const {
    return trans_code_label(TC_StarterFailure);
}

const char* TaskPidsBody::name() const {
    return trans_code_label(TC_TaskInstancePidsUpdateCmd);
}

bool TaskPidsBody::route(BodyRoute& r) {
    int count = static_cast<int>(pids.size());
    if (!r.item("count", count)) return false;
    // The count is bounded before anything is made for it.
    if (count < 0 || count > kMaxTaskPids) return false;
    // Has an effect only when decoding, where it makes room for the ids about to be read.
    pids.resize(static_cast<size_t>(count));
    for (int& p : pids)
        if (!r.item("pid", p)) return false;
    return true;
}

}  // namespace wq
