// Every installed program's -v prints its version line and ends, leaving
// nothing behind: the programs come from the install rules themselves
// (cmake --install into the test's directory), each runs with the cluster's
// configuration, and afterwards no process runs a program of that install.
// wqctl version (the master's -V) names every installed program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace {

using namespace wqtest;

std::vector<std::string> programs_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The processes whose program lies under `prefix`, as "pid path".
std::vector<std::string> running_under(const std::string& prefix) {
    std::vector<std::string> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char exe[PATH_MAX + 1] = {0};
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, PATH_MAX);
        if (n <= 0) continue;  // gone meanwhile, or a kernel thread
        const std::string path(exe, static_cast<size_t>(n));
        if (path.rfind(prefix, 0) == 0) found.push_back(std::string(e->d_name) + " " + path);
    }
    ::closedir(d);
    return found;
}

// The first word of the output, up to a blank or a colon.
std::string first_word(const std::string& out) {
    const size_t end = out.find_first_of(" \t:\n");
    return out.substr(0, end);
}

TEST(Versions, EveryInstalledProgramPrintsItsVersionLineAndLeavesNothingRunning) {
    if (!running_as_root()) GTEST_SKIP() << "the master's -V runs the daemons' programs as root";
    ClusterSpec spec;
    spec.machine("node1", "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    const std::string prefix = c.dir() + "/install";
    RunResult install = c.run("", {WQ_CMAKE, "--install", build_dir(), "--prefix", prefix}, Ms(120000));
    ASSERT_TRUE(install.status.ok()) << install.describe();
    const std::string bin = prefix + "/bin";
    const std::vector<std::string> installed = programs_in(bin);
    ASSERT_GE(installed.size(), 30u) << "the install holds " << installed.size() << " programs";
    c.spec().set("BIN", bin);
    ASSERT_TRUE(c.writeFiles());

    for (const std::string& p : installed) {
        SCOPED_TRACE(p);
        RunResult r = c.run("node1", {bin + "/" + p, "-v"}, Ms(30000));
        // The starter's -v has always ended with status 1.
        EXPECT_TRUE(r.status.exitedWith(p == "Waveq_starter" ? 1 : 0)) << r.describe();
        EXPECT_EQ(first_word(r.out), p) << r.describe();
        EXPECT_NE(r.out.find("110"), std::string::npos) << r.describe();
    }
    // wqctl version: the master's -V on this machine names each program.
    RunResult all = c.run("node1", {bin + "/wqctl", "version"}, Ms(120000));
    EXPECT_TRUE(all.status.ok()) << all.describe();
    std::set<std::string> named;
    std::istringstream lines(all.out);
    for (std::string l; std::getline(lines, l);) named.insert(first_word(l));
    for (const std::string& p : installed) EXPECT_TRUE(named.count(p)) << p << " is not named:\n" << all.out;

    // Nothing stays behind: no process runs a program of the install.
    EXPECT_TRUE(
        c.waitFor([&] { return running_under(prefix + "/").empty(); }, Ms(20000), "no process of the install left"))
        << [&] {
               std::string t;
               for (const std::string& l : running_under(prefix + "/")) t += l + "\n";
               return t;
           }();
}

}  // namespace
