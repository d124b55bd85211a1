// The daemon's report and mail lanes (KxDaemon.h, SerialLanes.h).
#include "KxDaemon.h"
#include "SerialLanes.h"

SerialLanes* KxDaemon::makeLanes(const char* name) {
    return new SerialLanes(name);
}

void KxDaemon::dropLanes(SerialLanes* l) {
    delete l;
}

SerialLanes& KxDaemon::reportLanes() {
    return *reportLanesHolder;
}

SerialLanes& KxDaemon::mailLanes() {
    return *mailLanesHolder;
}

void KxDaemon::startLanes() {
    reportLanesHolder->start(kReportThreads);
    mailLanesHolder->start(kMailThreads);
}

void KxDaemon::stopLanes() {
    // The reports first: applying one may still queue a mail.
    reportLanesHolder->stop();
    mailLanesHolder->stop();
}
