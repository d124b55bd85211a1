// wqchres: changes a reservation (its start, duration, machines, users,
// groups, modes, owner or owning group) through the library's change call,
// which sends the changes to the central manager in one request.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "CmdHelpers.h"
#include "ResCmd.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "log/Debug.h"

namespace {

// One command line carries at most this many changes.
constexpr size_t kMaxChanges = 255;

void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", MyName);
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 46, " -?");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 44, " -H");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 47, " -v");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 62, " -q");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 196, " [ -t [ + | - ]");
    dprintfx(kCmdMsg, 42, 1, " start_time");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 197, " [ -d [ + | - ]");
    dprintfx(kCmdMsg, 42, 2, " duration");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 198, " [ -n [ + | - ]");
    dprintfx(kCmdMsg, 42, 3, " number_of_nodes");
    dprintfx(kCmdMsg, 1, 199, " | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ]");
    dprintfx(kCmdMsg, 1, 200, " [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ]");
    dprintfx(kCmdMsg, 1, 201, " [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ]");
    dprintfx(kCmdMsg, 1, 202, " -R reservation");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 50, 10,
             "\nOptions:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -t [+|-]start_time  The new start on a 24-hour clock, [mm/dd[/[cc]yy] ]HH:MM;\n"
             "      with + or - the start moves by that many minutes.\n"
             "  -d [+|-]duration  The new length in minutes; with + or - the length changes\n"
             "      by that many minutes.\n"
             "  -n [+|-]number_of_nodes  The new number of machines; with + or - that many\n"
             "      machines are added or taken away.\n"
             "  -h all | -h [+|-]hostlist  The machines: all that can be reserved, the listed\n"
             "      ones, or with + or - the listed ones added or taken away.\n"
             "  -j jobstep  The machines a job step in an idle-like state would get,\n"
             "      [host.]jobid.stepid.\n"
             "  -f job_command_file  The machines of the first step of a submitted job\n"
             "      command file; all its steps are bound to the reservation.\n"
             "  -U [+|-]userlist  The users who may use the reservation (+ adds, - removes).\n"
             "  -G [+|-]grouplist  The groups who may use the reservation (+ adds, - removes).\n"
             "  -s yes|no  Sets or clears the SHARED mode.\n"
             "  -i yes|no  Sets or clears the REMOVE_ON_IDLE mode.\n"
             "  -u user  The new owner.\n"
             "  -g group  The new owning group.\n"
             "  -R reservation  The reservation, [host.]rid[.r].\n"
             "\nA time-out may occur while the command waits for the central manager; the\n"
             "request may still succeed. Use wqqres to find out whether it was granted.\n");
}

// Reads a number that may carry a sign: +N, -N, "+ N", "- N" (relative)
// or N (absolute). False for a word that is no integer.
bool signed_value(char**& cur, bool& relative, int& value) {
    const char* w = *cur;
    relative = w[0] == '+' || w[0] == '-';
    bool negate = false;
    if (relative && w[1] == '\0') {
        negate = w[0] == '-';
        ++cur;
        if (!*cur) return false;
        w = *cur;
    } else if (w[0] == '+') {
        ++w;
    }
    if (!rescmd::isint(w)) return false;
    value = std::atoi(w);
    if (negate) value = -value;
    ++cur;
    return true;
}

// A list whose first word may carry a sign: 0 replace, 1 add, 2 remove.
int list_sign(char**& cur) {
    char* w = *cur;
    if (w[0] != '+' && w[0] != '-') return 0;
    const int sign = w[0] == '+' ? 1 : 2;
    if (w[1] == '\0')
        ++cur;
    else
        *cur = w + 1;
    return sign;
}

}  // namespace

