// The message catalogue: opening "waveq.cat", its lookups, the texts
// compiled in from messages.def, and the check that a catalogue text takes
// the arguments its call site passes.
#include "log/Catalog.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef WQ_CATALOG_DIR
#define WQ_CATALOG_DIR "/usr/local/share/waveq"
#endif

namespace {

struct Entry {
    int set;
    int number;
    const char* text;
};

constexpr Entry kEntries[] = {
#define WQ_MSG(set, number, text) {set, number, text},
#include "messages.def"
#undef WQ_MSG
};
constexpr int kEntryCount = static_cast<int>(sizeof kEntries / sizeof kEntries[0]);

constexpr bool before(const Entry& a, const Entry& b) {
    return a.set < b.set || (a.set == b.set && a.number < b.number);
}

constexpr bool sortedAndUnique() {
    for (int i = 1; i < kEntryCount; ++i)
        if (!before(kEntries[i - 1], kEntries[i])) return false;
    return true;
}
static_assert(sortedAndUnique(), "messages.def must list each (set, number) once, in ascending order");

// What catgets gives back when the catalogue has no entry; compared by
// address, never printed.
const char kMissing[] = "";

// ---- printf formats

enum ArgType { kNone = 0, kInt, kLong, kDouble, kLongDouble, kString, kWideString, kPointer };

struct FormatArgs {
    std::vector<int> types;  // by argument index (1-based); kNone when unused
    bool numbered = false;
    bool unnumbered = false;
    bool writes = false;  // %n
    bool bad = false;

    void use(int index, int type) {
        if (index < 1 || index > kMaxArgs) {
            bad = true;
            return;
        }
        if (static_cast<int>(types.size()) <= index) types.resize(index + 1, kNone);
        if (types[index] != kNone && types[index] != type) bad = true;
        types[index] = type;
    }
    static constexpr int kMaxArgs = 64;
};

// Reads "digits$" at p; returns the number and moves p past the '$', or 0
// (p unchanged) when there is none.
int numberedIndex(const char*& p) {
    const char* q = p;
    int v = 0;
    while (*q >= '0' && *q <= '9') {
        if (v < 100000) v = v * 10 + (*q - '0');
        ++q;
    }
    if (q == p || *q != '$' || v == 0) return 0;
    p = q + 1;
    return v;
}

FormatArgs parseFormat(const char* f) {
    FormatArgs a;
    int next = 1;  // next unnumbered argument
    auto take = [&](int numberedAt, int type) {
        if (numberedAt) {
            a.numbered = true;
            a.use(numberedAt, type);
        } else {
            a.unnumbered = true;
            a.use(next++, type);
        }
    };
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int index = numberedIndex(p);
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // width
        if (*p == '*') {
            ++p;
            take(numberedIndex(p), kInt);
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        // precision
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                take(numberedIndex(p), kInt);
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        // length
        int longs = 0;
        bool longDouble = false;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            longs = 1;
            if (*p == 'l') {
                ++p;
                longs = 2;
            }
        } else if (*p == 'L' || *p == 'q') {
            ++p;
            longs = 2;
            longDouble = true;
        } else if (*p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
            ++p;
            longs = 2;
        }
        int type;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                type = longs ? kLong : kInt;
                break;
            case 'c':
                type = kInt;
                break;  // int, or wint_t with l
            case 'C':
                type = kInt;
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                type = longDouble ? kLongDouble : kDouble;
                break;
            case 's':
                type = longs ? kWideString : kString;
                break;
            case 'S':
                type = kWideString;
                break;
            case 'p':
                type = kPointer;
                break;
            case 'n':
                type = kPointer;
                a.writes = true;
                break;
            case 'm':
                type = kNone;
                break;  // the text of errno, no argument
            default:
                a.bad = true;
                return a;
        }
        if (type != kNone) take(index, type);
    }
    return a;
}

}  // namespace

bool wq_format_compatible(const char* text, const char* reference) {
    if (!text || !reference) return false;
    FormatArgs t = parseFormat(text);
    FormatArgs r = parseFormat(reference);
    if (t.bad || r.bad || t.writes || (t.numbered && t.unnumbered)) return false;
    for (size_t i = 1; i < t.types.size(); ++i) {
        // A gap leaves the type of an argument unknown to printf.
        if (t.types[i] == kNone) return false;
        if (i >= r.types.size() || r.types[i] != t.types[i]) return false;
    }
    return true;
}

// ---- the catalogue

Catalog* Catalog::openFile(const char* path) {
    if (!path || !*path) return nullptr;
    // catopen searches NLSPATH for a name without '/'; a file is meant here.
    String file = std::strchr(path, '/') ? String(path) : String("./") + path;
    nl_catd c = catopen(file.c_str(), 0);
    if (c == reinterpret_cast<nl_catd>(-1)) return nullptr;
    return new Catalog(c, file.c_str());
}

Catalog* Catalog::open(const char* name, int flag) {
    // The override is not trusted in a set-user-id process.
    if (const char* env = secure_getenv(kEnvVar); env && *env) {
        if (Catalog* c = openFile(env)) return c;
    }
    if (!name || !*name) return nullptr;
    if (!std::strchr(name, '/')) {
        nl_catd c = catopen(name, flag);
        if (c != reinterpret_cast<nl_catd>(-1)) return new Catalog(c, name);
        return openFile((String(WQ_CATALOG_DIR) + "/" + name).c_str());
    }
    return openFile(name);
}

Catalog::~Catalog() {
    catclose(catd_);
}

const char* Catalog::lookup(int set, int number) const {
    const char* t = catgets(catd_, set, number, kMissing);
    return t == kMissing ? nullptr : t;
}

const char* Catalog::builtin(int set, int number) {
    int lo = 0;
    int hi = kEntryCount;
    Entry key{set, number, nullptr};
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (before(kEntries[mid], key))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < kEntryCount && kEntries[lo].set == set && kEntries[lo].number == number) return kEntries[lo].text;
    return nullptr;
}

int Catalog::builtinCount() {
    return kEntryCount;
}

bool Catalog::builtinEntry(int i, int* set, int* number, const char** text) {
    if (i < 0 || i >= kEntryCount) return false;
    if (set) *set = kEntries[i].set;
    if (number) *number = kEntries[i].number;
    if (text) *text = kEntries[i].text;
    return true;
}

const char* Catalog::choose(const Catalog* cat, int set, int number, const char* fmt) {
    const char* reference = fmt ? fmt : builtin(set, number);
    const char* text = cat ? cat->lookup(set, number) : nullptr;
    // A catalogue text is used only when it takes the arguments the call
    // site passes; otherwise printing it could read them as the wrong types.
    if (text && wq_format_compatible(text, reference ? reference : "")) return text;
    return reference;
}
