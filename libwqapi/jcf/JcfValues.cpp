// Value syntaxes of the job command file.
#include "internal/JcfValues.h"

#include <climits>
#include <cstring>
#include <unordered_map>

#include "jcf/JobCommandFile.h"
#include "records/Adapter.h"

namespace jcf {

namespace {

// Space and tab are the blanks of these syntaxes. A carriage return or newline is not one, so trim
// leaves it in place and the parser that meets it has to refuse it.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Maps the ASCII letters alone and ignores the locale, so keyword matching gives the same answer
// whatever locale the process runs in. Other bytes pass through unchanged.
char toLowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The time and size parsers ask this before looking for digits and answer -1 when it holds, which
// is how "no limit" reaches parseLimit.
bool isUnlimited(std::string_view s) {
    return iequals(s, "unlimited") || iequals(s, "rlim_infinity");
}

// Splits at `sep`, keeping empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // The result has one part more than there are separators, so it has at least one element even
    // for empty text: "a,,b" gives "a", "" and "b", and "" gives one empty part. Callers index the
    // first part without a check because of this. The parts are views into `s` and last only as
    // long as its text.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Digits only, no sign; false on overflow past `hi`.
bool digits(std::string_view s, long long hi, long long& out) {
    // Empty text is refused here, so callers that split first, as in "1::30", need no separate
    // test for an empty field. `out` is written on success alone, and a caller's default survives
    // a failure.
    if (s.empty()) return false;
    long long v = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        int d = c - '0';
        // Tests before multiplying, so v * 10 + d can neither pass `hi` nor overflow. With hi =
        // 99, v = 9 and d = 9 the bound is (99 - 9) / 10 = 9 and 99 is accepted; a third digit
        // then finds 99 above the bound and is refused.
        if (v > (hi - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool isIdentifier(std::string_view s) {
    // The first character may not be a digit, which the loop below would let through.
    if (s.empty() || !(isAlpha(s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isAlpha(c) || isDigit(c) || c == '_')) return false;
    return true;
}

}  // namespace

// Returns a narrower view of the same text without copying, so the result must not outlive what
// `s` points at.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // Equal lengths are settled first, which keeps b[i] in range in the loop and stops a prefix
    // such as "inst" from matching a longer word.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerChar(a[i]) != toLowerChar(b[i])) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLowerChar(c);
    return out;
}

// Reads a signed decimal and checks it against lo..hi, both included. Like the other parsers here
// it returns false with a message in `why` on a fault and leaves the result untouched, so a caller
// can set a default beforehand.
bool parseInt(std::string_view s, long long lo, long long hi, long long& out, std::string& why) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The shape is tested apart from the range so that a number with too many digits is reported
    // as out of range and not as "not an integer". A lone sign leaves an empty body and fails
    // here.
    if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) {
        why = "\"" + std::string(s) + "\" is not an integer";
        return false;
    }
    long long v = 0;
    // With the shape already known to be good, digits can fail only by overflow. The magnitude is
    // at most LLONG_MAX, so negating it below cannot overflow.
    bool fits = digits(body, LLONG_MAX, v);
    if (negative) v = -v;
    if (!fits || v < lo || v > hi) {
        why = "\"" + std::string(s) + "\" is not between " + std::to_string(lo) + " and " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

bool parseYesNo(std::string_view s, bool& out, std::string& why) {
    if (iequals(s, "yes")) {
        out = true;
        return true;
    }
    if (iequals(s, "no")) {
        out = false;
        return true;
    }
    why = "\"" + std::string(s) + "\" is neither yes nor no";
    return false;
}

// Answers with the position of the matching word, so the order of `words` is part of the contract
// with the caller: with {"no", "yes"} the text "YES" gives 1. Reordering a list changes the
// meaning of the number.
bool parseChoice(std::string_view s, const std::vector<const char*>& words, int& out, std::string& why) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (iequals(s, words[i])) {
            out = static_cast<int>(i);
            return true;
        }
    }
    why = "\"" + std::string(s) + "\" is not one of";
    for (size_t i = 0; i < words.size(); ++i) why += std::string(i ? ", " : " ") + words[i];
    return false;
}

// Folds the colon-separated fields from left to right, multiplying by 60 at each step, so one loop
// serves ss, mm:ss and hh:mm:ss. "1:30:00" runs 1, 90, 5400 seconds. Unlimited is -1, a value no
// written time can give.
bool parseTimeValue(std::string_view s, long long& seconds, std::string& why) {
    if (isUnlimited(s)) {
        seconds = -1;
        return true;
    }
    std::string_view body = s;
    size_t dot = body.find('.');
    if (dot != std::string_view::npos) {
        // The fraction is checked and then dropped, not rounded: "10.9" is 10 seconds. Since it
        // runs to the end of the text, a colon after the dot makes it fail, which confines
        // fractions to the last field.
        std::string_view frac = body.substr(dot + 1);
        if (frac.empty() || frac.find_first_not_of("0123456789") != std::string_view::npos) {
            why = "\"" + std::string(s) + "\" is not a time of the form [[hh:]mm:]ss";
            return false;
        }
        body = body.substr(0, dot);
    }
    std::vector<std::string_view> parts = split(body, ':');
    if (parts.size() > 3) {
        why = "\"" + std::string(s) + "\" is not a time of the form [[hh:]mm:]ss";
        return false;
    }
    // Seconds and minutes after a larger unit stay below 60, which catches
    // fields written in the wrong place.
    static const long long kMax = LLONG_MAX / 4;
    long long total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        long long v = 0;
        if (!digits(parts[i], kMax, v)) {
            why = "\"" + std::string(s) + "\" is not a time of the form [[hh:]mm:]ss";
            return false;
        }
        // The leading field is exempt, so "90" is 90 seconds and "90:00" is 5400, while "1:90" is
        // refused.
        if (i > 0 && v >= 60) {
            why = "\"" + std::string(s) + "\" has minutes or seconds of 60 or more";
            return false;
        }
        // Rearranged from total * 60 + v > kMax so that the test itself cannot overflow; v is
        // already at most kMax, which keeps the difference from going negative.
        if (total > (kMax - v) / 60) {
            why = "\"" + std::string(s) + "\" is too long a time";
            return false;
        }
        total = total * 60 + v;
    }
    seconds = total;
    return true;
}

// Reads digits, an optional fraction and an optional unit, and returns bytes, or -1 for unlimited.
// `unit` is the multiplier for a number written without a suffix: parseLimit passes 1 for bytes
// and parseResources passes 1 << 20 for megabytes.
bool parseSizeValue(std::string_view s, long long unit, long long& bytes, std::string& why) {
    if (isUnlimited(s)) {
        bytes = -1;
        return true;
    }
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
        size_t f = ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
        frac = s.substr(f, i - f);
        // A dot must be followed by a digit. Clearing the whole part makes "5." fail the test
        // below, while ".5" passes with an empty whole part.
        if (frac.empty()) whole = {};
    }
    // Whatever follows the number is taken as the unit, blanks around it ignored, so "2 gb" equals
    // "2gb" and stray text such as "2x" is reported as an unknown unit.
    std::string_view suffix = trim(s.substr(i));
    if (whole.empty() && frac.empty()) {
        why = "\"" + std::string(s) + "\" is not a size (a number with an optional unit)";
        return false;
    }
    long long mult = unit;
    if (!suffix.empty()) {
        struct Unit {
            const char* name;
            long long value;
        };
        static const Unit kUnits[] = {
            {"b", 1LL},        {"w", 4LL},        {"kb", 1LL << 10}, {"kw", 4LL << 10}, {"mb", 1LL << 20},
            {"mw", 4LL << 20}, {"gb", 1LL << 30}, {"gw", 4LL << 30}, {"tb", 1LL << 40}, {"tw", 4LL << 40},
            {"pb", 1LL << 50}, {"pw", 4LL << 50}, {"eb", 1LL << 60}, {"ew", 0},
        };
        mult = 0;
        bool known = false;
        for (const Unit& u : kUnits) {
            if (iequals(suffix, u.name)) {
                known = true;
                mult = u.value;
            }
        }
        if (!known) {
            why =
                "\"" + std::string(suffix) + "\" is not a unit (b, w, kb, kw, mb, mw, gb, gw, tb, tw, pb, pw, eb, ew)";
            return false;
        }
    }
    long long w = 0, total = 0;
    // An empty whole part leaves w at 0, so ".5kb" consists of its fraction alone. The product is
    // overflow-checked: "7eb" fits in a long long, but "8eb" is 2 to the power 63 and is refused.
    bool fits = mult != 0 && (whole.empty() || digits(whole, LLONG_MAX, w)) && !__builtin_mul_overflow(w, mult, &total);
    if (fits && !frac.empty()) {
        // Six digits of fraction are more than any size is written with.
        std::string_view f = frac.substr(0, 6);
        long long num = 0, den = 1;
        for (char c : f) {
            num = num * 10 + (c - '0');
            den *= 10;
        }
        // num / den < 1, so this part is below mult: split to stay in range.
        long long part = (mult / den) * num + ((mult % den) * num) / den;
        fits = !__builtin_add_overflow(total, part, &total);
    }
    if (!fits) {
        why = "\"" + std::string(s) + "\" is too large a size";
        return false;
    }
    bytes = total;
    return true;
}

