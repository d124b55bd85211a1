// The category table, dprintfx through the default printer, category-list
// parsing and the fatal routine.
#include "log/Debug.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/Printer.h"

// Names sharing a bit are listed in the order the programs name them; the
// first is the one shown when a word is turned back into names.
const char* const DebugFlagNames[kDebugFlagCount] = {
    "D_ALWAYS",    "D_NOHEADER",  "D_TERMLOG",   "D_DAEMON",      "D_THREAD",    "D_LOCKING",      "D_STREAM",
    "D_NLS",       "D_SYSCALLS",  "D_CKPT",      "D_XDR",         "D_SDO",       "D_MALLOC",       "D_LOAD",
    "D_EXPR",      "D_PROC",      "D_JOB",       "D_MACHINE",     "D_FULLDEBUG", "D_FILES",        "D_STANZAS",
    "D_NEGOTIATE", "D_SCHEDD",    "D_STARTD",    "D_GUI_DEBUG",   "D_STARTER",   "D_HIERARCHICAL", "D_DEVELOPMENT",
    "D_SWITCH",    "D_NQS",       "D_ADAPTER",   "D_QUEUE",       "D_KERNEL",    "D_AFS",          "D_ACCOUNT",
    "D_DCE",       "D_SECURITY",  "D_SEVERE",    "D_RESERVATION", "D_REFCOUNT",  "D_RESOURCE",     "D_VEVEZO",
    "D_SANDBOX",   "D_RESERVED1", "D_RESERVED2",
};

const uint64_t DebugFlagValues[kDebugFlagCount] = {
    D_ALWAYS,    D_NOHEADER, D_TERMLOG,      D_DAEMON,      D_THREAD,    D_LOCKING,   D_STREAM,      D_NLS,
    D_SYSCALLS,  D_CKPT,     D_XDR,          D_SDO,         D_MALLOC,    D_LOAD,      D_EXPR,        D_PROC,
    D_JOB,       D_MACHINE,  D_FULLDEBUG,    D_FILES,       D_STANZAS,   D_NEGOTIATE, D_SCHEDD,      D_STARTD,
    D_GUI_DEBUG, D_STARTER,  D_HIERARCHICAL, D_DEVELOPMENT, D_SWITCH,    D_NQS,       D_ADAPTER,     D_QUEUE,
    D_KERNEL,    D_AFS,      D_ACCOUNT,      D_DCE,         D_SECURITY,  D_SEVERE,    D_RESERVATION, D_REFCOUNT,
    D_RESOURCE,  D_VEVEZO,   D_SANDBOX,      D_RESERVED1,   D_RESERVED2,
};

int _wqexcept_Line = 0;
const char* _wqexcept_File = nullptr;
int _wqexcept_Exit = 1;

namespace {

// The program name; set once at start-up, read by every thread.
std::atomic<const char*> g_command{nullptr};

// Prints through the default printer when it takes these categories.
int printThroughDefault(uint64_t flags, int set, int number, bool catalogued, const char* fmt, va_list ap) {
    // Most lines are of categories that are off: those take no lock.
    if (!Printer::mayPrint(flags)) return 0;
    Printer* p = Printer::holdDefPrinter();
    if (!p) return 0;
    int n = 0;
    if (p->isEnabled(flags)) n = catalogued ? p->vprint(flags, set, number, fmt, ap) : p->vprint(flags, fmt, ap);
    p->rel_ref();
    return n;
}

constexpr int kMaxNameLength = 64;  // longer words cannot be category names

}  // namespace

