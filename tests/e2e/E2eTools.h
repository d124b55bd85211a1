// Small helpers the end-to-end tests share.
#pragma once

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

}  // namespace wqe2e
