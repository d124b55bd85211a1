#include "util/String.h"

#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

String::String() : rep_(inline_), cap_(kInline - 1), len_(0) {
    inline_[0] = '\0';
}

String::String(const char* s) : String() {
    assign(s ? s : "", s ? static_cast<int>(std::strlen(s)) : 0);
}

String::String(const char* s, int n) : String() {
    assign(s ? s : "", s && n > 0 ? n : 0);
}

String::String(const String& o) : String() {
    assign(o.rep_, o.len_);
}

String::String(String&& o) noexcept : String() {
    if (o.rep_ == o.inline_) {
        std::memcpy(inline_, o.inline_, static_cast<size_t>(o.len_) + 1);
        len_ = o.len_;
    } else {
        rep_ = o.rep_;
        cap_ = o.cap_;
        len_ = o.len_;
        o.rep_ = o.inline_;
        o.cap_ = kInline - 1;
    }
    o.len_ = 0;
    o.inline_[0] = '\0';
}

String::String(int v) : String() {
    *this = format("%d", v);
}
String::String(long v) : String() {
    *this = format("%ld", v);
}
String::String(long long v) : String() {
    *this = format("%lld", v);
}
String::String(unsigned long long v) : String() {
    *this = format("%llu", v);
}
String::String(double v) : String() {
    *this = format("%f", v);
}

String::~String() {
    // Only a text whose capacity is above the inline size owns a heap block.
    if (cap_ > kInline - 1) std::free(rep_);
}

String& String::operator=(const String& o) {
    if (this != &o) assign(o.rep_, o.len_);
    return *this;
}

String& String::operator=(String&& o) noexcept {
    if (this == &o) return *this;
    if (o.rep_ == o.inline_) {
        assign(o.rep_, o.len_);
    } else {
        if (cap_ > kInline - 1) std::free(rep_);
        rep_ = o.rep_;
        cap_ = o.cap_;
        len_ = o.len_;
        o.rep_ = o.inline_;
        o.cap_ = kInline - 1;
    }
    o.len_ = 0;
    o.inline_[0] = '\0';
    return *this;
}

String& String::operator=(const char* s) {
    if (!s) s = "";
    if (s >= rep_ && s <= rep_ + len_) {  // assigning from our own text
        String tmp(s);
        return *this = std::move(tmp);
    }
    assign(s, static_cast<int>(std::strlen(s)));
    return *this;
}

void String::reserve(int n) {
    if (n <= cap_) return;
    int ncap = cap_ * 2 > n ? cap_ * 2 : n;
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(ncap) + 1));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, rep_, static_cast<size_t>(len_) + 1);
    if (cap_ > kInline - 1) std::free(rep_);
    rep_ = block;
    cap_ = ncap;
}

void String::assign(const char* s, int n) {
    if (n > cap_) {
        // The source may be our own text: copy before the old block goes.
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (!block) throw std::bad_alloc();
        std::memcpy(block, s, static_cast<size_t>(n));
        if (cap_ > kInline - 1) std::free(rep_);
        rep_ = block;
        cap_ = n;
    } else {
        std::memmove(rep_, s, static_cast<size_t>(n));
    }
    len_ = n;
    rep_[n] = '\0';
}

void String::clear() {
    len_ = 0;
    rep_[0] = '\0';
}

String& String::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    if (s >= rep_ && s <= rep_ + len_) {
        String tmp(s, n);
        return append(tmp.rep_, tmp.len_);
    }
    reserve(len_ + n);
    std::memcpy(rep_ + len_, s, static_cast<size_t>(n));
    len_ += n;
    rep_[len_] = '\0';
    return *this;
}

String& String::operator+=(const String& o) {
    return append(o.rep_, o.len_);
}
String& String::operator+=(const char* s) {
    return s ? append(s, static_cast<int>(std::strlen(s))) : *this;
}
String& String::operator+=(char c) {
    return append(&c, 1);
}
String& String::operator+=(int v) {
    return *this += String(v);
}

int String::find(char c, int start) const {
    if (start < 0) start = 0;
    for (int i = start; i < len_; ++i)
        if (rep_[i] == c) return i;
    return -1;
}

int String::find(const char* s, int start) const {
    if (!s || start < 0 || start > len_) return -1;
    const char* p = std::strstr(rep_ + start, s);
    return p ? static_cast<int>(p - rep_) : -1;
}

int String::rfind(char c) const {
    for (int i = len_ - 1; i >= 0; --i)
        if (rep_[i] == c) return i;
    return -1;
}

String String::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return String();
    if (n < 0 || pos + n > len_) n = len_ - pos;
    return String(rep_ + pos, n);
}

bool String::startsWith(const char* prefix) const {
    size_t n = prefix ? std::strlen(prefix) : 0;
    return n <= static_cast<size_t>(len_) && std::memcmp(rep_, prefix, n) == 0;
}

bool String::endsWith(const char* suffix) const {
    size_t n = suffix ? std::strlen(suffix) : 0;
    return n <= static_cast<size_t>(len_) && std::memcmp(rep_ + len_ - n, suffix, n) == 0;
}

String& String::toLower() {
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rep_[i])));
    return *this;
}

String& String::toUpper() {
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(rep_[i])));
    return *this;
}

String& String::strip() {
    int b = 0, e = len_;
    while (b < e && std::isspace(static_cast<unsigned char>(rep_[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(rep_[e - 1]))) --e;
    if (b > 0 || e < len_) {
        std::memmove(rep_, rep_ + b, static_cast<size_t>(e - b));
        len_ = e - b;
        rep_[len_] = '\0';
    }
    return *this;
}

int String::toInt(int dflt) const {
    if (len_ == 0) return dflt;
    char* end = nullptr;
    long v = std::strtol(rep_, &end, 10);
    return (end && *end == '\0') ? static_cast<int>(v) : dflt;
}

String String::vformat(const char* fmt, va_list ap) {
    String out;
    if (!fmt) return out;
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(out.rep_, static_cast<size_t>(out.cap_) + 1, fmt, ap);
    if (n > out.cap_) {
        out.reserve(n);
        std::vsnprintf(out.rep_, static_cast<size_t>(out.cap_) + 1, fmt, ap2);
    }
    va_end(ap2);
    out.len_ = n < 0 ? 0 : n;
    out.rep_[out.len_] = '\0';
    return out;
}

String String::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    String s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

bool operator==(const String& a, const String& b) {
    return a.len_ == b.len_ && std::memcmp(a.rep_, b.rep_, static_cast<size_t>(a.len_)) == 0;
}
bool operator==(const String& a, const char* b) {
    return std::strcmp(a.rep_, b ? b : "") == 0;
}
bool operator<(const String& a, const String& b) {
    return std::strcmp(a.rep_, b.rep_) < 0;
}
int compare(const String& a, const String& b) {
    return std::strcmp(a.rep_, b.rep_);
}

String operator+(const String& a, const String& b) {
    String r(a);
    r += b;
    return r;
}
String operator+(const String& a, const char* b) {
    String r(a);
    r += b;
    return r;
}
String operator+(const char* a, const String& b) {
    String r(a);
    r += b;
    return r;
}

int strcmpx(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return std::strcmp(a, b);
}

int stricmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcasecmp(a, b);
}

char* strdupx(const char* s) {
    return s ? strdup(s) : nullptr;
}

int CmpNoCase(const String& a, const String& b) {
    return stricmp(a.c_str(), b.c_str());
}

size_t std::hash<String>::operator()(const String& s) const noexcept {
    return std::hash<std::string_view>()(std::string_view(s.c_str(), static_cast<size_t>(s.length())));
}