int main(int argc, char** argv) {
    rescmd::setUsage(usage);
    rescmd::startup(argc, argv, "wqchres");
    bool quiet = false;
    const char* rid = nullptr;
    std::deque<int> ints;
    std::deque<std::string> keepTexts;
    std::vector<char**> lists;
    std::vector<WQ_RES_CHANGE_PARAM> changes;
    const char* selected = nullptr;
    bool usedJcf = false;
    static char kAll[] = "all";
    char* allList[] = {kAll, nullptr};

    auto add_int = [&](int type, int v) {
        ints.push_back(v);
        changes.push_back({type, &ints.back()});
    };
    auto add_text = [&](int type, const char* t) {
        keepTexts.emplace_back(t);
        changes.push_back({type, const_cast<char*>(keepTexts.back().c_str())});
    };
    auto selection = [&](const char* option) {
        if (selected) {
            std::string others;
            for (const char* o : {"-n", "-h", "-j", "-f"})
                if (std::strcmp(o, option) != 0) others += others.empty() ? o : std::string(", ") + o;
            rescmd::incompatible(option, others.c_str());
        }
        selected = option;
    };

    char** cur = argv + 1;
    while (*cur) {
        const char* word = *cur;
        if (word[0] != '-' || word[1] == '\0' || word[2] != '\0') rescmd::usageExit(1);
        ++cur;
        switch (word[1]) {
            case '?':
                rescmd::usageExit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                quiet = true;
                break;
            case 't': {
                if (!*cur) rescmd::badTime();
                if ((*cur)[0] == '+' || (*cur)[0] == '-') {
                    bool rel = false;
                    int v = 0;
                    if (!signed_value(cur, rel, v)) rescmd::usageExit(1);
                    add_int(1, v);
                } else {
                    std::string t = *cur++;
                    if (*cur && (*cur)[0] != '-') t += std::string(" ") + *cur++;
                    add_text(0, t.c_str());
                }
                break;
            }
            case 'd':
            case 'n': {
                if (!*cur) rescmd::missingArgument(word);
                if (word[1] == 'n') selection("-n");
                bool rel = false;
                int v = 0;
                if (!signed_value(cur, rel, v)) rescmd::usageExit(1);
                add_int(word[1] == 'd' ? (rel ? 3 : 2) : (rel ? 5 : 4), v);
                break;
            }
            case 'h': {
                selection("-h");
                if (!*cur) {
                    dprintfx(kCmdMsg, 14, 314,
                             "%1$s: 7831-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             MyName);
                    rescmd::usageExit(1);
                }
                if (std::strcmp(*cur, "all") == 0) {
                    ++cur;
                    changes.push_back({6, allList});
                    break;
                }
                const int sign = list_sign(cur);
                int n = 0;
                char** list = *cur ? GetHosts2(&cur, &n) : nullptr;
                if (!list || n == 0) rescmd::emptyHosts(false);
                lists.push_back(list);
                changes.push_back({6 + sign, list});
                break;
            }
            case 'U':
            case 'G': {
                const bool u = word[1] == 'U';
                if (!*cur) rescmd::noValue(u ? "userlist" : "grouplist", word, false);
                const int sign = list_sign(cur);
                int n = 0;
                char** list = *cur ? GetStrings2(&cur, &n) : nullptr;
                if (!list || n == 0) u ? rescmd::emptyUsers(false) : rescmd::emptyGroups(false);
                lists.push_back(list);
                changes.push_back({(u ? 11 : 14) + sign, list});
                break;
            }
            case 's':
            case 'i': {
                if (!*cur) rescmd::missingArgument(word);
                int v;
                if (strcasecmp(*cur, "yes") == 0)
                    v = 1;
                else if (strcasecmp(*cur, "no") == 0)
                    v = 0;
                else
                    rescmd::usageExit(1);
                ++cur;
                add_int(word[1] == 's' ? 17 : 18, v);
                break;
            }
            case 'u':
            case 'g':
            case 'j':
            case 'f':
            case 'R': {
                const char* what = word[1] == 'u'   ? "user"
                                   : word[1] == 'g' ? "group"
                                   : word[1] == 'j' ? "jobstep"
                                   : word[1] == 'f' ? "job_command_file"
                                                    : "reservation";
                if (rescmd::missing(*cur)) rescmd::noValue(what, word, false);
                if (word[1] == 'R') {
                    rid = *cur++;
                    break;
                }
                if (word[1] == 'j' || word[1] == 'f') selection(word);
                if (word[1] == 'f') usedJcf = true;
                add_text(word[1] == 'u' ? 19 : word[1] == 'g' ? 20 : word[1] == 'j' ? 9 : 10, *cur++);
                break;
            }
            default:
                rescmd::usageExit(1);
        }
        if (changes.size() > kMaxChanges) rescmd::usageExit(1);
    }
    if (!rid) {
        dprintfx(kCmdMsg, 43, 24, "%1$s: 7831-869 7831-869 Reservation ID is required.\n", MyName);
        rescmd::usageExit(1);
    }
    if (changes.empty()) rescmd::usageExit(0);

    std::vector<WQ_RES_CHANGE_PARAM*> list;
    for (WQ_RES_CHANGE_PARAM& c : changes) list.push_back(&c);
    list.push_back(nullptr);
    char* id = const_cast<char*>(rid);
    WqError* error = nullptr;
    int rc;
    {
        CmdQuietLibrary silent;
        rc = wq_change_reservation(WQ_API_VERSION, &error, &id, list.data());
    }
    delete error;
    for (char** l : lists) FreeWords(l);
    if (rc != 0) {
        if (!rescmd::reportFailure(rc, "wq_change_reservation", "wqqres")) {
            if (rc == -18) rescmd::usageExit(2);
            dprintfx(kCmdMsg, 43, 22, "%1$s: 7831-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "wq_change_reservation()", reservation_rc(rc));
        }
        cmd_exit(rc < 0 ? 1 : 0);
    }
    if (!quiet) {
        if (usedJcf) {
            int code = 0;
            wq_error(&code, 1);
        }
        dprintfx(kCmdMsg, 50, 14, "%1$s: The request to change reservation %2$s has been sent to Waveqor.\n", MyName,
                 rid);
    }
    cmd_exit(0);
}
