// The class query's objects (api/WqClassInfo.h): what the central manager
// counted, and the rest from the class's stanza of the configuration.
#include "api/WqClassInfo.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/WqConfigRecords.h"
#include "model/Element.h"

namespace {

// Drops blanks, tabs and double quotes from both ends, so a limit can be quoted as a whole or in
// its parts. Text made of nothing else becomes empty.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\"");
    size_t e = s.find_last_not_of(" \t\"");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One value of a limit as the stanza writes it: a time [[hh:]mm:]ss or a
// size with an optional unit (b, kb, mb, gb, tb; bytes without one);
// "unlimited" and "rlim_infinity" are -1, as is anything unreadable.
long long value_of(const std::string& w, bool time) {
    if (w.empty() || strcasecmp(w.c_str(), "unlimited") == 0 || strcasecmp(w.c_str(), "rlim_infinity") == 0) return -1;
    if (time) {
        long long total = 0;
        size_t at = 0;
        // Each part shifts the total by a factor of 60: "1:30:00" gives 1, then 90, then 5400. The
        // test is <= so that a trailing colon still yields an empty part, which makes the value -1
        // instead of being ignored.
        while (at <= w.size()) {
            size_t colon = w.find(':', at);
            const std::string part = w.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0]))) return -1;
            total = total * 60 + std::atoll(part.c_str());
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
        return total;
    }
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    // strtod leaves end at the start when it finds no number. Negative sizes are turned into -1 as
    // well, the one value that stands for no limit.
    if (end == w.c_str() || v < 0) return -1;
    const std::string unit = trimmed(end);
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb"};
    double scale = 1;
    if (!unit.empty()) {
        bool known = false;
        // The step expression runs once more after the match, so scale ends one factor of 1024 too
        // high and the division below takes it back. For "kb" it goes 1, 1024, 1048576 and returns
        // to 1024, making "2kb" 2048.
        for (int i = 0; i < 5 && !known; ++i, scale *= 1024) known = strcasecmp(unit.c_str(), kUnits[i]) == 0;
        if (!known) return -1;
        scale /= 1024;
    }
    // The product is formed as a double, so fractions work: "1.5kb" is 1536. What remains below
    // one byte is cut off.
    return static_cast<long long>(v * scale);
}

// The hard (or soft) value of a "hard[,soft]" limit text; without a soft
// limit the soft one is the hard one; -1 when none is set.
long long limit_of(const String& text, bool time, bool soft) {
    const std::string t = trimmed(text.c_str());
    if (t.empty()) return -1;
    const size_t comma = t.find(',');
    // Without a comma substr takes the whole text, so "10" gives 10 for both hard and soft, while
    // "10,5" gives 10 and 5. With "10," the soft part is empty and reads as -1, not as the hard
    // value.
    if (!soft || comma == std::string::npos) return value_of(trimmed(t.substr(0, comma)), time);
    return value_of(trimmed(t.substr(comma + 1)), time);
}

}  // namespace

// Opens the parser that fetch uses to other callers, so both read a limit text alike.
long long wq_class_limit_value(const String& text, bool time, bool soft) {
    return limit_of(text, time, soft);
}

Element* WqClassInfo::fetch(WQ_Specification spec) {
    const int n = static_cast<int>(spec);
    // These values lie in the object itself and are answered before the stanza is looked up, so
    // they can be read even when the configuration has no such class.
    switch (n) {
        case 3700:
            return Element::allocate_string(name);
        case 3735:
            return Element::allocate_int(free_slots);
        case 3736:
            return Element::allocate_int(maximum_slots);
        case 3737:
            return Element::allocate_int(constraints);
        default:
            break;
    }
    RecordRef<WqClassStanza> c = WqConfigRecords::find_class(name.c_str());
    // From here on a null result means that the class has no stanza; an unknown specification
    // gives null too.
    if (!c) return nullptr;
    switch (n) {
        case 3701:
            return Element::allocate_int(c->priority());
        case 3702:
            return Element::allocate_array(c->exclude_users());
        case 3703:
            return Element::allocate_array(c->include_users());
        case 3704:
            return Element::allocate_array(c->exclude_groups());
        case 3705:
            return Element::allocate_array(c->include_groups());
        case 3706:
            return Element::allocate_array(c->admins());
        case 3710:
            return Element::allocate_int(c->max_processors());
        case 3711:
            return Element::allocate_int(c->maxjobs());
        case 3714:
            return Element::allocate_string(c->comment());
        case 3734:
            return Element::allocate_int(c->nice());
        case 3740:
        case 3741: {
            RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
            if (!cluster) return nullptr;
            std::optional<String> t =
                n == 3740 ? cluster->preempt_class_text(name.c_str()) : cluster->start_class_text(name.c_str());
            // A text that is not set comes back as an empty string element, so null is left for a
            // missing cluster record.
            return Element::allocate_string(t ? *t : String());
        }
        case 3739:
            return Element::allocate_int(c->max_total_tasks());
        case 3716:
        case 3717:
            // In this and the following pairs the even number asks for the hard limit and the odd
            // one for the soft. The second argument says whether the text is a time or a size; the
            // wrong choice would misread it, as "1:30" is 90 as a time but has no valid unit as a
            // size.
            return Element::allocate_int64(limit_of(c->ckpt_time_limit(), true, n == 3717));
        case 3718:
        case 3719:
            return Element::allocate_int64(limit_of(c->wall_clock_limit(), true, n == 3719));
        case 3720:
        case 3721:
            return Element::allocate_int64(limit_of(c->job_cpu_limit(), true, n == 3721));
        case 3722:
        case 3723:
            return Element::allocate_int64(limit_of(c->cpu_limit(), true, n == 3723));
        case 3724:
        case 3725:
            return Element::allocate_int64(limit_of(c->data_limit(), false, n == 3725));
        case 3726:
        case 3727:
            return Element::allocate_int64(limit_of(c->core_limit(), false, n == 3727));
        case 3728:
        case 3729:
            return Element::allocate_int64(limit_of(c->file_limit(), false, n == 3729));
        case 3730:
        case 3731:
            return Element::allocate_int64(limit_of(c->stack_limit(), false, n == 3731));
        case 3732:
        case 3733:
            return Element::allocate_int64(limit_of(c->rss_limit(), false, n == 3733));
        default:
            return nullptr;
    }
}
