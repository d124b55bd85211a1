// wqclass: the job classes of the cluster as the central manager knows
// them, one line per class with its CPU limits and slot counts, and notes
// on the classes whose slots the machines' MAX_STARTERS or the class's
// MAXJOBS limit.
//
//   wqclass [-?] [-H] [-v] [-l] [-c classlist | classlist]
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CmdFrame.h"
#include "CmdHelpers.h"
#include "api/WqClassInfo.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "log/Debug.h"
#include "model/Element.h"

namespace {

void usage() {
    dprintfx(kCmdMsg, 7, 1,
             "%1$s: Usage: wqclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n", MyName);
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 7, 2,
             "Options:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level,\n"
             "        service level date, and operating system used to build the command.\n"
             "    -l  Lists every attribute of each class.\n"
             "    -X  Names other clusters; this installation reaches only its own.\n"
             "    classlist  The classes to report on (all when none is given).\n");
}

long long number(Context* o, int spec) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return -1;
    long long v = -1;
    if (!e->to_int64(v)) v = -1;
    e->deallocate();
    return v;
}

std::string text(Context* o, int spec) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return std::string();
    String s;
    e->to_string(s);
    e->deallocate();
    return s.c_str();
}

// "d+hh:mm:ss" (the days only when there are any).
std::string cpu_limit(long long seconds) {
    if (seconds < 0) return "undefined";
    if (seconds > 2147483646LL) return "unlimited";
    char b[64];
    const long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    if (d > 0)
        std::snprintf(b, sizeof b, "%lld+%02lld:%02lld:%02lld", d, h, m, s);
    else
        std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", h, m, s);
    return b;
}

std::string slots(long long v) {
    if (v < 0) return "0";
    if (v > 9999) return "9999+";
    return std::to_string(v);
}

std::string remove_quotes(std::string t) {
    if (t.empty() || t[0] != '"') return t;
    t.erase(0, 1);
    if (!t.empty() && t.back() == '"') t.pop_back();
    return t;
}

std::string cut(const std::string& s, size_t width) {
    return s.size() > width ? s.substr(0, width - 1) + "-" : s;
}

// A list as words each followed by a blank.
std::string words(Context* o, int spec) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return std::string();
    Vector<String> v;
    e->to_vector(v);
    e->deallocate();
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += std::string(v[i].c_str()) + " ";
    return out;
}

std::string number_text(Context* o, int spec) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return std::string();
    long long v = 0;
    const bool ok = e->to_int64(v) != 0;
    e->deallocate();
    return ok ? std::to_string(v) : std::string();
}

// "unlimited" for no limit, else the time and its seconds.
std::string time_limit(long long seconds) {
    if (seconds < 0) return "unlimited";
    return cpu_limit(seconds) + " (" + std::to_string(seconds) + " seconds)";
}

// A byte amount abbreviated to its largest whole unit.
std::string abbreviated_bytes(long long bytes) {
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb"};
    int u = 0;
    long long v = bytes;
    while (u < 4 && v >= 1024 && v % 1024 == 0) v /= 1024, ++u;
    return std::to_string(v) + " " + kUnits[u];
}

