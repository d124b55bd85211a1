// Temporary directories and files for the configuration tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wq-config-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `text` to `name` in the directory; returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }

private:
    std::string path_;
};

// The source tree (set by the test registration), for fixtures and docs.
inline std::string source_dir() {
    const char* s = std::getenv("WQ_TEST_SRCDIR");
    return s ? s : ".";
}

inline std::string fixture(const std::string& name) {
    return source_dir() + "/libwqapi/config/tests/fixtures/" + name;
}
