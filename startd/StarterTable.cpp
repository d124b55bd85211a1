#include "StarterTable.h"

String StarterTable::globalStateInfo(const String& name, int flags) {
    if (flags & SUSPEND) return "Suspend";
    if (flags & FLUSH) return "Flush";
    if (flags & DRAIN) return "Drain";
    return name;
}
