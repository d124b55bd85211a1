// wqtestpeer: a test-only program that plays any daemon or command. It
// runs a script (a file, or standard input) that connects or listens,
// writes transactions item by item and prints every item that comes back,
// one line each, on standard output. See tests/peer/README.md.
//
//   wqtestpeer [-t TIMEOUT_MS] [SCRIPT | -]
//
// Exit status: 0 when the script ran to its end, 1 when a command failed
// (an expectation, a connection, a read), 2 for a bad command line or
// script (every bad line is reported before anything runs).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Runner.h"
#include "Script.h"
#include "net/Auth.h"

namespace {

constexpr size_t kMaxScript = 16u << 20;

void usage() {
    std::fprintf(stderr, "usage: wqtestpeer [-t TIMEOUT_MS] [SCRIPT | -]\n");
}

bool read_all(std::istream& in, std::string& out) {
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return out.size() <= kMaxScript;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that the other side hangs up on reports it instead of dying.
    std::signal(SIGPIPE, SIG_IGN);
    int timeoutMs = 30000;
    int opt;
    while ((opt = getopt(argc, argv, "t:h")) != -1) {
        switch (opt) {
            case 't': {
                auto t = wqpeer::parse_int(optarg, 1, 3600000);
                if (!t) {
                    std::fprintf(stderr, "wqtestpeer: -t takes milliseconds (1 to 3600000)\n");
                    return 2;
                }
                timeoutMs = static_cast<int>(*t);
                break;
            }
            default:
                usage();
                return 2;
        }
    }
    if (argc - optind > 1) {
        usage();
        return 2;
    }
    std::string text;
    std::string name = optind < argc ? argv[optind] : "-";
    if (name == "-") {
        if (!read_all(std::cin, text)) {
            std::fprintf(stderr, "wqtestpeer: the script is larger than %zu bytes\n", kMaxScript);
            return 2;
        }
    } else {
        std::ifstream f(name, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "wqtestpeer: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
            return 2;
        }
        if (!read_all(f, text)) {
            std::fprintf(stderr, "wqtestpeer: %s is larger than %zu bytes\n", name.c_str(), kMaxScript);
            return 2;
        }
    }

    wqpeer::Script script;
    std::vector<wqpeer::ParseError> errors;
    if (!wqpeer::parse_script(text, script, errors)) {
        for (const auto& e : errors) std::fprintf(stderr, "wqtestpeer: %s: %s\n", name.c_str(), e.text().c_str());
        return 2;
    }

    if (const char* sock = std::getenv("WAVEQ_MUNGE_SOCKET"); sock && *sock) wq::auth_set_munge_socket(String(sock));

    wqpeer::RunOptions o;
    o.timeoutMs = timeoutMs;
    // Each line goes out at once: tests wait for lines in the output file.
    o.out = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    o.err = [&name](const std::string& line) {
        std::fprintf(stderr, "wqtestpeer: %s: %s\n", name.c_str(), line.c_str());
        std::fflush(stderr);
    };
    int rc = wqpeer::run_script(script, o);
    if (rc == 0) o.out("done");
    return rc;
}
