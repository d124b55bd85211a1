// The frame of the command programs.

#include "CmdFrame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "CmdHelpers.h"
#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "base/VersionLine.h"
#include "config/ConfigSnapshot.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Machine.h"

// Sets up and tears down what a command program shares: its name, message catalogue, printers and
// the globals describing the local host. cmd_init comes first, since messages need MyName and a
// default printer. cmd_config_check then obtains the process object and returns its configuration,
// from which cmd_locate fills the host globals. Fatal paths end in cmd_exit, which flushes,
// releases the printers and leaves. The printers sit in one static set that the scoped classes
// consult when they switch the default.
const char* MyName = "";
// The value catopen returns on failure, so catd counts as not open until a printer is made.
nl_catd catd = reinterpret_cast<nl_catd>(-1);
String OfficialHostname;
WqMachine* MyMachine = nullptr;
char* LogDir = nullptr;
char* activeCM = nullptr;
int Cmd_Debug = 0;

namespace {

constexpr const char* kCatalog = "waveq.cat";
constexpr uint64_t kOutFlags = 1;
constexpr uint64_t kErrFlags = 0x80000000ULL;
constexpr const char* kClusterListEmpty = "WQ_CLUSTER_LIST=";

CmdPrinters g_printers;

// The first printer opens the catalogue; the others share it.
Printer* makePrinter(PrinterObj* obj, uint64_t flags, const Printer* first) {
    Printer* p = new Printer(obj, flags);
    if (first)
        p->shareCatalog(*first);
    else
        p->catalog(kCatalog, MyName, 0);
    p->get_ref();
    catd = p->catd();
    return p;
}

// The printer deletes itself with its last reference and aborts the
// process on a count below zero.
void release(Printer*& p) {
    // A null printer is skipped and the pointer is cleared afterwards, so a second release does
    // nothing and the count is not dropped twice.
    if (p == nullptr) return;
    p->rel_ref();
    p = nullptr;
}

}  // namespace

CmdPrinters& cmd_init(const char* name, unsigned kinds) {
    // Only the pointer is kept, so the text must outlive its use here. It is set before any
    // printer is made because makePrinter opens the catalogue under it; the output printer comes
    // next so that the others can share its catalogue.
    MyName = name;
    dprintf_set_command(name);
    if (kinds & kCmdOut) g_printers.out = makePrinter(new PrinterToStdout(stdout, "stdout", 1), kOutFlags, nullptr);
    if (kinds & kCmdErr)
        g_printers.err = makePrinter(new PrinterToStderr(stderr, "stderr", 1), kErrFlags, g_printers.out);
    if (kinds & kCmdNull) {
        // If this fails, null stays unset and the quiet paths use the error printer.
        FILE* devnull = fopen("/dev/null", "a");
        if (devnull != nullptr) {
            // Catalogue only; catd stays the error printer's.
            nl_catd kept = catd;
            g_printers.null = makePrinter(new PrinterToFile(devnull, nullptr, 1, true), kOutFlags,
                                          g_printers.out ? g_printers.out : g_printers.err);
            catd = kept;
        }
    }
    Printer::setDefPrinter(g_printers.out ? g_printers.out : g_printers.err);
    return g_printers;
}

CmdErrorOutput::CmdErrorOutput() : before_(Printer::getDefPrinter()) {
    if (g_printers.err) Printer::setDefPrinter(g_printers.err);
}

CmdErrorOutput::~CmdErrorOutput() {
    // The error printer is tested again because cmd_release_printers may have run meanwhile; it is
    // null then, and the saved printer must not become the default.
    if (g_printers.err && before_) Printer::setDefPrinter(before_);
}

CmdQuietLibrary::CmdQuietLibrary() : before_(Printer::getDefPrinter()) {
    Printer* quiet = g_printers.null ? g_printers.null : g_printers.err;
    if (quiet) Printer::setDefPrinter(quiet);
}

CmdQuietLibrary::~CmdQuietLibrary() {
    if ((g_printers.null || g_printers.err) && before_) Printer::setDefPrinter(before_);
}

CmdPrinters& cmd_printers() {
    return g_printers;
}

void cmd_release_printers() {
    // The default is cleared first so that nothing prints through a released printer.
    Printer::setDefPrinter(nullptr);
    release(g_printers.null);
    release(g_printers.err);
    release(g_printers.out);
}

void cmd_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    cmd_release_printers();
    exit(status);
}

void cmd_ascii_check(int argc, char** argv) {
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(kCmdMsg, 15, 89,
                 "%1$s: 7831-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        cmd_exit(1);
    }
}

void cmd_first_word(int argc, char** argv, UsageFn usage, UsageFn extended) {
    if (argc < 2 || argv[1] == nullptr || argv[1][0] != '-') return;
    // Only the second character counts, so -version acts like -v, and a lone - falls to the
    // default. The cases need no break because cmd_exit doesn't return.
    switch (argv[1][1]) {
        case '?':
            usage();
            cmd_exit(0);
        case 'H':
            extended();
            cmd_exit(0);
        case 'v':
            print_version();
            cmd_exit(0);
        default:
            return;
    }
}

void print_version() {
    // The daemons' line, from the same constants.
    dprintfx(kCmdMsg, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, wq::kReleaseText, wq::kBuildLevel,
             wq::kBuildDate, wq::kBuildPlatform, wq::kVersionLineLevel);
}

