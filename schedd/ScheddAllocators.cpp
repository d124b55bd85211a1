// The record factories of this process.
#include "KxDaemon.h"

void KxDaemon::installAllocators() {}
