// The messages a library call leaves for its caller: each a whole text
// with a severity, formatted when the call made it (catalogued messages
// through the catalogue of the default printer at that time). A command
// prints them with explain, through the default printer it chose, so it
// decides where informational notes and errors go.
//
// Severities: 0 informational (the commands print these on standard
// output, and not at all when quiet), 1 error (standard error).
//
// Creation of the process object (ApiProcess::create) and a few other
// paths throw a pointer to a WqError; the catcher explains and deletes it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"

class WqError {
public:
    enum Severity { INFO = 0, ERROR = 1 };
    // Most messages one object keeps; later ones are counted, not kept.
    static constexpr size_t kMaxMessages = 200;
    // Longest text of one message (longer ones are cut at a line end).
    static constexpr size_t kMaxText = 8192;

    struct Message {
        int severity = ERROR;
        int set = 0;     // 0 for an uncatalogued text
        int number = 0;  // its number in the set
        String text;     // as it prints, ending with a newline
    };

    WqError() = default;
    virtual ~WqError() = default;

    // A catalogued message (the default text when the catalogue has none);
    // the first argument is, by convention, the program name.
    void add(int severity, int set, int number, const char* fmt, ...);
    // A plain text; a newline is added when it has none.
    void addText(int severity, const String& text);
    // Every message of `other`, in order.
    void append(const WqError& other);

    const std::vector<Message>& messages() const { return messages_; }
    bool empty() const { return messages_.empty(); }
    int count() const { return static_cast<int>(messages_.size()); }
    // Messages that did not fit.
    int dropped() const { return dropped_; }
    // Whether any message has this severity.
    bool has(int severity) const;
    // All texts of a severity (or all, for -1), in order.
    String text(int severity = -1) const;

    // Prints the messages of `severity` through the default printer, in
    // the order they were made. `flags` 1 also prints a note on messages
    // that did not fit; 0 prints the messages only.
    void explain(int severity, int flags) const;
    // Every message, whatever its severity.
    void explain(int flags) const;

private:
    void push(Message m);

    std::vector<Message> messages_;
    int dropped_ = 0;
};
