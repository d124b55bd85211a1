// The checkpoint cleanup timer (CkptCleanup.cpp): at CKPT_CLEANUP_INTERVAL
// the recorded checkpoint file names go to the site's cleanup program.
#pragma once

#include "thread/IntervalTimer.h"

class CkptCleanupTimer : public IntervalTimer {
public:
    ~CkptCleanupTimer() override;
    void IntervalAction() override;
};
