// Messages a library call leaves for its caller.
#include "api/WqError.h"

#include <cstdarg>

#include "log/Debug.h"
#include "log/Printer.h"

namespace {

// Catalogued, no header: the flag word of command messages.
constexpr uint64_t kMsgFlags = 0x83;

// Text of up to 8192 bytes comes back unchanged. A longer one is reduced to its first 8192 bytes
// and then to the last newline among them: with that newline at index 8000, 8001 bytes stay.
// Without such a newline past index 0 a newline is appended, so the result can be 8193 bytes long.
String cut(const String& text) {
    if (static_cast<size_t>(text.length()) <= WqError::kMaxText) return text;
    std::string t(text.c_str(), WqError::kMaxText);
    size_t nl = t.rfind('\n');
    if (nl != std::string::npos && nl > 0)
        t.resize(nl + 1);
    else
        t += '\n';
    return String(t.c_str());
}

}  // namespace

// The adding methods and append all end here, so this is where both limits are applied. With 200
// messages kept, the next one raises dropped_ and its text is lost.
void WqError::push(Message m) {
    if (messages_.size() >= kMaxMessages) {
        dropped_++;
        return;
    }
    m.text = cut(m.text);
    messages_.push_back(std::move(m));
}

// The arguments are formatted during the call, so what they point to need not outlive it.
void WqError::add(int severity, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Message m;
    m.severity = severity;
    m.set = set;
    m.number = number;
    // The printer obtained here is held by a reference, which rel_ref gives back after formatting.
    // Without a default printer a temporary one formats the text.
    if (Printer* p = Printer::holdDefPrinter()) {
        m.text = p->vformat(kMsgFlags, set, number, fmt, ap);
        p->rel_ref();
    } else {
        Printer plain;
        m.text = plain.vformat(kMsgFlags, set, number, fmt, ap);
    }
    va_end(ap);
    push(std::move(m));
}

void WqError::addText(int severity, const String& text) {
    Message m;
    m.severity = severity;
    m.text = text;
    if (!m.text.endsWith("\n")) m.text += "\n";
    push(std::move(m));
}

// The limit of this object applies to the copies too: with 150 messages here and 100 in other,
// which itself dropped 3, 50 are taken over and dropped_ grows by 50 + 3.
void WqError::append(const WqError& other) {
    for (const Message& m : other.messages_) push(m);
    dropped_ += other.dropped_;
}

bool WqError::has(int severity) const {
    for (const Message& m : messages_)
        if (m.severity == severity) return true;
    return false;
}

String WqError::text(int severity) const {
    String out;
    for (const Message& m : messages_)
        if (severity < 0 || m.severity == severity) out += m.text;
    return out;
}

// The note on dropped messages is tied to ERROR, so a caller that prints INFO and then ERROR gets
// it once. Its count covers both severities. Texts go through "%s", so a percent sign in them is
// not read as a format.
void WqError::explain(int severity, int flags) const {
    for (const Message& m : messages_)
        if (m.severity == severity) dprintfx(D_ALWAYS | D_NOHEADER, "%s", m.text.c_str());
    if ((flags & 1) && dropped_ > 0 && severity == ERROR)
        dprintfx(D_ALWAYS | D_NOHEADER, "(%d further messages were not kept)\n", dropped_);
}

void WqError::explain(int flags) const {
    for (const Message& m : messages_) dprintfx(D_ALWAYS | D_NOHEADER, "%s", m.text.c_str());
    if ((flags & 1) && dropped_ > 0) dprintfx(D_ALWAYS | D_NOHEADER, "(%d further messages were not kept)\n", dropped_);
}
