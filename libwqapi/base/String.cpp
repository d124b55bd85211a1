/*
 * Implements a text type that holds short texts inside the object and longer ones in a malloc
 * block, with rep() giving the current storage. The length excludes the terminating NUL, which
 * each change of the text writes anew, and cap_ excludes it too, hence the + 1 in the allocations.
 * Copies and assignments go through assign, which allocates exactly what is needed, while append
 * goes through reserve, which at least doubles. Null C strings are mostly taken as empty, and the
 * free functions at the end order null before any text.
 */
#include "base/String.h"

#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

String::String() : cap_(kInline - 1), len_(0) {
    inline_[0] = '\0';
}

String::String(const char* s) : String() {
    assign(s ? s : "", s ? static_cast<int>(std::strlen(s)) : 0);
}

String::String(const char* s, int n) : String() {
    assign(s ? s : "", s && n > 0 ? n : 0);
}

String::String(const String& o) : String() {
    assign(o.rep(), o.len_);
}

// An inline text is copied with its terminator; a heap block changes owner without copying. The
// source must then be reset, or both destructors would free the same block.
String::String(String&& o) noexcept : String() {
    if (!o.onHeap()) {
        std::memcpy(inline_, o.inline_, static_cast<size_t>(o.len_) + 1);
        len_ = o.len_;
    } else {
        heap_ = o.heap_;
        cap_ = o.cap_;
        len_ = o.len_;
    }
    o.resetInline();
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
    if (onHeap()) std::free(heap_);
}

String& String::operator=(const String& o) {
    if (this != &o) assign(o.rep(), o.len_);
    return *this;
}

String& String::operator=(String&& o) noexcept {
    if (this == &o) return *this;
    if (!o.onHeap()) {
        // Copying a short text keeps any block this object already has, ready for reuse.
        assign(o.inline_, o.len_);
    } else {
        if (onHeap()) std::free(heap_);
        heap_ = o.heap_;
        cap_ = o.cap_;
        len_ = o.len_;
    }
    o.resetInline();
    return *this;
}

String& String::operator=(const char* s) {
    if (!s) s = "";
    const char* own = rep();
    // The source may be a tail of this text, so it is copied out before the storage is rewritten.
    if (s >= own && s <= own + len_) {  // assigning from our own text
        String tmp(s);
        return *this = std::move(tmp);
    }
    assign(s, static_cast<int>(std::strlen(s)));
    return *this;
}

void String::reserve(int n) {
    if (n <= cap_) return;
    // Doubling keeps repeated appends cheap: with cap_ 30, a request for 31 gives 60 and one for
    // 100 gives 100.
    int ncap = cap_ * 2 > n ? cap_ * 2 : n;
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(ncap) + 1));
    if (!block) throw std::bad_alloc();
    // Must precede the change of heap_, since rep() has to find the old text here.
    std::memcpy(block, rep(), static_cast<size_t>(len_) + 1);
    if (onHeap()) std::free(heap_);
    heap_ = block;
    cap_ = ncap;
}

void String::assign(const char* s, int n) {
    if (n > cap_) {
        // The source may be our own text: copy before the old block goes.
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (!block) throw std::bad_alloc();
        std::memcpy(block, s, static_cast<size_t>(n));
        if (onHeap()) std::free(heap_);
        heap_ = block;
        cap_ = n;
    } else {
        // memmove, because the source may overlap the destination when it is part of this text.
        std::memmove(rep(), s, static_cast<size_t>(n));
    }
    len_ = n;
    rep()[n] = '\0';
}

void String::clear() {
    len_ = 0;
    rep()[0] = '\0';
}

String& String::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    // reserve could free the block s points into, so a piece of our own text is copied first. The
    // second call sees foreign text and goes straight on.
    if (s >= rep() && s <= rep() + len_) {
        String tmp(s, n);
        return append(tmp.rep(), tmp.len_);
    }
    reserve(len_ + n);
    std::memcpy(rep() + len_, s, static_cast<size_t>(n));
    len_ += n;
    rep()[len_] = '\0';
    return *this;
}

String& String::operator+=(const String& o) {
    return append(o.rep(), o.len_);
}
String& String::operator+=(const char* s) {
    return s ? append(s, static_cast<int>(std::strlen(s))) : *this;
}
String& String::operator+=(char c) {
    return append(&c, 1);
}
// Appends decimal digits, not a character code; the text form of BitVector writes its members this
// way.
String& String::operator+=(int v) {
    return *this += String(v);
}

