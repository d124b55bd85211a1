// Small file helpers of the integration tests: what a directory holds and
// a file written into a cluster's out/ directory. Header only.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "Cluster.h"

namespace wqtest {

// The names in `dir` but "." and ".." (none when it cannot be read).
inline std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Writes `text` as out/<name> of the cluster; its path.
inline std::string write_out_file(const Cluster& c, const std::string& name, const std::string& text) {
    std::string path = c.outDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

}  // namespace wqtest
