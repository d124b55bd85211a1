// A process's CPU time as the kernel counts it, for benchmarks that time a
// daemon they started.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace benchproc {

// user + system CPU seconds of a process, every thread; -1 when unread.
inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> words;
    std::string w;
    for (size_t i = close + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            words.push_back(w);
            w.clear();
        } else {
            w += text[i];
        }
    }
    // After the name: state is word 0, utime word 11, stime word 12.
    if (words.size() < 13) return -1;
    return (std::atof(words[11].c_str()) + std::atof(words[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The one-minute load average.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

}  // namespace benchproc