// Each half goes through the time or size parser, whose message in `why` is passed on as it is.
// The pair is built in a local, so `out` is not left with a new hard limit beside an old soft one.
bool parseLimit(std::string_view s, bool time, LimitPair& out, std::string& why) {
    std::vector<std::string_view> parts = split(s, ',');
    if (parts.size() > 2) {
        why = "\"" + std::string(s) + "\" is not of the form hard[,soft]";
        return false;
    }
    LimitPair v;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = trim(parts[i]);
        if (p.empty()) {
            why = "\"" + std::string(s) + "\" is not of the form hard[,soft]";
            return false;
        }
        long long x = 0;
        if (time ? !parseTimeValue(p, x, why) : !parseSizeValue(p, 1, x, why)) return false;
        (i == 0 ? v.hard : v.soft) = x;
    }
    // A single value sets both limits: "100" means hard 100 and soft 100.
    if (parts.size() == 1) v.soft = v.hard;
    // -1 stands for unlimited and so cannot be compared as a number. Under an unlimited hard limit
    // every soft value is accepted; under a finite one an unlimited soft limit counts as above it,
    // so "50,unlimited" is refused.
    if (v.hard >= 0 && (v.soft < 0 || v.soft > v.hard)) {
        why = "the soft limit of \"" + std::string(s) + "\" is above its hard limit";
        return false;
    }
    out = v;
    return true;
}

