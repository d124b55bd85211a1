// The execute directory: its creation at start-up and the identifier check
// that every path built from a step identifier passes first.
#include "ExecuteDir.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "util/Debug.h"

namespace startd {

namespace {

// Looks at the half-open range from "from" up to but not including "to". An empty range is false,
// so an identifier with nothing where a number belongs is refused.
bool all_digits(const String& s, int from, int to) {
    if (from >= to) return false;
    for (int i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

// Accepts a host name followed by a job number and a step number, such as "node1.12.0": the last
// dot is at 8 with "0" after it, the dot before that at 5 with "12" between. The shortest form,
// "a.1.0", has five characters. A slash is not admitted, so the identifier stays a single path
// component.
bool valid_step_id(const String& id) {
    const int n = id.length();
    if (n < 5 || n > 320) return false;
    if (!std::isalnum(static_cast<unsigned char>(id[0]))) return false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
        // A dot at the end or two dots in a row fail, so no component is empty.
        if (c == '.' && (i + 1 == n || id[i + 1] == '.')) return false;
    }
    // The last two components are the job and step numbers.
    const int last = id.rfind('.');
    if (last <= 0 || !all_digits(id, last + 1, n)) return false;
    int prev = last - 1;
    while (prev >= 0 && id[prev] != '.') --prev;
    // The dot must lie past index 0, which leaves at least one character of host name.
    return prev > 0 && all_digits(id, prev + 1, last);
}

// An empty result means the identifier was refused, and the caller must test for it before using
// the path. A null prefix counts as none.
String step_path(const String& dir, const char* prefix, const String& id, const char* who) {
    if (!valid_step_id(id)) {
        dprintfx(D_ALWAYS, "%s: The step identifier \"%s\" is not valid; no file is touched for it.\n", who,
                 id.c_str());
        return String();
    }
    return dir + "/" + (prefix ? prefix : "") + id;
}

// Returns 0 when the directory exists or was made, else -1 with the reason in why, which may be
// null. Only the last component is made; a missing parent is an error.
int ensure_directory(const String& dir, unsigned mode, String* why) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is refused below even when it points to a
    // directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), mode) != 0) {
            if (why) *why = String::format("cannot make %s: %s", dir.c_str(), std::strerror(errno));
            return -1;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = String::format("%s exists and is not a directory", dir.c_str());
        return -1;
    }
    return 0;
}

// "PATH=/bin" becomes "PATH=/bin:/etc:/usr/etc"; the other entries keep their order and text.
std::vector<String> extended_environment(const std::vector<String>& env) {
    std::vector<String> out;
    bool path = false;
    for (const String& e : env) {
        if (std::strncmp(e.c_str(), "PATH", 4) == 0) {
            path = true;
            out.push_back(e + ":/etc:/usr/etc");
        } else {
            out.push_back(e);
        }
    }
    if (!path) out.push_back("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    return out;
}

}  // namespace startd
