// Mail to users and administrators. A mailer is used in one order:
// initialize(to, host, subject), append_line as often as needed, send(),
// destruction.
//
// LocalMailer delivers in this cluster through the configured
// sendmail-compatible program ("MAIL"): it runs the program's words with
// "-oi", "--" and the recipients as its argument vector, never through a
// shell, and writes the message (To and Subject headers, a blank line, the
// body) to its standard input. Header fields lose CR and LF, so no text can
// add a header; a recipient comes after "--", so none can be an option.
//
// RemoteMailer hands the mail for a user of another cluster to the
// forwarder the daemon framework installs (it sends the five texts of a
// RemoteMail to a schedule daemon as a ForwardMail record).
#pragma once

#include <cstdarg>
#include <vector>

#include "base/String.h"

class WqStream;

class Mailer {
public:
    // Most recipients, and longest recipient, subject and body accepted.
    static constexpr int kMaxRecipients = 256;
    static constexpr int kMaxAddress = 320;
    static constexpr int kMaxSubject = 900;
    static constexpr int kMaxBody = 1 << 20;

    Mailer() = default;
    virtual ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // Virtual operations in slot order after the destructor.
    // `to`: recipients separated by blanks or commas; `host`, when not
    // empty, is added as "@host" to each recipient without an "@".
    virtual int initialize(const String& to, const String& host, const String& subject);
    // Appends the formatted text to the body, ending it with a newline when
    // it has none. Pass "%s" and the text for text that is not a format.
    virtual int append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Delivers; 0 on success, -1 on failure (logged).
    virtual int send() = 0;

    int vappend_line(const char* format, va_list ap);
    const std::vector<String>& recipients() const { return to_; }
    const String& host() const { return host_; }
    const String& subject() const { return subject_; }
    const String& body() const { return body_; }

    // A header field's text: CR and LF removed, cut at `max` bytes.
    static String headerSafe(const String& text, int max);

protected:
    std::vector<String> to_;
    String toText_;  // initialize's `to`, as given
    String host_;
    String subject_;
    String body_;
    bool truncated_ = false;
};

class LocalMailer : public Mailer {
public:
    // How long the mail program may take before it is killed.
    static constexpr int kTimeoutMs = 120 * 1000;

    int send() override;

    // The mail program's words: the override when set, else the "MAIL"
    // setting of the current configuration, else "/usr/sbin/sendmail".
    static std::vector<String> programWords();
    // Replaces the configured program for this process (tests); an empty
    // text removes the override.
    static void setProgramOverride(const String& program);
    // The whole message as written to the program.
    String message() const;
    // Why a run of the mail program failed, for the log: how it ended
    // (wait status, exit code or signal) and, when it stopped reading its
    // standard input, how much of the message it took.
    static String failureText(int waitStatus, bool inputRefused, size_t written, size_t total);
};

// A mail in transit between clusters: the five texts, in their order on
// the wire.
struct RemoteMail {
    String cluster;
    String user;
    String submitHost;
    String subject;
    String message;

    // Routes the five texts as strings in both directions (the caller
    // ends or skips the record). 1 on success, 0 on failure.
    int route(WqStream& s);
};

// A mailer that carries the cluster in which the mail is delivered.
class ClusterMailer : public Mailer {
public:
    const String& cluster() const { return cluster_; }
    void setCluster(const String& c) { cluster_ = c; }
    // The mail as it travels.
    RemoteMail remoteMail() const;

protected:
    String cluster_;
};

class RemoteMailer : public ClusterMailer {
public:
    // Delivers a remote mail; 0 when it was handed on.
    using Forwarder = int (*)(const RemoteMail& mail);
    // Installed once by the daemon framework; null removes it.
    static void setForwarder(Forwarder f);
    static Forwarder forwarder();

    // Hands the mail to the forwarder; -1 (logged) when none is installed
    // or it failed.
    int send() override;
};
