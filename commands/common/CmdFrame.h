// The frame every command program is built on: its name, its printers and
// catalogue, the ASCII and first-word checks, the configuration check, the
// local machine and active central manager, the -X cluster loop and the
// small routines the commands share.
#pragma once

#include <nl_types.h>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"

class Printer;
class ConfigSnapshot;
class WqMachine;
class ApiProcess;

// Process-wide values of a command program.
extern const char* MyName;
extern nl_catd catd;
extern String OfficialHostname;
extern WqMachine* MyMachine;
extern char* LogDir;
extern char* activeCM;
extern int Cmd_Debug;

// Flag word of every catalogued message.
inline constexpr uint64_t kCmdMsg = 0x83;

// The printers a command uses. Each is catalogued under MyName and holds
// one reference until cmd_release_printers().
struct CmdPrinters {
    Printer* out = nullptr;
    Printer* err = nullptr;
    Printer* null = nullptr;
};
enum CmdPrinterKind : unsigned { kCmdOut = 1, kCmdErr = 2, kCmdNull = 4 };

// Sets MyName and makes the printers of `kinds`; the output printer (or,
// without one, the error printer) becomes the default printer.
CmdPrinters& cmd_init(const char* name, unsigned kinds);
CmdPrinters& cmd_printers();
// While it lives, the error printer (when the command has one) is the
// default printer: for a failure the command reports on standard error.
class CmdErrorOutput {
public:
    CmdErrorOutput();
    ~CmdErrorOutput();
    CmdErrorOutput(const CmdErrorOutput&) = delete;
    CmdErrorOutput& operator=(const CmdErrorOutput&) = delete;

private:
    Printer* before_ = nullptr;
};
// While it lives, the library's own log lines go nowhere (the null
// printer, else the error printer): a command's standard output carries
// only what the command itself prints.
class CmdQuietLibrary {
public:
    CmdQuietLibrary();
    ~CmdQuietLibrary();
    CmdQuietLibrary(const CmdQuietLibrary&) = delete;
    CmdQuietLibrary& operator=(const CmdQuietLibrary&) = delete;

private:
    Printer* before_ = nullptr;
};
// Default printer none, every printer released (a count below zero aborts).
void cmd_release_printers();
// Releases the printers and exits with `status`.
[[noreturn]] void cmd_exit(int status);

// 7831-297 and status 1 when a word is not plain ASCII.
void cmd_ascii_check(int argc, char** argv);

using UsageFn = void (*)();
// When the first argument is -?, -H or -v: the short usage, the extended
// usage or the version banner, then status 0.
void cmd_first_word(int argc, char** argv, UsageFn usage, UsageFn extended);

// The version banner on the default printer.
void print_version();

// Creates the library's process object (which reads the configuration)
// with the printer `quiet` (kCmdErr for the query commands, kCmdNull for
// the command objects; one the command did not make stands for the output
// printer) as the default printer meanwhile. A WqError thrown by the
// creation is explained on the output printer and ends the command with
// status 1; no object at all is an internal error. The output printer is
// the default printer again afterwards. Later calls return the object.
ApiProcess* cmd_create_process(CmdPrinterKind quiet);

// The configuration check: creates the process object when the command has
// not (with the null printer, else the error printer, as the default
// meanwhile); 7831-023 and status 1 when it holds no configuration; then
// runs the process's start-up hook, whose negative result ends the command
// with status 1. Returns the snapshot.
std::shared_ptr<const ConfigSnapshot> cmd_config_check();

// 7831-023, a line naming the configuration file looked for, status 1.
[[noreturn]] void cmd_no_configuration();

// OfficialHostname, MyMachine, LogDir and activeCM from the configuration.
void cmd_locate(const ConfigSnapshot& config);

[[noreturn]] void InternalErrors();
[[noreturn]] void OutOfMemory();
void NewLine();
int p_imax(int value, int max);
int z_imax(int value, int max);
double p_dmax(double value, double max);

// Looks a category name up in a command's table: 0 with the code when known
// and not chosen yet, -2 with the code when chosen before, -1 with code -1
// when unknown.
using CheckUserFormatFn = int (*)(const char* name, const int* chosen, int count, int* code);
// Reads the "%category" words of -f or -r into `codes` (room for
// `capacity`). 0 when all were accepted, -1 otherwise.
int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count, CheckUserFormatFn check);

// The -X loop: one pass without names, else one per name, each with
// WQ_CLUSTER_LIST set to it (the texts live as long as the process).
class ClusterLoop {
public:
    explicit ClusterLoop(std::vector<String> names, bool banner);
    // Prepares the next pass; false after the last one.
    bool next();
    const String& current() const { return current_; }

private:
    std::vector<String> names_;
    bool banner_;
    size_t pos_ = 0;
    bool done_ = false;
    String current_;
};
