#include "config/SemaphoreConfig.h"

SemaphoreConfig& SemaphoreConfig::global() {
    // Never destroyed: threads may still release it during exit.
    static SemaphoreConfig* lock = new SemaphoreConfig();
    return *lock;
}
