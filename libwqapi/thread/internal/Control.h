// Gives up the run control for the length of a blocking wait and takes it
// back afterwards (only when the calling thread held it). Never construct
// or destroy one while holding an internal mutex: the control is taken
// before the library's own locks.
#pragma once

#include "thread/Thread.h"

class ControlGap {
public:
    ControlGap() : held_(Thread::loseControl() != 0) {}
    ~ControlGap() {
        if (held_) Thread::gainControl();
    }
    ControlGap(const ControlGap&) = delete;
    ControlGap& operator=(const ControlGap&) = delete;

private:
    bool held_;
};
