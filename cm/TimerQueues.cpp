// The central manager's timer queues of jobs and steps.
#include "cm.h"

// Stand-ins until the timer queues are built.
int cm::enqueue_assigned(cmStep*) {
    return 1;
}
int cm::dequeue_assigned(cmStep*) {
    return 1;
}
void cm::enqueue_wallclock(cmStep*) {}
void cm::dequeue_wallclock(cmStep*) {}
