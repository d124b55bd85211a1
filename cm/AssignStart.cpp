// Assigning machines to steps and starting them.
#include "cm.h"

// Stand-ins until the assignment and start of steps are built.
int cm::assign_step(cmMachine*, cmStep*, Vector<cmMachine*>*) {
    return 0;
}
void cm::start_step(cmStep*) {}
void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*) {}
void cm::release_assigned(cmMachine*) {}
