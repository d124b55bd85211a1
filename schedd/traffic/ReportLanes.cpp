// The daemon's report and mail lanes (KxDaemon.h, SerialLanes.h).
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "core/SerialLanes.h"
#include "log/Debug.h"

// The caller owns the lanes and gives them back through dropLanes.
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

void KxDaemon::beginReportWork(ScheddStep* ss) {
    ss->storeGathering = true;
}

// Closes what beginReportWork opened, and stores the step if a store was put off meanwhile.
void KxDaemon::endReportWork(ScheddStep* ss) {
    ss->storeGathering = false;
    if (!ss->storePending) return;
    // With two reports of this step still queued, storePending stays set and a later call stores
    // for all of them; with none queued, the step is stored now. A burst of reports thus costs one
    // write.
    const int behind = reportLanesHolder->queuedBehind(ss->getStepId().c_str());
    if (behind > 0) {
        dprintfx(D_FULLDEBUG, "storeStep: Step %s is stored after the %d report(s) queued behind this one.\n",
                 ss->getStepId().c_str(), behind);
        return;
    }
    ss->storePending = false;
    storeStep(ss, "void KxDaemon::endReportWork(ScheddStep*)", JobQueue::Flush::Later);
}
