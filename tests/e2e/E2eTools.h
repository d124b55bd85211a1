// Small helpers the end-to-end tests share.
#pragma once

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace wqe2e {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A step that runs until the file $1 appears (about a minute and a half at most).
inline constexpr const char* kGate =
    "#!/bin/sh\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done\n";

// A start time `seconds` from now as the reservation commands read it
// (HH:MM:SS).
inline std::string in_seconds(int seconds) {
    const time_t t = std::time(nullptr) + seconds;
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
    return buf;
}

}  // namespace wqe2e