// Sorts up to two blank-separated words into a date or a time by the ':' or '/' they contain, so
// either order works, then lets mktime turn the local time into seconds since the epoch. A missing
// date means the day of `now`; a missing time means midnight.
bool parseStartDate(std::string_view s, time_t now, long long& when, std::string& why) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        size_t b = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > b) words.push_back(s.substr(b, i - b));
    }
    const std::string bad = "\"" + std::string(s) + "\" is not a date MM/DD/YYYY and/or a time HH:MM[:SS]";
    if (words.empty() || words.size() > 2) {
        why = bad;
        return false;
    }
    bool haveDate = false, haveTime = false;
    long long mon = 0, day = 0, year = 0, hour = 0, min = 0, sec = 0;
    for (std::string_view w : words) {
        if (w.find(':') != std::string_view::npos) {
            std::vector<std::string_view> t = split(w, ':');
            // The bound of 99 just keeps the fields small; the true ranges are tested at the end
            // of the condition. haveTime refuses a second time word, which would otherwise
            // overwrite the first.
            if (haveTime || t.size() < 2 || t.size() > 3 || !digits(t[0], 99, hour) || !digits(t[1], 99, min) ||
                (t.size() == 3 && !digits(t[2], 99, sec)) || hour > 23 || min > 59 || sec > 59) {
                why = bad;
                return false;
            }
            haveTime = true;
        } else if (w.find('/') != std::string_view::npos) {
            std::vector<std::string_view> d = split(w, '/');
            if (haveDate || d.size() != 3 || !digits(d[0], 99, mon) || !digits(d[1], 99, day) ||
                !(d[2].size() == 2 || d[2].size() == 4) || !digits(d[2], 9999, year)) {
                why = bad;
                return false;
            }
            // Two-digit years 00 to 68 become 2000 to 2068, and 69 to 99 become 1969 to 1999. The
            // range checks further down still apply, so "69" ends as 1969 and is refused for lying
            // before 1970.
            if (d[2].size() == 2) year += year < 69 ? 2000 : 1900;
            haveDate = true;
        } else {
            why = bad;
            return false;
        }
    }
    struct tm tmv {};
    // Fills in today's local date, which stands when no date was written. The fields that were
    // given are then laid over it.
    localtime_r(&now, &tmv);
    if (haveDate) {
        if (mon < 1 || mon > 12 || day < 1 || day > 31 || year < 1970) {
            why = bad;
            return false;
        }
        // struct tm counts years from 1900 and months from 0, so 12/31/2024 is stored as 124, 11
        // and 31.
        tmv.tm_year = static_cast<int>(year - 1900);
        tmv.tm_mon = static_cast<int>(mon - 1);
        tmv.tm_mday = static_cast<int>(day);
    }
    tmv.tm_hour = static_cast<int>(hour);
    tmv.tm_min = static_cast<int>(min);
    tmv.tm_sec = static_cast<int>(sec);
    // Lets mktime find out whether daylight saving time applies on the requested day. The flag
    // left by localtime_r belongs to `now` and could shift a date in the other half of the year by
    // an hour.
    tmv.tm_isdst = -1;
    // mktime rewrites its argument in normalized form, so the requested day and month are kept for
    // the comparison.
    struct tm asked = tmv;
    time_t t = mktime(&tmv);
    // mktime moves 02/30 to March: such a date does not exist.
    if (t == static_cast<time_t>(-1) || tmv.tm_mday != asked.tm_mday || tmv.tm_mon != asked.tm_mon) {
        why = bad;
        return false;
    }
    // The result has to fit a non-negative 32-bit int. Midnight of 01/01/1970 in a zone east of
    // Greenwich, for instance, is negative and ends here.
    if (static_cast<long long>(t) > INT_MAX || t < 0) {
        why = "\"" + std::string(s) + "\" is outside the times a step can be deferred to";
        return false;
    }
    when = static_cast<long long>(t);
    return true;
}

