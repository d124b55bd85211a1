// wqqres: lists the reservations the central manager holds, one line each
// (standard), a block each (-l) or one "!"-separated line each (-r),
// selected by owner, group, machine and time window, or by identifier.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CmdHelpers.h"
#include "CmdText.h"
#include "ResCmd.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "xdr/Vector.h"

namespace {

const char* const kCmdName = "wqqres";

// Listing mode kept as bits: 0 is the standard table, 2 is -l and 4 is -r. The option loop refuses
// to set one bit while the other is set, so main can compare with 2 and 4 exactly.
int query_mode = 0;
// Set by -s and read by shown_id, item_list and raw_listing, which shorten names at print time.
// The stored values in Res stay complete.
bool s_option = false;

// Prints the synopsis as a single line and returns, so each caller picks the exit status.
// usageExit, extendedUsage and the rescmd helpers that main registers it with share this text.
void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", kCmdName);
    // Table order is output order. A set and number pair may occur many times, as 1, 45 does for
    // each bar, and must then carry the same text everywhere.
    struct Piece {
        int set, number;
        const char* text;
    } pieces[] = {
        {1, 42, " {"},          {1, 46, " -?"},        {1, 45, " |"},
        {1, 44, " -H"},         {1, 45, " |"},         {1, 47, " -v"},
        {1, 45, " |"},          {1, 40, " ["},         {1, 51, " -l"},
        {1, 45, " |"},          {1, 83, " -r"},        {1, 41, " ]"},
        {1, 40, " ["},          {1, 49, " -s"},        {1, 41, " ]"},
        {1, 40, " ["},          {1, 40, " ["},         {1, 85, " -u"},
        {1, 94, " userlist"},   {1, 41, " ]"},         {1, 40, " ["},
        {1, 77, " -g"},         {1, 95, " grouplist"}, {1, 41, " ]"},
        {1, 40, " ["},          {1, 78, " -h"},        {1, 93, " hostlist"},
        {1, 41, " ]"},          {1, 40, " ["},         {1, 73, " -b"},
        {1, 89, " begin_time"}, {1, 41, " ]"},         {1, 40, " ["},
        {1, 75, " -e"},         {1, 90, " end_time"},  {1, 41, " ]"},
        {1, 45, " |"},          {1, 87, " -R"},        {42, 5, " reservationlist"},
        {1, 41, " ]"},          {1, 43, " }"},
    };
    for (const Piece& p : pieces) dprintfx(kCmdMsg, p.set, p.number, p.text);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

// Ends the process with status 0, so the -H case in main needs no break after calling it.
[[noreturn]] void extendedUsage() {
    usage();
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    dprintfx(kCmdMsg, 1, 58, "Options:");
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    // Closes every option text with a blank line, which keeps the spacing out of the texts
    // themselves.
    auto para = [](int set, int number, const char* text) {
        dprintfx(kCmdMsg, set, number, text);
        dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
    };
    para(1, 60, " -?  Provides a short usage message.");
    para(1, 59, " -H  Provides extended help information.");
    para(1, 106,
         " -v  Outputs the name of the command, release number, service level, service\n"
         "     level date, and operating system used to build the command.");
    para(52, 1, " -l  Provides a long listing for each reservation.");
    para(52, 2,
         " -r  Provides a raw listing: each reservation occupies one line with the output\n"
         "     fields separated by an exclamation point (!).");
    para(52, 3, " -s  Shows machine names and job-step identifiers without their domain.");
    para(52, 4, " -u userlist  Reservations owned by the blank-delimited list of users.");
    para(52, 5, " -g grouplist  Reservations owned by the blank-delimited list of Waveqor groups.");
    para(52, 6, " -h hostlist  Reservations that use one of the blank-delimited list of machines.");
    para(52, 7,
         " -b begin_time  Reservations active at or after the begin time, given as\n"
         "     [mm/dd[/[cc]yy] ]HH:MM on a 24-hour clock.");
    para(52, 8, " -e end_time  Reservations active at or before the end time, in the same form.");
    para(52, 9, " -R reservationlist  Reservation identifiers of the form [host.]rid[.r].");
    para(42, 6,
         "     host is the schedule-daemon machine that received the reservation (by default\n"
         "     the local machine), rid the reservation number and r stands for reservation.");
    cmd_exit(0);
}

// Status 0 serves a requested -?, and 1 serves a command line that was refused. Since it does not
// return, code after a failed check may rely on that check having passed.
[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

// Turns the numeric state into its long name for -l and -r or its short code for the table. The
// number indexes both arrays, so their order must match: 3 gives ACTIVE_SHARED or AS. Values
// outside 0 to 5, such as -1 or 6, give UNDEFINED or U instead of reading past the arrays. The
// pointers refer to static text and need no freeing.
const char* state_text(int state, bool lng) {
    static const char* const kLong[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char* const kShort[] = {"W", "S", "A", "AS", "CA", "C"};
    // The bound 5 is the last index of both arrays and has to change together with them.
    if (state < 0 || state > 5) return lng ? "UNDEFINED" : "U";
    return lng ? kLong[state] : kShort[state];
}

// The values of one reservation.
struct Res {
    std::string id, owner, group, modified_by;
    int creation = 0, start = 0, duration = 0, shared = 0, idle = 0, state = 0, modified = 0;
    std::vector<std::string> users, groups, machines, steps;
    // duration is in minutes here, because read_res has already divided it. A start of 1000 with
    // 90 minutes gives 1000 + 5400 = 6400. The sum is made in long long so that a late start plus
    // a long duration cannot overflow int.
    long long end() const { return static_cast<long long>(start) + 60LL * duration; }
};

// Fetches one field as an Element, converts it and releases the Element on both outcomes of the
// conversion. False means that the lookup failed, gave no Element, or the value did not convert to
// an integer.
bool get_int(Context* o, int spec, int& out) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return false;
    const bool ok = e->to_int(out) != 0;
    e->deallocate();
    return ok;
}

// Follows the same fetch, convert and release pattern as get_int, but a fetched Element always
// counts as success, so an empty text is a valid value.
bool get_text(Context* o, int spec, std::string& out) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return false;
    // The text is copied into out before the Element is released, so the result does not depend on
    // the Element's lifetime.
    String s;
    e->to_string(s);
    out = s.c_str();
    e->deallocate();
    return true;
}

// Replaces the contents of out instead of adding to them. When the lookup itself fails, out is
// left untouched.
bool get_list(Context* o, int spec, std::vector<std::string>& out) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return false;
    Vector<String> v;
    const bool ok = e->to_vector(v) != 0;
    e->deallocate();
    out.clear();
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
    return ok;
}