ApiProcess* cmd_create_process(CmdPrinterKind quiet) {
    if (ApiProcess::theApiProcess != nullptr) return ApiProcess::theApiProcess;
    Printer* during = quiet == kCmdNull ? g_printers.null : (quiet == kCmdErr ? g_printers.err : g_printers.out);
    Printer* after = g_printers.out ? g_printers.out : g_printers.err;
    if (during != nullptr) Printer::setDefPrinter(during);
    ApiProcess* process = nullptr;
    try {
        process = ApiProcess::create(1);
    } catch (WqError* e) {
        // Switched back before explain() so that its text is not lost to a quiet printer. The
        // error arrives as a pointer, and this handler deletes it.
        Printer::setDefPrinter(after);
        if (e != nullptr) e->explain(1);
        delete e;
        cmd_exit(1);
    }
    // The output printer becomes the default here, not the one that was default on entry.
    Printer::setDefPrinter(after);
    if (process == nullptr) InternalErrors();
    return process;
}

void cmd_no_configuration() {
    dprintfx(kCmdMsg, 1, 16, "%1$s: 7831-023 Could not obtain configuration data.\n", MyName);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, config_location_text().c_str());
    cmd_exit(1);
}

std::shared_ptr<const ConfigSnapshot> cmd_config_check() {
    ApiProcess* process = cmd_create_process(g_printers.null ? kCmdNull : kCmdErr);
    std::shared_ptr<const ConfigSnapshot> config = process->theConfig();
    if (!config) cmd_no_configuration();
    if (ApiProcess::StartupHook* hook = process->startupHook())
        if (hook->setup() < 0) cmd_exit(1);
    return config;
}

void cmd_locate(const ConfigSnapshot& config) {
    OfficialHostname = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->hostName() : config.hostName();
    MyMachine = Machine::find_machine(OfficialHostname.c_str());
    String log = config.machineSettings(OfficialHostname.c_str()).getString(wq::setting::LOG);
    // The old text is freed so that the function can run again; LogDir and activeCM must therefore
    // hold malloc memory or null.
    free(LogDir);
    LogDir = log.empty() ? nullptr : strdupx(log.c_str());
    free(activeCM);
    activeCM = ReadCmRec(LogDir);
    // With no recorded manager the first configured one is taken, and with none configured
    // activeCM stays null.
    if (activeCM == nullptr) {
        std::vector<String> cms = config.centralManagers();
        if (!cms.empty()) activeCM = strdupx(cms.front().c_str());
    }
}

void InternalErrors() {
    dprintfx(kCmdMsg, 7, 32, "%1$s: 7831-176 Internal errors detected. Exiting.\n", MyName);
    cmd_exit(1);
}

void OutOfMemory() {
    dprintfx(kCmdMsg, 1, 9, "%1$s: 7831-010 Unable to allocate memory.\n", MyName);
    cmd_exit(1);
}

void NewLine() {
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
}

// With max 10, -5 gives 0 here and -1 in z_imax, while 12 gives 10 in both.
int p_imax(int value, int max) {
    return value < 0 ? 0 : (value > max ? max : value);
}
int z_imax(int value, int max) {
    return value < 0 ? -1 : (value > max ? max : value);
}
double p_dmax(double value, double max) {
    return value < 0 ? 0 : (value > max ? max : value);
}

int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count, CheckUserFormatFn check) {
    *count = 0;
    // No words left gives -1 without a message, while a first word without % gives 0 and a count
    // of 0.
    if (**cursor == nullptr) return -1;
    if ((**cursor)[0] != '%') return 0;
    int result = 0;
    int stored = 0;
    while (**cursor != nullptr && (**cursor)[0] == '%') {
        int code = -1;
        int rc = check(**cursor + 1, codes, stored, &code);
        if (rc == -1) {
            dprintfx(kCmdMsg, 15, 88,
                     "%1$s: 7831-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        } else if (rc == -2) {
            dprintfx(kCmdMsg, 15, 85,
                     "%1$s: 7831-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        }
        // Rejected words take a slot as well. The count keeps rising past capacity: three words
        // with room for two store two codes and give a count of 3.
        if (stored < capacity) codes[stored++] = code;
        (*count)++;
        (*cursor)++;
    }
    return result;
}

ClusterLoop::ClusterLoop(std::vector<String> names, bool banner) : names_(std::move(names)), banner_(banner) {}

bool ClusterLoop::next() {
    if (done_) return false;
    if (names_.empty()) {
        putenv(const_cast<char*>(kClusterListEmpty));
        done_ = true;
        return true;
    }
    if (pos_ >= names_.size()) {
        // The last cluster's name stays in the environment.
        done_ = true;
        return false;
    }
    putenv(const_cast<char*>(kClusterListEmpty));
    current_ = names_[pos_++];
    // putenv keeps the pointer, so each text lives as long as the process.
    static std::deque<std::string> texts;
    // A deque doesn't move its elements on push_back, so the pointers held by the environment stay
    // valid. In a vector, growth would move short texts stored inside the string objects.
    texts.push_back(std::string("WQ_CLUSTER_LIST=") + current_.c_str());
    putenv(texts.back().data());
    if (banner_)
        dprintfx(kCmdMsg, 1, 122, "=================== Cluster %1$s ====================================\n\n",
                 current_.c_str());
    return true;
}