// Accepts "4" as exactly 4, "2,4" as a range and ",4" as 1 to 4. The comma promises a maximum, so
// "4," is refused and not read as open-ended.
bool parseNode(std::string_view s, int& min, int& max, std::string& why) {
    std::vector<std::string_view> parts = split(s, ',');
    const std::string bad = "\"" + std::string(s) + "\" is not of the form min[,max]";
    if (parts.size() > 2) {
        why = bad;
        return false;
    }
    // The preset of 1 is the minimum that ",4" ends up with, since an empty first part skips its
    // digits call.
    long long lo = 1, hi = 0;
    std::string_view a = trim(parts[0]);
    std::string_view b = parts.size() == 2 ? trim(parts[1]) : std::string_view();
    if (a.empty() && b.empty()) {
        why = bad;
        return false;
    }
    if (!a.empty() && !digits(a, INT_MAX, lo)) {
        why = bad;
        return false;
    }
    if (!b.empty() && !digits(b, INT_MAX, hi)) {
        why = bad;
        return false;
    }
    if (b.empty()) {
        if (parts.size() == 2) {
            why = bad;
            return false;
        }
        hi = lo;
    }
    if (lo < 1 || hi < 1) {
        why = "the number of nodes must be at least 1";
        return false;
    }
    if (lo > hi) {
        why = "the minimum number of nodes " + std::to_string(lo) + " is above the maximum " + std::to_string(hi);
        return false;
    }
    min = static_cast<int>(lo);
    max = static_cast<int>(hi);
    return true;
}

