// Logging through the 64-bit category word, the category table every
// program carries, and the fatal routine.
#pragma once

#include <cstdint>

#include "base/String.h"

// Categories by bit. Several names share a bit where the programs agree to
// log under one category of their own name.
inline constexpr uint64_t D_ALWAYS = 1ULL << 0;
inline constexpr uint64_t D_NOHEADER = 1ULL << 1;
inline constexpr uint64_t D_TERMLOG = 1ULL << 2;
inline constexpr uint64_t D_DAEMON = 1ULL << 3;
inline constexpr uint64_t D_THREAD = 1ULL << 4;
inline constexpr uint64_t D_LOCKING = 1ULL << 5;
inline constexpr uint64_t D_STREAM = 1ULL << 6;
inline constexpr uint64_t D_NLS = 1ULL << 7;  // a catalogued message
inline constexpr uint64_t D_SYSCALLS = 1ULL << 8;
inline constexpr uint64_t D_CKPT = 1ULL << 9;
inline constexpr uint64_t D_XDR = 1ULL << 10;
inline constexpr uint64_t D_SDO = 1ULL << 10;
inline constexpr uint64_t D_MALLOC = 1ULL << 11;
inline constexpr uint64_t D_LOAD = 1ULL << 12;
inline constexpr uint64_t D_EXPR = 1ULL << 13;
inline constexpr uint64_t D_PROC = 1ULL << 14;
inline constexpr uint64_t D_JOB = 1ULL << 15;
inline constexpr uint64_t D_MACHINE = 1ULL << 16;
inline constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
inline constexpr uint64_t D_FILES = 1ULL << 18;
inline constexpr uint64_t D_STANZAS = 1ULL << 19;
inline constexpr uint64_t D_NEGOTIATE = 1ULL << 20;
inline constexpr uint64_t D_SCHEDD = 1ULL << 20;
inline constexpr uint64_t D_STARTD = 1ULL << 20;
inline constexpr uint64_t D_GUI_DEBUG = 1ULL << 20;
inline constexpr uint64_t D_STARTER = 1ULL << 20;
inline constexpr uint64_t D_HIERARCHICAL = 1ULL << 21;
inline constexpr uint64_t D_DEVELOPMENT = 1ULL << 22;
inline constexpr uint64_t D_SWITCH = 1ULL << 23;
inline constexpr uint64_t D_NQS = 1ULL << 24;
inline constexpr uint64_t D_ADAPTER = 1ULL << 25;
inline constexpr uint64_t D_QUEUE = 1ULL << 26;
inline constexpr uint64_t D_KERNEL = 1ULL << 27;
inline constexpr uint64_t D_AFS = 1ULL << 28;
inline constexpr uint64_t D_ACCOUNT = 1ULL << 29;
inline constexpr uint64_t D_DCE = 1ULL << 30;
inline constexpr uint64_t D_SECURITY = 1ULL << 30;
inline constexpr uint64_t D_SEVERE = 1ULL << 31;
inline constexpr uint64_t D_RESERVATION = 1ULL << 32;
inline constexpr uint64_t D_REFCOUNT = 1ULL << 33;
inline constexpr uint64_t D_RESOURCE = 1ULL << 34;
inline constexpr uint64_t D_VEVEZO = 1ULL << 35;
inline constexpr uint64_t D_SANDBOX = 1ULL << 61;
inline constexpr uint64_t D_RESERVED1 = 1ULL << 62;
inline constexpr uint64_t D_RESERVED2 = 1ULL << 63;

inline constexpr int kDebugFlagCount = 45;
extern const char* const DebugFlagNames[kDebugFlagCount];
extern const uint64_t DebugFlagValues[kDebugFlagCount];

// Log one line (or several) under the categories in `flags`. The line is
// written when any of its categories is enabled; D_ALWAYS always is.
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A catalogued message: the text of (set, number) from the catalogue, or
// `fmt` when the catalogue has none. Its first argument is the program name.
void dprintfx(uint64_t flags, int set, int number, const char* fmt, ...);
// Catches the mistake of passing the old two-halves word with a zero high
// half (the zero would become the format).
void dprintfx(uint64_t flags, int, const char* fmt, ...) = delete;

// True when any category of `flags` is enabled in this process.
bool dprintf_flag_is_set(uint64_t flags);
// The same test on the category word given as its low and high halves.
bool dprintf_flag_is_set(uint32_t low, uint32_t high);

// The program name that catalogued messages take as their "%1$s".
const char* dprintf_command();

// Formats a line as dprintfx would print it (header unless D_NOHEADER)
// into `buf`, whatever categories are enabled.
void dprintfToBuf(String& buf, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(String& buf, uint64_t flags, int set, int number, const char* fmt, ...);
void dprintfToBuf(String& buf, uint64_t flags, int, const char* fmt, ...) = delete;

// Parses a list of category names ("D_LOCKING D_FULLDEBUG"), separated by
// blanks, tabs or commas and matched without case, into `word` (the bits of
// the known names; `word` is set, not or-ed). Returns the number of unknown
// names and lists them, blank separated, in `unknown` when given.
int dprintf_parse_flags(const char* text, uint64_t* word, String* unknown = nullptr);
// The names of the categories in `word`, blank separated, in bit order
// (the first name of a shared bit).
String dprintf_flags_text(uint64_t word);

// Fatal error: logs the message with the source file and line and ends the
// process with _wqexcept_Exit. Use the WQEXCEPT macro, which sets them.
extern int _wqexcept_Line;
extern const char* _wqexcept_File;
extern int _wqexcept_Exit;
[[noreturn]] void wqexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define WQEXCEPT(...)              \
    do {                           \
        _wqexcept_Line = __LINE__; \
        _wqexcept_File = __FILE__; \
        _wqexcept_Exit = 1;        \
        wqexcept(__VA_ARGS__);     \
    } while (0)
