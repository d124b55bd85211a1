#include "DbConvert.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace wqdb {

namespace {

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

size_t skip_space(const std::string& s, size_t at) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    return at;
}

// The length of the operator at `at`, 0 when there is none.
size_t operator_length(const std::string& s, size_t at) {
    if (at >= s.size()) return 0;
    const char c = s[at];
    const char next = at + 1 < s.size() ? s[at + 1] : '\0';
    if (c == '!') return next == '=' ? 2 : 0;
    if (c == '<' || c == '>') return next == '=' ? 2 : 1;
    if (c == '=') return next == '<' || next == '=' || next == '>' ? 2 : 0;
    return 0;
}

}  // namespace

int convert_opsys(std::string& expression, const std::string& value) {
    static const std::string kWord = "OpSys";
    if (expression.empty()) return 0;
    std::string out;
    size_t copied = 0;
    int replaced = 0;
    for (size_t at = expression.find(kWord); at != std::string::npos; at = expression.find(kWord, at + 1)) {
        if (at < copied) continue;
        // Part of a longer name.
        if (at > 0 && word_char(expression[at - 1])) continue;
        size_t p = skip_space(expression, at + kWord.size());
        const size_t op = operator_length(expression, p);
        if (op == 0) continue;
        p = skip_space(expression, p + op);
        if (p >= expression.size() || expression[p] != '"') continue;
        out.append(expression, copied, p - copied);
        out += value;
        const size_t close = expression.find('"', p + 1);
        copied = close == std::string::npos ? expression.size() : close + 1;
        ++replaced;
        at = copied > 0 ? copied - 1 : 0;
    }
    if (replaced == 0) return 0;
    out.append(expression, copied, std::string::npos);
    expression = out;
    return replaced;
}

int rename_pair(const std::string& from, const std::string& to, std::string* failed) {
    if (std::rename((from + ".dir").c_str(), (to + ".dir").c_str()) != 0) {
        if (failed) *failed = from + ".dir";
        return -1;
    }
    if (std::rename((from + ".pag").c_str(), (to + ".pag").c_str()) != 0) {
        const int saved = errno;
        if (failed) *failed = from + ".pag";
        std::rename((to + ".dir").c_str(), (from + ".dir").c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

}  // namespace wqdb