// Works in two passes: the first checks the parentheses and counts identifiers, the second reads
// them. The count must be known beforehand because the identifiers have to be exactly 0 to count -
// 1, in whatever order and grouping. Each inner vector of `groups` holds one parenthesis, in
// written order.
bool parseTaskGeometry(std::string_view s, std::vector<std::vector<int>>& groups, std::string& why) {
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && isBlank(s[i])) ++i;
    };
    skip();
    if (i == s.size()) {
        why = "task identifiers have to be given";
        return false;
    }
    if (s[i] != '{') {
        why = "the geometry must start with a \"{\"";
        return false;
    }
    // Takes the first "}", so a second one counts as trailing text and is refused by the loop
    // below.
    size_t close = s.find('}', i);
    if (close == std::string_view::npos) {
        why = "the geometry must end with a \"}\"";
        return false;
    }
    for (size_t k = close + 1; k < s.size(); ++k) {
        if (!isBlank(s[k])) {
            why = "there are characters after the \"}\"";
            return false;
        }
    }
    std::string_view inner = s.substr(i + 1, close - i - 1);
    // Shape first: parentheses not nested and closed, no identifier outside.
    bool open = false;
    size_t count = 0, ngroups = 0;
    for (char c : inner) {
        if (c == '(') {
            if (open) {
                why = "parentheses cannot be nested";
                return false;
            }
            open = true;
            ++ngroups;
        } else if (c == ')' || c == ',') {
            if (!open) {
                why = "expected \"(\", but found another character";
                return false;
            }
            // Each identifier ends in a comma or a closing parenthesis, so counting those counts
            // identifiers: "(0,1) (2,3)" gives 4. An empty place such as in "(0,)" is counted too
            // and is refused in the second pass.
            ++count;
            if (c == ')') open = false;
        } else if (!open && !isBlank(c)) {
            why = "expected \"(\", but found another character";
            return false;
        }
    }
    if (open) {
        why = "a \"(\" has no matching \")\"";
        return false;
    }
    if (ngroups == 0 || count == 0) {
        why = "task identifiers have to be given within parentheses";
        return false;
    }
    std::vector<std::vector<int>> out;
    // One flag per expected identifier. The size comes from separators actually present in the
    // text, so a huge identifier cannot make this allocation large.
    std::vector<bool> seen(count, false);
    size_t j = 0;
    while (j < inner.size()) {
        while (j < inner.size() && isBlank(inner[j])) ++j;
        if (j == inner.size()) break;
        ++j;  // the '(' (the shape pass saw to it)
        std::vector<int> ids;
        for (;;) {
            while (j < inner.size() && isBlank(inner[j])) ++j;
            size_t b = j;
            while (j < inner.size() && inner[j] != ',' && inner[j] != ')' && !isBlank(inner[j])) ++j;
            std::string_view id = inner.substr(b, j - b);
            while (j < inner.size() && isBlank(inner[j])) ++j;
            if (id.empty()) {
                why = "a task identifier within the parentheses is empty";
                return false;
            }
            long long v = 0;
            if (!digits(id, INT_MAX, v)) {
                // digits fails for a wrong character as well as for overflow. An overflowing
                // number is still a valid integer, so it is raised to LLONG_MAX and falls into the
                // range message below.
                if (id.find_first_not_of("0123456789") != std::string_view::npos) {
                    why = "a task identifier has to be an unsigned integer";
                    return false;
                }
                v = LLONG_MAX;
            }
            // This bound keeps the index into `seen` in range. Together with the duplicate test it
            // proves completeness: `count` different identifiers, all below `count`, leave no gap.
            if (v >= static_cast<long long>(count)) {
                why = "the task identifiers are not exactly 0 to " + std::to_string(count - 1);
                return false;
            }
            if (seen[static_cast<size_t>(v)]) {
                why = "task identifier " + std::to_string(v) + " is given twice";
                return false;
            }
            seen[static_cast<size_t>(v)] = true;
            ids.push_back(static_cast<int>(v));
            if (j >= inner.size() || (inner[j] != ',' && inner[j] != ')')) {
                why = "a task identifier is followed by a blank and another identifier";
                return false;
            }
            // Steps over the separator in both cases; a comma goes on to the next identifier, a
            // parenthesis ends the group.
            if (inner[j++] == ')') break;
        }
        out.push_back(std::move(ids));
    }
    groups = std::move(out);
    return true;
}

