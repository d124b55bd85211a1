// wqrmres: cancels reservations named by identifier, or those of listed
// owners, owning groups or machines, through the library's remove call to
// the central manager, which decides which of them the caller may cancel.
#include <cstring>

#include "CmdHelpers.h"
#include "ResCmd.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "log/Debug.h"

namespace {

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
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 85, " -u");
    dprintfx(kCmdMsg, 1, 94, " userlist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 77, " -g");
    dprintfx(kCmdMsg, 1, 95, " grouplist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 78, " -h");
    dprintfx(kCmdMsg, 1, 93, " hostlist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 87, " -R");
    dprintfx(kCmdMsg, 1, 203, " { all | reservationlist }");
    dprintfx(kCmdMsg, 1, 43, " }");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

// Returns to its caller, unlike a usage exit, so the -H case has to call cmd_exit itself.
void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 48, 10,
             "\nOptions:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -u userlist  Cancels the reservations owned by the listed users.\n"
             "  -g grouplist  Cancels the reservations owned by the listed groups.\n"
             "  -h hostlist  Cancels the reservations that use one of the listed machines.\n"
             "  -R reservationlist  Cancels the listed reservations, [host.]rid[.r]; all\n"
             "      cancels every reservation for an administrator and all of the caller's\n"
             "      own reservations for anyone else.\n");
}

}  // namespace

int main(int argc, char** argv) {
    rescmd::setUsage(usage);
    rescmd::startup(argc, argv, "wqrmres");
    bool quiet = false;
    // The list type is char**, which a string literal cannot fill, so the word lives in a writable
    // array. allList has the same null-terminated form as a parsed list but is not heap memory and
    // must not reach FreeWords.
    static char kAll[] = "all";
    char* allList[] = {kAll, nullptr};
    char** ids = nullptr;
    char** users = nullptr;
    char** hosts = nullptr;
    char** groups = nullptr;
    char** cur = argv + 1;
    while (*cur) {
        const char* word = *cur;
        // Accepts only a dash with one character after it. The word after an option's values must
        // therefore be another option or the end of the line.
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
            case 'R': {
                // A second -R is refused, whereas a repeated -u, -g or -h replaces the earlier
                // list.
                if (ids) rescmd::usageExit(1);
                // The word all counts only directly after -R and stands alone: in -R all 12 the 12
                // reaches the option check, lacks a dash and ends in the usage message.
                if (*cur && std::strcmp(*cur, "all") == 0) {
                    ++cur;
                    ids = allList;
                    break;
                }
                int n = 0;
                // A missing value and a list that parses to no words both lead to the same noValue
                // report.
                char** list = rescmd::missing(*cur) ? nullptr : GetStrings2(&cur, &n);
                if (!list || n == 0) rescmd::noValue("reservationlist", "-R", false);
                ids = list;
                break;
            }
            case 'u':
            case 'g': {
                // The two options differ only in their target and messages. The flag selects the
                // variable to free and to assign, which works because both are lvalues of the same
                // type.
                const bool u = word[1] == 'u';
                if (rescmd::missing(*cur)) rescmd::noValue(u ? "userlist" : "grouplist", word, false);
                int n = 0;
                char** list = GetStrings2(&cur, &n);
                if (!list || n == 0) u ? rescmd::emptyUsers(true) : rescmd::emptyGroups(true);
                FreeWords(u ? users : groups);
                (u ? users : groups) = list;
                break;
            }
            case 'h': {
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 14, 314,
                             "%1$s: 7831-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             MyName);
                    rescmd::usageExit(1);
                }
                int n = 0;
                char** list = GetHosts2(&cur, &n);
                if (!list || n == 0) rescmd::emptyHosts(true);
                // The new list is parsed and checked before the old one is freed, so hosts never
                // points at released words.
                FreeWords(hosts);
                hosts = list;
                break;
            }
            default:
                rescmd::usageExit(1);
        }
    }
    // At least one selector is required. Running the command bare or with -q alone ends with the
    // usage text and status 1, and no request is sent.
    if (!ids && !users && !hosts && !groups) rescmd::usageExit(1);
    WqError* error = nullptr;
    int rc;
    {
        // silent lives only for the remove call, so the block ends before any result is reported.
        // rc is declared outside to outlast it.
        CmdQuietLibrary silent;
        rc = wq_remove_reservation(WQ_API_VERSION, &error, ids, users, hosts, groups);
    }
    // The caller owns the error object. The reports below use rc alone, and deleting a null
    // pointer has no effect when no object was set.
    delete error;
    // The address comparison tells the local all list from a parsed one; freeing the local array
    // would corrupt the heap.
    if (ids != allList) FreeWords(ids);
    FreeWords(users);
    FreeWords(hosts);
    FreeWords(groups);
    if (rc != 0) {
        // The general message appears only when reportFailure returns false, so a failure it
        // handled is not reported twice.
        if (!rescmd::reportFailure(rc, "wq_remove_reservation", "wqqres"))
            dprintfx(kCmdMsg, 45, 22, "%1$s: 7831-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "wq_remove_reservation()", reservation_rc(rc));
        // Only negative codes make the command fail: -3 exits with 1, while a positive code such
        // as 4 exits with 0 after its message.
        cmd_exit(rc < 0 ? 1 : 0);
    }
    // -q suppresses just this confirmation, since failures have been reported above without
    // looking at quiet. The text says the request was sent, not that every reservation is gone.
    if (!quiet)
        dprintfx(kCmdMsg, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                 MyName);
    cmd_exit(0);
}
