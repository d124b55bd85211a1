// The "Configuration" lock: daemons read the configuration records while they
// hold it shared (pr) and reread them while they hold it exclusively (p).
// Lock traces name it "Configuration".
#pragma once

#include "thread/Semaphore.h"

class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig() : Semaphore(1, 0, name()) {}
    static const char* name() { return "Configuration"; }
    // The process's one configuration lock.
    static SemaphoreConfig& global();
};