// The first word is the adapter name or network type, stored in lower case; the words after it are
// recognized by their text, so their order is free. Settings that are absent keep the defaults of
// NetworkSpec.
bool parseNetwork(std::string_view s, NetworkSpec& out, std::string& why) {
    std::vector<std::string_view> words = split(s, ',');
    NetworkSpec n;
    std::string_view type = trim(words[0]);
    if (type.empty() || !isPlainName(type)) {
        why = "\"" + std::string(s) + "\" does not begin with an adapter name or network type";
        return false;
    }
    n.type = lower(type);
    bool sawUsage = false, sawMode = false, sawLevel = false, sawInstances = false;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string_view w = trim(words[i]);
        if (w.empty()) continue;  // the writer keeps the places of absent words
        // Each kind of setting has its own flag, so "ip,us" is refused as a repeat just like
        // "ip,ip". The value is stored before the test, which does no harm because `n` is a local
        // that is dropped on failure.
        bool dup = false;
        if (iequals(w, "shared") || iequals(w, "not_shared")) {
            dup = sawUsage;
            sawUsage = true;
            n.sharing = iequals(w, "shared") ? AdapterReq::SHARED : AdapterReq::NOT_SHARED;
        } else if (iequals(w, "ip") || iequals(w, "us")) {
            dup = sawMode;
            sawMode = true;
            n.subsystem = iequals(w, "ip") ? AdapterReq::IP : AdapterReq::US;
        } else if (iequals(w, "low") || iequals(w, "average") || iequals(w, "high")) {
            dup = sawLevel;
            sawLevel = true;
            n.level = iequals(w, "low")       ? AdapterReq::LOW
                      : iequals(w, "average") ? AdapterReq::AVERAGE
                                              : AdapterReq::HIGH;
        } else if (w.size() >= 9 && iequals(w.substr(0, 9), "instances")) {
            dup = sawInstances;
            sawInstances = true;
            // Trimming on both sides of the '=' allows "instances = 2". A word that merely starts
            // with "instances" has no '=' at this point and is refused.
            std::string_view rest = trim(w.substr(9));
            if (rest.empty() || rest[0] != '=') {
                why = "\"" + std::string(w) + "\" is not of the form instances=N or instances=max";
                return false;
            }
            rest = trim(rest.substr(1));
            long long v = 0;
            if (iequals(rest, "max")) {
                n.instances = kJcfInstancesMax;
            } else if (digits(rest, INT_MAX, v) && v >= 1) {
                n.instances = static_cast<int>(v);
            } else {
                why = "instances \"" + std::string(rest) + "\" is neither max nor a number of at least 1";
                return false;
            }
        } else {
            why = "\"" + std::string(w) + "\" is not an adapter usage, mode, communication level or instances";
            return false;
        }
        if (dup) {
            why = "\"" + std::string(w) + "\" repeats a setting given before";
            return false;
        }
    }
    // Checked after the loop because the level may be written before the mode: "high,us" is as
    // good as "us,high".
    if (sawLevel && n.subsystem != AdapterReq::US) {
        why = "a communication level needs the mode US";
        return false;
    }
    out = std::move(n);
    return true;
}

// Reads Name(value) items, with blanks allowed before and inside the parentheses and required
// between items. Names keep their written case but are compared without regard to it, so "Foo(1)
// foo(2)" counts as a duplicate.
bool parseResources(std::string_view s, std::vector<ResourceSpec>& out, std::string& why) {
    std::vector<ResourceSpec> list;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i == s.size()) break;
        if (!isAlpha(s[i])) {
            why = "syntax error in the resources at \"" + std::string(s.substr(i)) + "\"";
            return false;
        }
        size_t b = i;
        while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '_')) ++i;
        std::string name(s.substr(b, i - b));
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i == s.size() || s[i] != '(') {
            why = "the resource " + name + " has no value in parentheses";
            return false;
        }
        size_t close = s.find(')', i);
        if (close == std::string_view::npos) {
            why = "the value of the resource " + name + " is not followed by \")\"";
            return false;
        }
        std::string_view value = trim(s.substr(i + 1, close - i - 1));
        i = close + 1;
        // These two names take a size with a unit, and a bare number means megabytes:
        // ConsumableMemory(512) becomes 536870912 bytes. Other resources take a plain count, for
        // which 0 is allowed.
        bool memory = iequals(name, "ConsumableMemory") || iequals(name, "ConsumableVirtualMemory");
        long long amount = 0;
        std::string sub;
        if (memory) {
            // "unlimited" parses well but gives -1, hence the extra test. `sub` is then still
            // empty, and the message falls back to quoting the value.
            if (!parseSizeValue(value, 1LL << 20, amount, sub) || amount < 0) {
                why = "the resource " + name +
                      " does not have a valid value: " + (sub.empty() ? "\"" + std::string(value) + "\"" : sub);
                return false;
            }
            if (amount == 0) {
                why = "the resource " + name + " must have a value greater than zero";
                return false;
            }
        } else if (!digits(value, LLONG_MAX, amount)) {
            why = "the resource " + name + " does not have a valid value: \"" + std::string(value) + "\"";
            return false;
        }
        for (const ResourceSpec& r : list) {
            if (iequals(r.name, name)) {
                why = "the resource " + name + " is given twice";
                return false;
            }
        }
        list.push_back({name, static_cast<unsigned long long>(amount)});
        if (i < s.size() && !isBlank(s[i])) {
            why = "syntax error in the resources at \"" + std::string(s.substr(i)) + "\"";
            return false;
        }
    }
    if (list.empty()) {
        why = "no resource is given";
        return false;
    }
    out = std::move(list);
    return true;
}

