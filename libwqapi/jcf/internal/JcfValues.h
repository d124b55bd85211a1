// Readers of the job command file's value syntaxes. Each takes the value as
// written (already trimmed), returns false with a short reason in `why`
// when it does not fit, and writes its result only on success.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace jcf {

// Blanks around a value.
std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

// A decimal integer with an optional '+' (and '-' when lo < 0) in [lo, hi].
bool parseInt(std::string_view s, long long lo, long long hi, long long& out, std::string& why);
// yes / no, case ignored.
bool parseYesNo(std::string_view s, bool& out, std::string& why);
// The index of `s` among `words` (case ignored), or false.
bool parseChoice(std::string_view s, const std::vector<const char*>& words, int& out, std::string& why);

// One time value: [[hh:]mm:]ss with an optional fraction of a second
// (dropped); "unlimited" and "rlim_infinity" give -1.
bool parseTimeValue(std::string_view s, long long& seconds, std::string& why);
// One size: a number (an optional fraction) and an optional unit; without a
// unit `unit` bytes each. "unlimited" and "rlim_infinity" give -1.
bool parseSizeValue(std::string_view s, long long unit, long long& bytes, std::string& why);

struct LimitPair {
    long long hard = -1;
    long long soft = -1;
};
// "hard[,soft]"; without a soft limit the soft limit is the hard one.
bool parseLimit(std::string_view s, bool time, LimitPair& out, std::string& why);

// "MM/DD/YY[YY]", "HH:MM[:SS]" or both (either order), local time; a date
// alone is that day's midnight, a time alone is today's.
bool parseStartDate(std::string_view s, time_t now, long long& when, std::string& why);

// "min[,max]", ",max"; a single number is both.
bool parseNode(std::string_view s, int& min, int& max, std::string& why);

// "{(0,1) (2)}": the task identifiers of the groups, exactly 0 .. N-1.
bool parseTaskGeometry(std::string_view s, std::vector<std::vector<int>>& groups, std::string& why);

struct NetworkSpec {
    std::string type;   // adapter name or network type, lower case
    int sharing = 0;    // AdapterReq::SHARED or NOT_SHARED
    int subsystem = 0;  // AdapterReq::IP or US
    int level = 1;      // AdapterReq::LOW, AVERAGE, HIGH
    int instances = 1;  // kJcfInstancesMax for "max"
};
bool parseNetwork(std::string_view s, NetworkSpec& out, std::string& why);

struct ResourceSpec {
    std::string name;
    unsigned long long amount = 0;  // memories in bytes
};
// "Name(value) Name(value) ..."; ConsumableMemory and
// ConsumableVirtualMemory take a unit (default mb).
bool parseResources(std::string_view s, std::vector<ResourceSpec>& out, std::string& why);

// The environment items "COPY_ALL", "$NAME", "!NAME" and "NAME=value"
// separated by ';'. `environ` is the submitter's environment (null-ended).
// The result holds "NAME=value" texts: the copied ones in the order of
// `environ`, then the set ones in file order; a name set twice keeps its
// first place and its last value.
bool parseEnvironment(std::string_view s, const char* const* environ, std::vector<std::string>& out, std::string& why);

// A name of a step: a letter or '_', then letters, digits and '_'; at most
// 255 characters; not one of the expression language's fixed words.
bool isStepName(std::string_view s);
// A name of a class, group, rset or adapter: printable, no blank, no ','.
bool isPlainName(std::string_view s);

}  // namespace jcf
