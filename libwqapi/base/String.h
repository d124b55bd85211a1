// The system's text type. Short texts (up to 23 characters) live in an
// inline buffer; longer ones on the heap, and the buffer then holds the
// pointer to them. 32 bytes: records hold dozens of texts each, and a
// daemon holds many thousands of records.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>

class String {
public:
    static constexpr int kInline = 24;

    String();
    String(const char* s);  // NOLINT: implicit from C text by design
    String(const char* s, int n);
    String(const String& o);
    String(String&& o) noexcept;
    explicit String(int v);
    explicit String(long v);
    explicit String(long long v);
    explicit String(unsigned long long v);
    explicit String(double v);
    ~String();

    String& operator=(const String& o);
    String& operator=(String&& o) noexcept;
    String& operator=(const char* s);

    String& operator+=(const String& o);
    String& operator+=(const char* s);
    String& operator+=(char c);
    String& operator+=(int v);
    String& append(const char* s, int n);

    const char* c_str() const { return onHeap() ? heap_ : inline_; }
    int length() const { return len_; }
    bool empty() const { return len_ == 0; }
    int capacity() const { return cap_; }
    void clear();
    char operator[](int i) const { return (i >= 0 && i < len_) ? c_str()[i] : '\0'; }

    // First index of c or of s at or after start, -1 when absent.
    int find(char c, int start = 0) const;
    int find(const char* s, int start = 0) const;
    int rfind(char c) const;
    String substr(int pos, int n = -1) const;
    bool startsWith(const char* prefix) const;
    bool endsWith(const char* suffix) const;
    String& toLower();
    String& toUpper();
    String& strip();  // leading and trailing white space
    int toInt(int dflt = 0) const;

    // printf-style construction; positional arguments are supported.
    static String format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static String vformat(const char* fmt, va_list ap);

    friend bool operator==(const String& a, const String& b);
    friend bool operator==(const String& a, const char* b);
    friend bool operator<(const String& a, const String& b);
    friend int compare(const String& a, const String& b);

private:
    void reserve(int n);  // makes room for n characters (keeps the text)
    void assign(const char* s, int n);
    // Only a text whose capacity is above the inline size owns a heap block.
    bool onHeap() const { return cap_ > kInline - 1; }
    char* rep() { return onHeap() ? heap_ : inline_; }
    const char* rep() const { return c_str(); }
    // Back to the empty inline text, forgetting (not freeing) a heap block.
    void resetInline() {
        cap_ = kInline - 1;
        len_ = 0;
        inline_[0] = '\0';
    }

    union {
        char inline_[kInline];
        char* heap_;
    };
    int cap_;  // characters that fit, not counting the terminator
    int len_;
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
inline bool operator!=(const String& a, const String& b) {
    return !(a == b);
}
inline bool operator!=(const String& a, const char* b) {
    return !(a == b);
}
inline bool operator>(const String& a, const String& b) {
    return b < a;
}

// Null-safe helpers of the library: a null pointer compares below every text
// and strdupx of null gives null.
int strcmpx(const char* a, const char* b);
int stricmp(const char* a, const char* b);
char* strdupx(const char* s);

// Case-insensitive comparison used where names are matched without case.
int CmpNoCase(const String& a, const String& b);

template <>
struct std::hash<String> {
    size_t operator()(const String& s) const noexcept;
};