void dprintfx(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printThroughDefault(flags, 0, 0, false, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printThroughDefault(flags, set, number, true, fmt, ap);
    va_end(ap);
}

bool dprintf_flag_is_set(uint64_t flags) {
    if (!Printer::mayPrint(flags)) return false;
    Printer* p = Printer::holdDefPrinter();
    if (!p) return false;
    bool on = p->isEnabled(flags);
    p->rel_ref();
    return on;
}

bool dprintf_flag_is_set(uint32_t low, uint32_t high) {
    return dprintf_flag_is_set((static_cast<uint64_t>(high) << 32) | low);
}

void dprintf_set_command(const char* program) {
    // Other threads may still hold an earlier name, so none is ever freed;
    // every copy stays listed (this is set a few times in a process at most).
    static std::mutex lock;
    static std::vector<char*>* names = new std::vector<char*>;
    if (!program) {
        g_command.store(nullptr);
        return;
    }
    std::lock_guard<std::mutex> g(lock);
    for (char* n : *names) {
        if (std::strcmp(n, program) == 0) {
            g_command.store(n);
            return;
        }
    }
    names->push_back(strdupx(program));
    g_command.store(names->back());
}

const char* dprintf_command() {
    const char* c = g_command.load();
    return c ? c : program_invocation_short_name;
}

void dprintfToBuf(String& buf, uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Printer* p = Printer::holdDefPrinter();
    if (p) {
        buf = p->vformat(flags, fmt, ap);
        p->rel_ref();
    } else {
        Printer plain;
        buf = plain.vformat(flags, fmt, ap);
    }
    va_end(ap);
}

void dprintfToBuf(String& buf, uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Printer* p = Printer::holdDefPrinter();
    if (p) {
        buf = p->vformat(flags, set, number, fmt, ap);
        p->rel_ref();
    } else {
        Printer plain;
        buf = plain.vformat(flags, set, number, fmt, ap);
    }
    va_end(ap);
}

int dprintf_parse_flags(const char* text, uint64_t* word, String* unknown) {
    uint64_t bits = 0;
    int bad = 0;
    const char* s = text ? text : "";
    while (*s) {
        while (*s == ' ' || *s == '\t' || *s == ',' || *s == '\n' || *s == '\r') ++s;
        if (!*s) break;
        const char* start = s;
        while (*s && *s != ' ' && *s != '\t' && *s != ',' && *s != '\n' && *s != '\r') ++s;
        int len = static_cast<int>(s - start);
        bool found = false;
        if (len <= kMaxNameLength) {
            for (int i = 0; i < kDebugFlagCount; ++i) {
                const char* name = DebugFlagNames[i];
                if (static_cast<int>(std::strlen(name)) == len && strncasecmp(name, start, len) == 0) {
                    bits |= DebugFlagValues[i];
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            ++bad;
            if (unknown) {
                if (!unknown->empty()) *unknown += ' ';
                // A reported name is cut to a sane length; the count stays right.
                unknown->append(start, len <= kMaxNameLength ? len : kMaxNameLength);
                if (len > kMaxNameLength) *unknown += "...";
            }
        }
    }
    if (word) *word = bits;
    return bad;
}

String dprintf_flags_text(uint64_t word) {
    String out;
    uint64_t done = 0;
    for (int i = 0; i < kDebugFlagCount; ++i) {
        uint64_t v = DebugFlagValues[i];
        if ((word & v) && !(done & v)) {
            if (!out.empty()) out += ' ';
            out += DebugFlagNames[i];
            done |= v;
        }
    }
    return out;
}

void wqexcept(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    String msg = String::vformat(fmt, ap);
    va_end(ap);
    while (msg.endsWith("\n")) msg = msg.substr(0, msg.length() - 1);
    const char* file = _wqexcept_File ? _wqexcept_File : "unknown file";
    int code = _wqexcept_Exit;

    Printer* p = Printer::holdDefPrinter();
    bool printed = false;
    if (p) {
        printed = p->isEnabled(D_ALWAYS) && p->print(D_ALWAYS, "%s: EXCEPT: %s (file %s, line %d)\n", dprintf_command(),
                                                     msg.c_str(), file, _wqexcept_Line) > 0;
        p->flushPrint();
        p->rel_ref();
    }
    if (!printed) {
        // The default printer is silent or gone: a fatal error must still be
        // seen somewhere.
        std::fprintf(stderr, "%s: EXCEPT: %s (file %s, line %d)\n", dprintf_command(), msg.c_str(), file,
                     _wqexcept_Line);
    }
    // Other threads may be running: leave without running static destructors
    // under them, but with every stdio buffer written.
    std::fflush(nullptr);
    _exit(code);
}