// Fills r from one object, with the && chain stopping at the first field that cannot be read.
// False makes main leave the whole reservation out, so a partly filled Res is never printed.
bool read_res(Context* o, Res& r, bool all) {
    bool ok = get_text(o, WQ_RESERVATION_ID, r.id) && get_text(o, WQ_RESERVATION_OWNER, r.owner) &&
              get_int(o, WQ_RESERVATION_STATE, r.state) && get_int(o, WQ_RESERVATION_START_TIME, r.start) &&
              get_int(o, WQ_RESERVATION_DURATION, r.duration) && get_list(o, WQ_RESERVATION_MACHINES, r.machines);
    // The record keeps its duration in seconds; the listings show minutes.
    r.duration /= 60;
    // These fields appear only in the -l and -r listings. The standard table does without them, so
    // a failure to read one cannot drop a row there.
    if (ok && all)
        ok = get_int(o, WQ_RESERVATION_CREATION_TIME, r.creation) && get_text(o, WQ_RESERVATION_GROUP, r.group) &&
             get_int(o, WQ_RESERVATION_SHARED, r.shared) && get_int(o, WQ_RESERVATION_REMOVE_ON_IDLE, r.idle) &&
             get_text(o, WQ_RESERVATION_MODIFIED_BY, r.modified_by) &&
             get_int(o, WQ_RESERVATION_MODIFY_TIME, r.modified) && get_list(o, WQ_RESERVATION_USERS, r.users) &&
             get_list(o, WQ_RESERVATION_GROUPS, r.groups) && get_list(o, WQ_RESERVATION_BOUND_STEPS, r.steps);
    return ok;
}

// Keeps what stands before the first dot: n1.site.org becomes n1, and a name without a dot comes
// back unchanged.
std::string short_host(const std::string& h) {
    const size_t dot = h.find('.');
    return dot == std::string::npos ? h : h.substr(0, dot);
}

