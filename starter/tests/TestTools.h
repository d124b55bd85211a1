// Small helpers the starter's process tests share: running a system tool,
// reading and writing files, and reading a process's state from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace startertest {

// Runs argv (its first word a full path) with its output discarded; its
// exit status, or -1 when it did not exit.
inline int tool(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A shell script at `path`, mode 0755.
inline void writeScript(const std::string& path, const std::string& body) {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
    f.close();
    chmod(path.c_str(), 0755);
}

// Field `n` (1-based, as proc(5) counts them) of /proc/<pid>/stat for
// n >= 3: the state letter for 3, else the number; -1 when unreadable.
inline long statField(pid_t pid, int n) {
    std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = st.rfind(')');
    if (close == std::string::npos || close + 2 >= st.size()) return -1;
    std::istringstream in(st.substr(close + 2));
    std::string word;
    for (int i = 3; i <= n && in >> word; ++i)
        if (i == n) return i == 3 ? word[0] : std::atol(word.c_str());
    return -1;
}

inline char procState(pid_t pid) {
    long s = statField(pid, 3);
    return s < 0 ? '?' : static_cast<char>(s);
}

// Runs and has not ended (a process waiting for its parent has).
inline bool alive(pid_t pid) {
    return kill(pid, 0) == 0 && procState(pid) != 'Z';
}

// A user made for a test (no home directory, shell /bin/sh) with a primary
// group and `extra` supplementary groups of its own; all are removed with
// the object.
struct TestUser {
    std::string name;
    std::vector<std::string> groups;  // the primary group first
    bool made = false;

    ::testing::AssertionResult make(const std::string& prefix, int extra = 0) {
        std::random_device rd;
        std::string tag = std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        name = prefix + tag;
        std::string supplementary;
        for (int i = 0; i <= extra; ++i) {
            std::string g = prefix + (i == 0 ? std::string("g") : "x" + std::to_string(i)) + tag;
            if (tool({"/usr/sbin/groupadd", g}) != 0) return ::testing::AssertionFailure() << "groupadd " << g;
            groups.push_back(g);
            if (i > 0) supplementary += (supplementary.empty() ? "" : ",") + g;
        }
        std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", "-g", groups[0]};
        if (!supplementary.empty()) argv.insert(argv.end(), {"-G", supplementary});
        argv.push_back(name);
        if (tool(argv) != 0) return ::testing::AssertionFailure() << "useradd " << name;
        made = true;
        return ::testing::AssertionSuccess();
    }
    ~TestUser() {
        if (made) {
            EXPECT_EQ(tool({"/usr/sbin/userdel", name}), 0);
        }
        for (const std::string& g : groups) EXPECT_EQ(tool({"/usr/sbin/groupdel", g}), 0);
    }
};

}  // namespace startertest
