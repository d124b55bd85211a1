// Small helpers the end-to-end tests share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// The same, writing its process id into $1.pid first.
inline constexpr const char* kPidGate =
    "#!/bin/sh\necho $$ > \"$1.pid\"\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + "
    "1)); done\n";

// The state letter of /proc/<pid>/stat ('T' stopped); 0 when unreadable.
inline char proc_state(const std::string& pid) {
    const std::string st = read_file("/proc/" + pid + "/stat");
    const size_t close = st.rfind(')');
    return close == std::string::npos || close + 2 >= st.size() ? 0 : st[close + 2];
}

// Writes `text` into `path` with `mode`, owned by uid:gid (a job's files
// belong to its owner); the error, or empty when it was written.
inline std::string write_owned(const std::string& path, const std::string& text, int mode, uid_t uid, gid_t gid) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) return "cannot write " + path;
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || ::chown(path.c_str(), uid, gid) != 0)
        return path + ": " + std::strerror(errno);
    return "";
}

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