std::string byte_limit(long long bytes) {
    if (bytes < 0) return "unlimited";
    return abbreviated_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// The hard and the soft limit of a pair.
std::string FormatTimeLimits(long long hard, long long soft) {
    return time_limit(hard) + ", " + time_limit(soft);
}
std::string FormatByteLimits(long long hard, long long soft) {
    return byte_limit(hard) + ", " + byte_limit(soft);
}

// Each resource requirement as "name(amount) ".
std::string requirements(Context* o) {
    std::string out;
    int which = 3712;  // the first, then the next
    for (Element* e = nullptr; wq_get_data(o, static_cast<WQ_Specification>(which), &e) == 0 && e; which = 3713) {
        auto* r = dynamic_cast<Context*>(e);
        if (!r) break;
        const std::string name = text(r, 3000);
        const long long amount = number(r, 3002);
        const bool memory = strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
                            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
        out += name + "(" + (memory ? abbreviated_bytes(amount) : std::to_string(amount)) + ") ";
    }
    return out;
}

void long_block(Context* o) {
    auto line = [](int n, const char* f, const std::string& v) { dprintfx(kCmdMsg, 7, n, f, v.c_str()); };
    const std::string name = text(o, 3700);
    line(12, "=============== Class %1$s ===============\n", name);
    line(5, "                Name: %1$s\n", name);
    dprintfx(kCmdMsg, 7, 6, "            Priority: %1$d\n", static_cast<int>(number(o, 3701)));
    line(7, "       Exclude_Users: %1$s\n", words(o, 3702));
    line(8, "       Include_Users: %1$s\n", words(o, 3703));
    line(13, "      Exclude_Groups: %1$s\n", words(o, 3704));
    line(14, "      Include_Groups: %1$s\n", words(o, 3705));
    line(10, "               Admin: %1$s\n", words(o, 3706));
    line(15, "           NQS_class: %1$s\n", number(o, 3707) > 0 ? "T" : "F");
    line(16, "          NQS_submit: %1$s\n", text(o, 3708));
    line(17, "           NQS_query: %1$s\n", words(o, 3709));
    line(18, "      Max_processors: %1$s\n", number_text(o, 3710));
    line(19, "             Maxjobs: %1$s\n", number_text(o, 3711));
    line(35, "Resource_requirement: %1$s\n", requirements(o));
    line(20, "       Class_comment: %1$s\n", remove_quotes(text(o, 3714)));
    line(36, "      Class_ckpt_dir: %1$s\n", text(o, 3715));
    line(53, "          Ckpt_limit: %1$s\n", FormatTimeLimits(number(o, 3716), number(o, 3717)));
    line(45, "    Wall_clock_limit: %1$s\n", FormatTimeLimits(number(o, 3718), number(o, 3719)));
    line(46, "       Job_cpu_limit: %1$s\n", FormatTimeLimits(number(o, 3720), number(o, 3721)));
    line(47, "           Cpu_limit: %1$s\n", FormatTimeLimits(number(o, 3722), number(o, 3723)));
    line(48, "          Data_limit: %1$s\n", FormatByteLimits(number(o, 3724), number(o, 3725)));
    line(49, "          Core_limit: %1$s\n", FormatByteLimits(number(o, 3726), number(o, 3727)));
    line(50, "          File_limit: %1$s\n", FormatByteLimits(number(o, 3728), number(o, 3729)));
    line(51, "         Stack_limit: %1$s\n", FormatByteLimits(number(o, 3730), number(o, 3731)));
    line(52, "           Rss_limit: %1$s\n", FormatByteLimits(number(o, 3732), number(o, 3733)));
    line(29, "                Nice: %1$s\n", number_text(o, 3734));
    line(30, "          Free_slots: %1$s\n", number_text(o, 3735));
    line(31, "       Maximum_slots: %1$s\n", number_text(o, 3736));
    line(38, "    Execution_factor: %1$s\n", number_text(o, 3738));
    line(39, "     Max_total_tasks: %1$s\n", number_text(o, 3739));
    line(61, " Max_proto_instances: %1$s\n", number_text(o, 3742));
    line(40, "       Preempt_class: %1$s\n", text(o, 3740));
    line(41, "         Start_class: %1$s\n", text(o, 3741));
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
    return out;
}

void note(const std::vector<std::string>& names, bool& dashed, int one, int several, const char* oneText,
          const char* severalText) {
    if (names.empty()) return;
    if (!dashed) {
        dprintfx(kCmdMsg, 14, 359, "%1$s\n", std::string(80, '-').c_str());
        dashed = true;
    }
    const std::string list = quoted_list(names);
    if (names.size() == 1)
        dprintfx(kCmdMsg, 7, one, oneText, list.c_str());
    else
        dprintfx(kCmdMsg, 7, several, severalText, list.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqclass", kCmdOut | kCmdNull);
    cmd_ascii_check(argc, argv);
    char** selected = nullptr;
    bool listRead = false;
    bool verbose = false;
    for (char** cur = argv + 1; *cur;) {
        const char* w = *cur;
        if (w[0] != '-') {
            if (listRead) {
                usage();
                cmd_exit(1);
            }
            selected = GetStrings(&cur);
            listRead = true;
            continue;
        }
        if (std::strcmp(w, "-?") == 0) {
            usage();
            cmd_exit(0);
        } else if (std::strcmp(w, "-H") == 0) {
            extendedUsage();
            cmd_exit(0);
        } else if (std::strcmp(w, "-v") == 0) {
            print_version();
            cmd_exit(0);
        } else if (std::strcmp(w, "-DEBUG") == 0) {
            Cmd_Debug = 1;
            ++cur;
        } else if (std::strncmp(w, "-D", 2) == 0) {
            ++cur;
        } else if (std::strcmp(w, "-X") == 0) {
            // The library reaches the daemons of this cluster only.
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "%s: The -X option needs a multicluster environment; this installation reaches only its own "
                     "cluster.\n",
                     MyName);
            cmd_exit(1);
        } else if (std::strcmp(w, "-l") == 0) {
            verbose = true;
            ++cur;
        } else if (std::strcmp(w, "-c") == 0) {
            ++cur;
            selected = GetStrings(&cur);
            listRead = true;
        } else {
            usage();
            cmd_exit(1);
        }
    }
    cmd_create_process(kCmdErr);

    WqQuery* q = wq_query(WQ_QUERY_CLASSES);
    if (!q) InternalErrors();
    const bool withList = selected && selected[0];
    if (wq_set_request(q, withList ? QUERY_CLASS : QUERY_ALL, withList ? selected : nullptr, 0) != 0) {
        int error = 0;
        wq_error(&error, 1);
        InternalErrors();
    }
    int count = 0, error = 0;
    Context* o = nullptr;
    {
        CmdQuietLibrary quiet;
        o = wq_get_objs(q, WQ_CM, nullptr, &count, &error);
    }
    if (!o && error < 0 && error != kQueryNothingToReport) {
        dprintfx(kCmdMsg, 1, 33, "%1$s: 7831-041 Failed to connect to Waveqor.\n", MyName);
        // The library's reason: not reached, no answer in time, or refused.
        wq_error(nullptr, 1);
        cmd_exit(1);
    }
    if (!o || count <= 0) cmd_exit(0);

    std::vector<std::string> maxByStarters, freeByStarters, freeByMaxjobs;
    if (!verbose) {
        dprintfx(kCmdMsg, 7, 43, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n");
        dprintfx(kCmdMsg, 7, 44, "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots\n");
        dprintfx(kCmdMsg, 7, 54, "--------------- -------------- -------------- ----- -----  ---------------------\n");
    }
    for (; o; o = wq_next_obj(q)) {
        const std::string name = text(o, 3700);
        const long long flags = number(o, 3737);
        if (flags > 0 && (flags & 2)) maxByStarters.push_back(name);
        if (flags > 0 && (flags & 1)) freeByStarters.push_back(name);
        if (flags > 0 && (flags & 4)) freeByMaxjobs.push_back(name);
        if (verbose) {
            long_block(o);
            continue;
        }
        char row[1024];
        std::snprintf(row, sizeof row, "%-15.15s %14.14s %14.14s %5.5s %5.5s  %-.256s", cut(name, 15).c_str(),
                      cpu_limit(number(o, 3720)).c_str(), cpu_limit(number(o, 3722)).c_str(),
                      slots(number(o, 3735)).c_str(), slots(number(o, 3736)).c_str(),
                      cut(remove_quotes(text(o, 3714)), 256).c_str());
        dprintfx(kCmdMsg, 7, 11, "%1$s\n", row);
    }
    wq_free_objs(q);
    wq_deallocate(q);

    // With a class list, the notes name only the listed classes, in its order.
    auto only_listed = [&](const std::vector<std::string>& names) {
        if (!withList) return names;
        std::vector<std::string> out;
        for (char** s = selected; *s; ++s)
            for (const std::string& n : names)
                if (n == *s) {
                    out.push_back(n);
                    break;
                }
        return out;
    };
    bool dashed = false;
    note(only_listed(maxByStarters), dashed, 56, 55,
         "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n");
    note(only_listed(freeByStarters), dashed, 58, 57,
         "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n");
    note(only_listed(freeByMaxjobs), dashed, 60, 59,
         "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n",
         "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n");
    cmd_exit(0);
}
