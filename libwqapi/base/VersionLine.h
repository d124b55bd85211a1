// The version line of every program: what the daemons', the starter's and
// the commands' -v prints and what the master's -V gathers from each
// program. One text for all, so that a site sees at a glance which build
// every program of a machine is.
#pragma once

#include <cstdio>
#include <cstring>

namespace wq {

inline constexpr const char* kReleaseText = "1.0.0";
inline constexpr const char* kBuildLevel = "waveq";
inline constexpr const char* kBuildDate = "2026/12/26";
inline constexpr const char* kBuildPlatform = "SLES  9.0";
// The protocol level the line ends with.
inline constexpr int kVersionLineLevel = 110;

// Prints "<name> <release>  <build level>  <date>  <platform>  110" on
// standard output for the program `program` (a path gives its base name);
// the commands print the same values through the message catalogue's
// line (set 1, number 1).
inline void print_version_line(const char* program) {
    const char* name = program ? program : "";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    std::printf("%-16s %s  %s  %s  %s  %d\n", name, kReleaseText, kBuildLevel, kBuildDate, kBuildPlatform,
                kVersionLineLevel);
    std::fflush(stdout);
}

// Whether the command line of a daemon whose options the framework reads
// (-f, -c directory, -C directory) asks for the version line: "-v" among
// the options, read left to right, the word after -c or -C being their
// directory and never an option.
inline bool version_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        if (std::strcmp(a, "-v") == 0) return true;
        if ((std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) && i + 1 < argc) ++i;
    }
    return false;
}

}  // namespace wq