// host.domain.job.step becomes host.job.step.
std::string short_step(const std::string& s) {
    std::vector<std::string> parts;
    // Splits at every dot. The piece after the last dot is pushed before the loop ends, so parts
    // holds at least one entry even for an empty string.
    for (size_t at = 0;;) {
        const size_t dot = s.find('.', at);
        parts.push_back(s.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    // With fewer than three parts there is no host, job and step to tell apart, so the text is
    // returned as it came.
    if (parts.size() < 3) return s;
    std::string head = parts[0];
    // Rejoins everything except the last two parts, which are job and step. Writing i + 2 < size
    // avoids an unsigned subtraction that could wrap.
    for (size_t i = 1; i + 2 < parts.size(); ++i) head += "." + parts[i];
    // For n1.site.org.12.0 the head is n1.site.org, which short_host cuts to n1, giving n1.12.0.
    // Counting from the right lets the domain have any number of parts.
    return short_host(head) + "." + parts[parts.size() - 2] + "." + parts.back();
}

// Returns the identifier as stored unless -s was given. The shortening helper edits a C string in
// place, so it gets a writable, null-terminated copy, and the limit passed is the full length of
// the identifier.
std::string shown_id(const std::string& id) {
    if (!s_option) return id;
    std::vector<char> buf(id.begin(), id.end());
    buf.push_back('\0');
    trunc_reservation_id(buf.data(), static_cast<int>(id.size()));
    // The return value is a new string built from the buffer before buf is destroyed.
    return buf.data();
}

// Prints the title, a rule of dashes and one row for each reservation. An empty list still prints
// the two heading lines.
void standard(const std::vector<Res>& list) {
    dprintfx(kCmdMsg, 52, 10, "ID                       Owner      ST  Start Time Duration #Nodes\n");
    // The widths repeat those of the data rows below, and the precisions cut longer text so that
    // the columns stay aligned. The node column of six is made from two pieces of three.
    cmdtext::row(cmdtext::fmt("%-24.24s %-10.10s %-2.2s %-11.11s %-8.8s %-3.3s%-3.3s",
                              cmdtext::catText(14, 167, "------------------------").c_str(),
                              cmdtext::catText(14, 173, "----------").c_str(), cmdtext::catText(14, 169, "--").c_str(),
                              cmdtext::catText(14, 168, "-----------").c_str(),
                              cmdtext::catText(14, 174, "--------").c_str(), cmdtext::catText(14, 170, "---").c_str(),
                              cmdtext::catText(14, 170, "---").c_str()));
    for (const Res& r : list) {
        std::vector<char> id(r.id.begin(), r.id.end());
        id.push_back('\0');
        // The limit of 24 matches the width of the ID column, and it applies here whether or not
        // -s was given.
        trunc_reservation_id(id.data(), 24);
        // localtime_r needs the address of a time_t, while start is an int, hence the copy. The
        // result is in the local time zone.
        const time_t t = r.start;
        struct tm tmv {};
        localtime_r(&t, &tmv);
        // Month, day, hour and minute fill exactly the 11 columns of the start time: 2 + 1 + 2 + 1
        // + 5. tm_mon counts from 0, so March is stored as 2 and printed as 3. The last column is
        // the number of machines, not their names.
        cmdtext::row(cmdtext::fmt("%-24.24s %-10.10s %2s %2d/%-2d %02d:%02d %8d %6d", id.data(), r.owner.c_str(),
                                  state_text(r.state, false), tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                                  r.duration, static_cast<int>(r.machines.size())));
    }
}

// Prints a count line and then one indented line for each item. With -s, machine lists go through
// short_host and the other lists through short_step, which leaves a name with fewer than two dots
// unchanged. The cast to long matches the %1$ld in the texts passed by long_listing.
void item_list(int number, const char* text, const std::vector<std::string>& items, bool hosts) {
    dprintfx(kCmdMsg, 52, number, text, static_cast<long>(items.size()));
    for (const std::string& i : items) {
        const std::string shown = !s_option ? i : hosts ? short_host(i) : short_step(i);
        dprintfx(kCmdMsg, 52, 28, "                   %1$s\n", shown.c_str());
    }
}

// Needs the fields that read_res loads only when all is true, so main calls it just for mode 2.
void long_listing(const std::vector<Res>& list) {
    for (const Res& r : list) {
        const std::string id = shown_id(r.id);
        dprintfx(kCmdMsg, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
        dprintfx(kCmdMsg, 52, 12, "               ID: %1$s\n", id.c_str());
        dprintfx(kCmdMsg, 52, 13, "    Creation Time: %1$s\n", cmdtext::timeText(r.creation).c_str());
        dprintfx(kCmdMsg, 52, 14, "            Owner: %1$s\n", r.owner.c_str());
        dprintfx(kCmdMsg, 52, 15, "            Group: %1$s\n", r.group.c_str());
        dprintfx(kCmdMsg, 52, 16, "       Start Time: %1$s\n", cmdtext::timeText(r.start).c_str());
        dprintfx(kCmdMsg, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r.duration));
        // This time is not a field of the record; it is computed from the start and the duration
        // in minutes.
        dprintfx(kCmdMsg, 52, 18, "Expected End Time: %1$s\n", cmdtext::timeText(r.end()).c_str());
        dprintfx(kCmdMsg, 52, 19, "           SHARED: %1$s\n", r.shared ? "yes" : "no");
        dprintfx(kCmdMsg, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", r.idle ? "yes" : "no");
        dprintfx(kCmdMsg, 52, 21, "           Status: %1$s\n", state_text(r.state, true));
        dprintfx(kCmdMsg, 52, 22, "      Modified By: %1$s\n", r.modified_by.c_str());
        dprintfx(kCmdMsg, 52, 23, "Modification Time: %1$s\n", cmdtext::timeText(r.modified).c_str());
        item_list(24, "            Users: %1$ld\n", r.users, false);
        item_list(25, "           Groups: %1$ld\n", r.groups, false);
        item_list(26, "            Nodes: %1$ld\n", r.machines, true);
        item_list(27, "        Job Steps: %1$ld\n", r.steps, false);
    }
}

// Writes each reservation as one line whose values are identified by position alone, so adding or
// moving a field changes the meaning of those after it. REMOVE_ON_IDLE stands before SHARED here,
// the reverse of the long listing.
void raw_listing(const std::vector<Res>& list) {
    for (const Res& r : list) {
        bool first = true;
        // A separator goes before each value except the first, so no field needs to know what
        // follows it. The flag is captured by reference and starts out true again for each
        // reservation.
        auto text = [&first](const std::string& v) {
            if (!first) dprintfx(kCmdMsg, 14, 626, "!");
            first = false;
            dprintfx(kCmdMsg, 14, 401, "%1$s", v.c_str());
        };
        auto number = [&first](long v) {
            if (!first) dprintfx(kCmdMsg, 14, 626, "!");
            first = false;
            dprintfx(kCmdMsg, 14, 625, "%1$ld", v);
        };
        // The elements of one list follow one another, each after a blank.
        auto items = [&](const std::vector<std::string>& v, bool hosts, bool steps) {
            // A list takes two fields, the count and then the blank-separated elements. Users ann
            // and bob give 2!ann bob, and an empty list gives 0! with nothing after it, so the
            // number of fields stays the same for every reservation.
            number(static_cast<long>(v.size()));
            dprintfx(kCmdMsg, 14, 626, "!");
            for (size_t i = 0; i < v.size(); ++i) {
                const std::string shown = !s_option ? v[i] : hosts ? short_host(v[i]) : steps ? short_step(v[i]) : v[i];
                dprintfx(kCmdMsg, 14, 401, "%1$s", (i ? " " + shown : shown).c_str());
            }
        };
        text(shown_id(r.id));
        text(cmdtext::timeText(r.creation));
        text(r.owner);
        text(r.group);
        text(cmdtext::timeText(r.start));
        number(r.duration);
        text(cmdtext::timeText(r.end()));
        text(r.idle ? "yes" : "no");
        text(r.shared ? "yes" : "no");
        text(state_text(r.state, true));
        text(r.modified_by);
        text(cmdtext::timeText(r.modified));
        items(r.users, false, false);
        first = false;
        items(r.groups, false, false);
        items(r.machines, true, false);
        items(r.steps, false, true);
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
}

// The time words of -b and -e.
long read_time(char**& cur) {
    // This check comes before *cur is used, because a std::string cannot be built from the null
    // that ends argv.
    if (rescmd::missing(*cur)) {
        dprintfx(kCmdMsg, 43, 1,
                 "%1$s: 7831-846 Time is not specified or the time format is not valid. The time should be specified "
                 "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
                 kCmdName);
        usageExit(1);
    }
    std::string t = *cur++;
    // The date and the time may arrive as two words. For -b 12/24 08:00 -l the text becomes "12/24
    // 08:00" and cur stops at -l. A next word that starts with a dash is left for the option loop.
    if (*cur && (*cur)[0] != '-') t += std::string(" ") + *cur++;
    const long v = cvt_dateTime_to_utc(t.c_str(), kCmdName);
    // A negative result marks text that could not be converted; zero and above are accepted as
    // times.
    if (v < 0) {
        dprintfx(kCmdMsg, 43, 1,
                 "%1$s: 7831-846 Time is not specified or the time format is not valid. The time should be specified "
                 "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
                 kCmdName);
        usageExit(1);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    rescmd::setUsage(usage);
    rescmd::startup(argc, argv, kCmdName);
    char** users = nullptr;
    char** groups = nullptr;
    char** hosts = nullptr;
    char** ids = nullptr;
    // Separate flags record that a time was given, since 0 is both the initial value and a result
    // that read_time accepts.
    bool b_option = false, e_option = false;
    long begin_time = 0, end_time = 0;
    char** cur = argv + 1;
    // argv ends with a null pointer, which stops the loop. The cases that take values move cur
    // past them, so each round starts at the next option.
    while (*cur) {
        const char* word = *cur;
        // Only a dash followed by exactly one character is an option, so -ls is refused as well as
        // a stray word. The tests run from left to right, which keeps word[2] from being read when
        // the word ends earlier.
        if (word[0] != '-' || word[1] == '\0' || word[2] != '\0') usageExit(1);
        ++cur;
        int n = 0;
        switch (word[1]) {
            case '?':
                usageExit(0);
            case 'H':
                extendedUsage();
            // There is no break here, so this case depends on cmd_exit ending the process;
            // otherwise control would run on into -l.
            case 'v':
                print_version();
                cmd_exit(0);
            case 'l':
            case 'r': {
                const bool l = word[1] == 'l';
                // Only the opposite mode is a conflict, so repeating -l or -r is accepted.
                if ((l && (query_mode & 4)) || (!l && (query_mode & 2))) {
                    dprintfx(kCmdMsg, 1, 30, "%1$s: 7831-038 The %2$s option and the %3$s option are not compatible.\n",
                             kCmdName, l ? "-l" : "-r", l ? "-r" : "-l");
                    usageExit(1);
                }
                query_mode |= l ? 2 : 4;
                break;
            }
            case 's':
                s_option = true;
                break;
            case 'u':
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 14, 315,
                             "%1$s: 7831-251 No userlist was specified. A userlist is required with the -u option.\n",
                             kCmdName);
                    usageExit(1);
                }
                // A repeated -u replaces the earlier list, which is freed before the pointer is
                // overwritten. The same holds for -g, -h and -R.
                FreeWords(users);
                users = GetStrings2(&cur, &n);
                break;
            case 'g':
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 43, 3,
                             "%1$s: 7831-848 No %2$s was specified. %3$s is required with the %4$s option.\n", kCmdName,
                             "grouplist", "grouplist", "-g");
                    usageExit(1);
                }
                FreeWords(groups);
                groups = GetStrings2(&cur, &n);
                break;
            case 'h':
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 14, 314,
                             "%1$s: 7831-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             kCmdName);
                    usageExit(1);
                }
                FreeWords(hosts);
                hosts = GetHosts2(&cur, &n);
                break;
            case 'b':
                begin_time = read_time(cur);
                b_option = true;
                break;
            case 'e':
                end_time = read_time(cur);
                e_option = true;
                break;
            case 'R':
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 43, 3,
                             "%1$s: 7831-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                             kCmdName, "reservationlist", "reservationlist", "-R");
                    usageExit(1);
                }
                FreeWords(ids);
                ids = GetStrings2(&cur, &n);
                break;
            default:
                usageExit(1);
        }
    }
    // Identifiers name reservations directly and cannot be combined with filters. The test waits
    // until all options are read, so their order does not matter; -l, -r and -s remain allowed
    // with -R.
    if (ids && (users || groups || hosts || b_option || e_option)) {
        dprintfx(kCmdMsg, 1, 31,
                 "%1$s: 7831-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                 kCmdName, "-R", "-u, -g, -h, -b, -e");
        usageExit(1);
    }

    WqQuery* q = wq_query(WQ_QUERY_RESERVATIONS);
    if (!q) InternalErrors();
    if (ids) {
        // Each identifier is expanded to its full form before the query is sent, and one that
        // cannot be expanded ends the command. The old word is freed and replaced by a strdup
        // copy, so the list can still be released word by word at the end.
        for (char** w = ids; *w; ++w) {
            String id = *w;
            if (formFullRid(id) < 0) {
                dprintfx(kCmdMsg, 43, 25,
                         "%1$s: 7831-870 Encountered one or more errors while processing the list of reservation "
                         "IDs.\n",
                         kCmdName);
                cmd_exit(1);
            }
            std::free(*w);
            *w = strdup(id.c_str());
        }
        wq_set_request(q, QUERY_RESERVATION_ID, ids, 0);
    } else {
        // The call stands to the left of || so that it runs for every list given. With any first,
        // a successful user filter would keep the group and host filters from being set. QUERY_ALL
        // is requested when no filter was set.
        bool any = false;
        if (users && users[0]) any = wq_set_request(q, QUERY_USER, users, 0) == 0 || any;
        if (groups && groups[0]) any = wq_set_request(q, QUERY_GROUP, groups, 0) == 0 || any;
        if (hosts && hosts[0]) any = wq_set_request(q, QUERY_HOST, hosts, 0) == 0 || any;
        if (!any) wq_set_request(q, QUERY_ALL, nullptr, 0);
    }
    int count = 0, error = 0;
    Context* o;
    {
        // The inner block limits the lifetime of silent to this one call, so it is gone before the
        // messages below are printed. o is declared outside because the listing loop needs it.
        CmdQuietLibrary silent;
        o = wq_get_objs(q, WQ_CM, nullptr, &count, &error);
    }
    // A negative code without objects is a failure with status 1, except for
    // kQueryNothingToReport, which falls through to the message and status 0 below.
    if (!o && error < 0 && error != kQueryNothingToReport) {
        dprintfx(kCmdMsg, 15, 112,
                 "%1$s: 7831-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", kCmdName,
                 "Waveq_negotiator", activeCM ? activeCM : "");
        // The library's reason: not reached, no answer in time, or refused.
        wq_error(nullptr, 1);
        cmd_exit(1);
    }
    if (!o || count == 0) {
        dprintfx(kCmdMsg, 52, 29, "%1$s: There is currently no reservation status to report.\n", kCmdName);
        cmd_exit(0);
    }
    const bool all = query_mode == 2 || query_mode == 4;
    std::vector<Res> kept;
    for (; o; o = wq_next_obj(q)) {
        Res r;
        // A reservation with an unreadable field is skipped and the rest are still listed.
        if (!read_res(o, r, all)) continue;
        // The time window is applied here, on the received objects, and both comparisons are
        // strict. A reservation starting at 1000 for 10 minutes ends at 1600: -b 1599 keeps it and
        // -b 1600 drops it, while -e 1001 keeps it and -e 1000 drops it.
        if (b_option && !(r.end() > begin_time)) continue;
        if (e_option && !(r.start < end_time)) continue;
        kept.push_back(std::move(r));
    }
    if (query_mode == 2)
        long_listing(kept);
    else if (query_mode == 4)
        raw_listing(kept);
    else
        standard(kept);
    if (error != 0) {
        int code = 0;
        wq_error(&code, 1);
        dprintfx(kCmdMsg, 45, 12, "%1$s: The reservation has not been created.\n", kCmdName);
    }
    wq_free_objs(q);
    wq_deallocate(q);
    FreeWords(users);
    FreeWords(groups);
    FreeWords(hosts);
    FreeWords(ids);
    cmd_exit(0);
}
