// Small helpers the start daemon's unit tests share: settings from a map,
// reading files back and a scratch directory.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "config/SettingSource.h"

namespace startdtest {

// The settings of a machine: each keyword its value, read from "test".
class Settings : public SettingSource {
public:
    explicit Settings(std::map<std::string, std::string> values) {
        for (auto& [k, v] : values) values_[k] = ConfigValue{String(k.c_str()), String(v.c_str()), String("test"), 1};
    }
    const ConfigValue* lookup(const char* keyword) const override {
        auto it = values_.find(keyword);
        return it == values_.end() ? nullptr : &it->second;
    }
    unsigned scopes() const override { return kScopeMachine; }

private:
    std::map<std::string, ConfigValue> values_;
};

// Whether anything (a dangling link too) stands at `path`.
inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory named `prefix` and six random characters for each
// test, removed with all it holds after it.
class ScratchDir : public ::testing::Test {
public:
    std::string dir;

protected:
    explicit ScratchDir(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string tmpl = prefix_ + "XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (dir.empty()) return;
        const pid_t p = ::fork();
        if (p == 0) {
            ::execl("/bin/rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(p, &status, 0);
    }

private:
    std::string prefix_;
};

}  // namespace startdtest
