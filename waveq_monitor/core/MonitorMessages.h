// How the monitor prints its messages: which ones the debug flags let
// through, the text by catalogue set and number (the given text when the
// catalogue has none), the time stamp in front, how much of the old text
// the messages pane drops to stay within its limit, and the debug and
// refresh settings of the main menus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "MonitorCommands.h"

namespace xwq {

// The debug flag bits the monitor names (the Debug2 menu).
inline constexpr uint64_t kDAlways = 0x1;
inline constexpr uint64_t kDNoHeader = 0x2;
inline constexpr uint64_t kDTermLog = 0x4;
inline constexpr uint64_t kDCatalogue = 0x80;  // a message's flag word only
inline constexpr uint64_t kDXdr = 0x400;
inline constexpr uint64_t kDMalloc = 0x800;
inline constexpr uint64_t kDLoad = 0x1000;
inline constexpr uint64_t kDProc = 0x4000;
inline constexpr uint64_t kDFullDebug = 0x20000;
inline constexpr uint64_t kDFiles = 0x40000;
inline constexpr uint64_t kDStanzas = 0x80000;
inline constexpr uint64_t kDGuiDebug = 0x100000;

// The flag words of the monitor's own messages.
inline constexpr uint64_t kMsgCatalogue = 0x81;
inline constexpr uint64_t kMsgCatalogueNoStamp = 0x83;
inline constexpr uint64_t kMsgPlain = 0x1;
inline constexpr uint64_t kMsgPlainNoStamp = 0x3;
inline constexpr uint64_t kMsgDebug = 0x20000;

// The flags at start: the always-printed messages, and the files flag the
// command layer sets when it starts.
inline constexpr uint64_t kStartDebugFlags = kDAlways | kDFiles;

// A message is formatted into a buffer of this size; longer text is cut.
inline constexpr size_t kMessageBuffer = 24832;

inline constexpr const char* kDefaultStampFormat = "%m/%d %02H:%02M:%02S";
// The time stamp is at most this long.
inline constexpr size_t kStampWidth = 14;

// One message: its flag word, where the catalogue keeps its text (set and
// number, used when the flag word has the catalogue bit), the text to use
// when the catalogue has none, and the values of its conversions.
struct Message {
    uint64_t flags = kMsgPlain;
    int set = 0;
    int number = 0;
    std::string format;
    std::vector<std::string> args;
};
Message catalogued(int set, int number, std::string format, std::vector<std::string> args = {});
Message plain(std::string text);

// The catalogue's text of set/number, or null. An empty function stands
// for no catalogue.
using Catalogue = std::function<const char*(int set, int number)>;
// The system's message catalogue of that name; empty when it cannot be
// opened (then every message uses its given text).
Catalogue openCatalogue(const char* name);
std::string catalogueText(const Catalogue& cat, int set, int number, const std::string& fallback);

// Fills the conversions of a printf-style format ("%s", "%d", "%ld",
// "%1$s", widths, "%%") with the given texts, in order or by position;
// the values are never read as formats themselves. A conversion without a
// value is left empty.
std::string fillFormat(const std::string& format, const std::vector<std::string>& args);

// The pieces one message prints: nothing when its flags share no bit with
// the debug flags; else the time stamp with its blank (empty when the
// message or the debug flags have the no-header bit) and the text, cut to
// the message buffer.
struct Printed {
    bool shown = false;
    std::string stamp;
    std::string text;
};
Printed printMessage(const Message& m, uint64_t debugFlags, const Catalogue& cat, time_t now);
// `format` applied to the local time, cut to kStampWidth.
std::string timeStamp(const std::string& format, time_t now);

// How many characters from the start of the pane go before `incoming`
// more are added, for a pane that keeps at most `limit` (0: no limit):
// when the pane would grow past it, everything up to and including the
// first line end at or after the position equal to the new text's length;
// nothing when there is no line end from there on.
size_t paneDropCount(const std::string& pane, size_t incoming, size_t limit);

// The Debug2 menu: entry names and their flag words, in menu order.
struct DebugEntry {
    const char* name;
    uint64_t bits;
};
const std::vector<DebugEntry>& debugEntries();
// Switches the bits off when any of them is on, else on; the message says
// which, and is printed before the change.
Message toggleDebug(uint64_t& debugFlags, uint64_t bits);

// A refresh interval typed by the user (a decimal text; anything else
// reads as 0): 0 cancels, below 60 becomes 60 unless the GUI debug flag
// is on. `seconds` is the new interval, the messages say what was done.
struct RefreshChange {
    int seconds = 0;
    std::vector<Message> messages;
};
RefreshChange refreshInterval(const std::string& text, bool jobs, uint64_t debugFlags);

// Said when the machine refresh is set, under DCE security, to a user who
// is not an administrator: the user's principal and the administrators'
// group (each empty when unknown). Nothing otherwise.
std::vector<Message> dceAdminNotice(bool dceEnabled, bool isAdmin, const std::string& principal,
                                    const std::string& adminGroup);

// What Restart runs: the full edition beside `selfPath` (the running
// program) with -debug, as one argument vector.
Argv restartCommand(const std::string& selfPath);

// What the File entry Reservations runs: the configured tool alone as the
// program, or nothing when no tool is configured.
struct ReservationStart {
    Argv argv;  // empty: nothing to start
    Message message;
};
ReservationStart reservationStart(const std::string& tool);

// The help text of a help number: from the user's catalogue, else from
// the C locale's, else the words that say there is none.
std::string helpText(const Catalogue& user, const Catalogue& cLocale, int number);
// The help window's title: the program, "Help" and the text's first line.
std::string helpTitle(const std::string& program, const Catalogue& user, const std::string& text);

}  // namespace xwq
