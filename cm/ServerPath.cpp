// The server path: the available machines in machine-priority order.
#include "cm.h"
#include "cmMachine.h"

int machine_prio_compare(void* a, void* b) {
    const auto* ma = static_cast<cmMachine*>(a);
    const auto* mb = static_cast<cmMachine*>(b);
    if (ma->machprio_key != mb->machprio_key) return ma->machprio_key > mb->machprio_key ? -1 : 1;
    return machine_index_compare(a, b);
}

// Stand-in until the machine reports keep the server path.
void cm::update_serverpath(cmMachine*) {}