int String::find(char c, int start) const {
    if (start < 0) start = 0;
    const char* r = rep();
    for (int i = start; i < len_; ++i)
        if (r[i] == c) return i;
    return -1;
}

int String::find(const char* s, int start) const {
    // start may equal the length, where only an empty s is found.
    if (!s || start < 0 || start > len_) return -1;
    const char* r = rep();
    const char* p = std::strstr(r + start, s);
    return p ? static_cast<int>(p - r) : -1;
}

int String::rfind(char c) const {
    const char* r = rep();
    for (int i = len_ - 1; i >= 0; --i)
        if (r[i] == c) return i;
    return -1;
}

String String::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return String();
    // A negative n means the rest of the text, and a longer n is cut: substr(4, 10) of "abcdef"
    // gives "ef".
    if (n < 0 || pos + n > len_) n = len_ - pos;
    return String(rep() + pos, n);
}

bool String::startsWith(const char* prefix) const {
    size_t n = prefix ? std::strlen(prefix) : 0;
    return n <= static_cast<size_t>(len_) && std::memcmp(rep(), prefix, n) == 0;
}

bool String::endsWith(const char* suffix) const {
    size_t n = suffix ? std::strlen(suffix) : 0;
    // The length test comes first, as a longer suffix would put the start of the comparison before
    // the text.
    return n <= static_cast<size_t>(len_) && std::memcmp(rep() + len_ - n, suffix, n) == 0;
}

String& String::toLower() {
    char* r = rep();
    // The cast matters: std::tolower is undefined for negative char values other than EOF.
    for (int i = 0; i < len_; ++i) r[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[i])));
    return *this;
}

String& String::toUpper() {
    char* r = rep();
    for (int i = 0; i < len_; ++i) r[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(r[i])));
    return *this;
}

String& String::strip() {
    char* r = rep();
    int b = 0, e = len_;
    while (b < e && std::isspace(static_cast<unsigned char>(r[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(r[e - 1]))) --e;
    if (b > 0 || e < len_) {
        // The ranges can overlap, hence memmove. For "  ab " b is 2 and e is 4, leaving length 2.
        std::memmove(r, r + b, static_cast<size_t>(e - b));
        len_ = e - b;
        r[len_] = '\0';
    }
    return *this;
}

int String::toInt(int dflt) const {
    // Without this test an empty text would give 0, as strtol stops at once on the terminator.
    if (len_ == 0) return dflt;
    char* end = nullptr;
    long v = std::strtol(rep(), &end, 10);
    // The number must reach the end of the text: " 12" gives 12, but "12 " and "12x" give dflt.
    return (end && *end == '\0') ? static_cast<int>(v) : dflt;
}

String String::vformat(const char* fmt, va_list ap) {
    String out;
    if (!fmt) return out;
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(out.rep(), static_cast<size_t>(out.cap_) + 1, fmt, ap);
    // n is the full length required even when the output was cut, so one retry after reserve is
    // enough.
    if (n > out.cap_) {
        out.reserve(n);
        std::vsnprintf(out.rep(), static_cast<size_t>(out.cap_) + 1, fmt, ap2);
    }
    va_end(ap2);
    // A formatting error (negative n) yields an empty text.
    out.len_ = n < 0 ? 0 : n;
    out.rep()[out.len_] = '\0';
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
    // Lengths are compared first, so memcmp stays within both texts.
    return a.len_ == b.len_ && std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.len_)) == 0;
}
bool operator==(const String& a, const char* b) {
    return std::strcmp(a.c_str(), b ? b : "") == 0;
}
bool operator<(const String& a, const String& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}
int compare(const String& a, const String& b) {
    return std::strcmp(a.c_str(), b.c_str());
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

// The copy comes from strdup, so the caller releases it with free, not delete.
char* strdupx(const char* s) {
    return s ? strdup(s) : nullptr;
}

int CmpNoCase(const String& a, const String& b) {
    return stricmp(a.c_str(), b.c_str());
}

// Hashes exactly the bytes that operator== compares, so equal texts get equal hashes.
size_t std::hash<String>::operator()(const String& s) const noexcept {
    return std::hash<std::string_view>()(std::string_view(s.c_str(), static_cast<size_t>(s.length())));
}

static_assert(sizeof(String) == 32, "records hold many texts: keep a text at 32 bytes");
