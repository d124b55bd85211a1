// The command table: code -> name and driver run operation.
#include "fwork/CommandDriver.h"

int CommandTable::set(int code, const char* name, CommandRun run) {
    if (code < 0 || code >= kSize || !name) {
        dprintfx(D_ALWAYS, "CommandTable: cannot register transaction code %d\n", code);
        return 0;
    }
    entries_[code].name = name;
    entries_[code].run = run;
    return 1;
}

const CommandTableEntry* CommandTable::lookup(int code) const {
    if (code < 0 || code >= kSize || !entries_[code].run) return nullptr;
    return &entries_[code];
}

int CommandTable::registered() const {
    int n = 0;
    for (const auto& e : entries_)
        if (e.run) ++n;
    return n;
}

int CommandTable::refuse(int code) {
    dprintfx(D_ALWAYS, "CommandTable: program %c does not receive transaction code %d; not registered\n",
             static_cast<char>(program_), code);
    return 0;
}
