// The central manager's timer orders (trans/BodiesCmMonitor.h).
#include "trans/BodiesCmMonitor.h"

#include "net/TransactionCodes.h"

namespace wq {

const char* MachineDownBody::name() const {
    return trans_code_label(TC_MachineFailure);
}

bool MachineDownBody::route(BodyRoute& r) {
    int count = static_cast<int>(machines.size());
    if (!r.item("step", step, kMaxBodyNameLength) || !r.item("count", count)) return false;
    // The count is bounded before anything is made for it.
    if (count < 0 || count > kMaxDownMachines) return false;
    machines.resize(static_cast<size_t>(count));
    for (String& m : machines)
        if (!r.item("machine", m, kMaxBodyNameLength)) return false;
    return true;
}

}  // namespace wq
