// The command table: code -> name, driver run operation and sender role.
#include <algorithm>

#include "trans/CommandDriver.h"

// Keeps a daemon's table of accepted transaction codes, an array indexed by code, and checks it
// against the shared code table. Registrations end in set, the one place that writes entries; add
// first takes the name from the shared table and turns away codes the program does not receive.
// Refusals are logged and return 0. An entry counts as registered only while its run operation is
// non-null, which lookup, registered and differences all test.
int CommandTable::set(int code, const char* name, CommandRun run, wq::SenderRole role) {
    // Guards the array index below.
    if (code < 0 || code >= kSize || !name) {
        dprintfx(D_ALWAYS, "CommandTable: cannot register transaction code %d\n", code);
        return 0;
    }
    entries_[code].name = name;
    entries_[code].run = run;
    entries_[code].role = role;
    return 1;
}

int CommandTable::add(int code, CommandRun run, wq::SenderRole role) {
    const char* name = wq::trans_code_name(code, program_);
    if (!name) return refuse(code);
    return set(code, name, run, role);
}

// A refused row does not stop the rest. The result counts accepted rows, not codes: two rows for
// one code add 2 here but fill one entry.
int CommandTable::addRows(const CommandRow* rows, size_t count, const char* who) {
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (add(rows[i].code, rows[i].run, rows[i].role))
            ++n;
        else
            dprintfx(D_ALWAYS, "%s: Cannot register transaction code %d.\n", who, rows[i].code);
    }
    return n;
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

std::vector<String> CommandTable::differences(const std::vector<int>& privateCodes) const {
    std::vector<String> out;
    const char p = static_cast<char>(program_);
    for (int code = 0; code < kSize; ++code) {
        const bool given = wq::trans_code_received_by(code, program_);
        const bool mine = entries_[code].run != nullptr;
        // Being listed as private excuses a code only if no program uses it; one that belongs to
        // another program is still reported below.
        const bool isPrivate = std::find(privateCodes.begin(), privateCodes.end(), code) != privateCodes.end();
        if (given && !mine) {
            out.push_back(String::format("code %d (%s) of program %c is not registered", code,
                                         wq::trans_code_name(code, program_), p));
        } else if (mine && !given && !(isPrivate && !wq::trans_code_used(code))) {
            // Uses the entry's own name, since the shared table gives this program none for the
            // code.
            out.push_back(String::format("code %d (%s) is registered but program %c does not receive it", code,
                                         entries_[code].name.c_str(), p));
        } else if (mine && given && entries_[code].name != wq::trans_code_name(code, program_)) {
            out.push_back(String::format("code %d is registered as %s, not %s", code, entries_[code].name.c_str(),
                                         wq::trans_code_name(code, program_)));
        }
    }
    return out;
}

int CommandTable::refuse(int code) {
    dprintfx(D_ALWAYS, "CommandTable: program %c does not receive transaction code %d; not registered\n",
             static_cast<char>(program_), code);
    return 0;
}

int CommandTable::refusePrivate(int code) {
    dprintfx(D_ALWAYS,
             "CommandTable: transaction code %d belongs to the shared table; not registered under a name of its own\n",
             code);
    return 0;
}
