// The inbound command table of the schedule daemon.
#include "KxDaemon.h"

void KxDaemon::registerCommands() {}