// Collects all items first and applies them afterwards, so their order matters only between two
// settings of one name. Copied variables go in first and NAME=value entries on top, which means
// !NAME holds back a copy but not an explicit setting. A null `environ` copies nothing.
bool parseEnvironment(std::string_view s, const char* const* environ, std::vector<std::string>& out, std::string& why) {
    static const size_t kMaxEntries = 4096;
    bool copyAll = false;
    std::vector<std::string> copyNames, excluded;
    std::vector<std::pair<std::string, std::string>> set;
    for (std::string_view item : split(s, ';')) {
        item = trim(item);
        if (item.empty()) continue;
        if (iequals(item, "COPY_ALL")) {
            copyAll = true;
        } else if (item[0] == '$' || item[0] == '!') {
            std::string_view name = item.substr(1);
            if (!isIdentifier(name)) {
                why = "\"" + std::string(item) + "\" does not name a variable";
                return false;
            }
            (item[0] == '$' ? copyNames : excluded).emplace_back(name);
        } else {
            // Splits at the first '=', so the value may contain more of them. It cannot contain a
            // ';', which has already ended the item.
            size_t eq = item.find('=');
            std::string_view name = eq == std::string_view::npos ? item : trim(item.substr(0, eq));
            if (eq == std::string_view::npos || !isIdentifier(name)) {
                why = "\"" + std::string(item) + "\" is not COPY_ALL, $NAME, !NAME or NAME=value";
                return false;
            }
            std::string value(trim(item.substr(eq + 1)));
            bool replaced = false;
            // A later setting replaces an earlier one in its old place: "A=1; B=2; A=3" leaves A=3
            // followed by B=2.
            for (auto& kv : set) {
                if (kv.first == name) {
                    kv.second = value;
                    replaced = true;
                }
            }
            if (!replaced) set.emplace_back(std::string(name), value);
        }
        if (copyNames.size() + excluded.size() + set.size() > kMaxEntries) {
            why = "the environment has more than " + std::to_string(kMaxEntries) + " items";
            return false;
        }
    }
    std::vector<std::string> result;
    // Maps each variable name to its index in `result`, so a name gets one entry and a setting can
    // overwrite the copied one in place. Names are compared with regard to case, unlike the word
    // COPY_ALL.
    std::unordered_map<std::string, size_t> where;
    auto listed = [](const std::vector<std::string>& names, std::string_view n) {
        for (const std::string& x : names)
            if (x == n) return true;
        return false;
    };
    for (const char* const* e = environ; e && *e && result.size() < kMaxEntries; ++e) {
        const char* eq = strchr(*e, '=');
        if (!eq || eq == *e) continue;
        std::string name(*e, static_cast<size_t>(eq - *e));
        // If the environment lists a name twice, the first entry is kept. Exclusion is tested
        // before the copy rules, so it wins over both COPY_ALL and $NAME.
        if (listed(excluded, name) || where.count(name)) continue;
        if (!copyAll && !listed(copyNames, name)) continue;
        where[name] = result.size();
        result.emplace_back(*e);
    }
    for (const auto& kv : set) {
        std::string entry = kv.first + "=" + kv.second;
        auto it = where.find(kv.first);
        if (it != where.end()) {
            result[it->second] = entry;
        } else {
            where[kv.first] = result.size();
            result.push_back(entry);
        }
    }
    out = std::move(result);
    return true;
}

// A step name serves as an operand in dependency expressions, where words such as CC_NOTRUN
// already have a meaning. The fixed words are refused in every mix of case, so "true" is no step
// name, but "true1" is.
bool isStepName(std::string_view s) {
    if (s.size() > 255 || !isIdentifier(s)) return false;
    static const char* const kFixed[] = {"T", "F", "TRUE", "FALSE", "CC_REMOVED", "CC_NOTRUN"};
    for (const char* f : kFixed)
        if (iequals(s, f)) return false;
    return true;
}

// Accepts 1 to 1024 printable ASCII characters other than blanks and , ; ( ) =, several of which
// separate the parts of the value syntaxes above. parseNetwork relies on this for its first word.
bool isPlainName(std::string_view s) {
    if (s.empty() || s.size() > 1024) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f || c == ',' || c == ';' || c == '(' || c == ')' || c == '=') return false;
    }
    return true;
}

}  // namespace jcf
