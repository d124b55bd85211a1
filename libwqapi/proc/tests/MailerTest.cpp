// Mail: the configured program gets an argument vector and the message on
// its standard input, hostile texts arrive literally and no shell runs;
// remote mail goes to the installed forwarder.
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <fstream>
#include <sstream>

#include "ProcTestUtil.h"
#include "config/ConfigSnapshot.h"
#include "gtest/gtest.h"
#include "proc/Mailer.h"
#include "xdr/WqStream.h"

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a sink that never ran
// shows up as no messages rather than as an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A sendmail stand-in that files each message: its arguments one a line,
// the name of the process that started it, and its standard input.
class MailSink {
public:
    // The exit code is what the script reports after it has filed the message, so a non-zero one
    // gives a program that took everything and still failed.
    explicit MailSink(int exitCode = 0) {
        script_ = dir_.file("sink");
        std::ofstream s(script_);
        // Files are named by the shell's process id ($$), which is the message's id. The index
        // line comes last, after standard input has been read to its end, so an id in the index
        // has its args, body and parent files complete.
        s << "#!/bin/sh\n"
          << "d='" << dir_.path() << "'\n"
          << "n=$$\n"
          << "cat /proc/$PPID/comm > \"$d/parent.$n\"\n"
          << "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
          << "cat > \"$d/body.$n\"\n"
          << "echo $n >> \"$d/index\"\n"
          << "exit " << exitCode << "\n";
        // The script must be closed before it is run: this flushes its text, and Linux refuses to
        // execute a file that is still open for writing (ETXTBSY).
        s.close();
        chmod(script_.c_str(), 0755);
    }
    const std::string& script() const { return script_; }
    const TempDir& dir() const { return dir_; }
    // The ids of the filed messages.
    std::vector<std::string> messages() const { return lines_of(slurp(dir_.file("index"))); }
    std::string args(const std::string& id) const { return slurp(dir_.file("args." + id)); }
    std::string body(const std::string& id) const { return slurp(dir_.file("body." + id)); }
    std::string parent(const std::string& id) const { return slurp(dir_.file("parent." + id)); }

private:
    TempDir dir_;
    std::string script_;
};

// The trailing newline is kept, as in the sink's parent file, so the two compare equal without
// trimming.
std::string own_comm() {
    return slurp("/proc/self/comm");
}

class Mail : public ::testing::Test {
protected:
    // The override is static and would outlive the test. gtest calls TearDown after a failed
    // ASSERT too, so the next test does not inherit this one's script.
    void TearDown() override { LocalMailer::setProgramOverride(""); }
};

}  // namespace

TEST_F(Mail, HostileSubjectAndRecipientArriveLiterallyAndNoShellRuns) {
    MailSink sink;
    LocalMailer::setProgramOverride(String(sink.script().c_str()));
    const std::string d = sink.dir().path();
    // If CR and LF were kept, "Bcc:" would start a header line of its own; the two touch commands
    // would leave M1 and M2 behind if a shell saw the text.
    const std::string subject =
        "Weekly\r\nBcc: victim@example.com $(touch " + d + "/M1) `touch " + d + "/M2` \"quoted\" 'single' ;&|";
    // Blanks separate recipients, so the recipient's command uses ${IFS}.
    const std::string hostile = "-oQ" + d + "/q;touch${IFS}" + d + "/M3;rm${IFS}" + d + "/keep";
    // The recipient's last command would delete this file, so its survival is evidence that the
    // command did not run. The temporary stream closes at the end of the statement, before
    // anything is sent.
    std::ofstream(d + "/keep") << "still here\n";
    LocalMailer m;
    // The blank before carol makes two recipients; with no host given, both stay as written.
    ASSERT_EQ(m.initialize(String((hostile + " carol").c_str()), "", String(subject.c_str())), 0);
    m.append_line("%s", "100% done, %n %s $(touch M4)");
    // sendmail takes a lone dot as the end of the message unless it is given -oi, which the
    // argument check below expects.
    m.append_line("%s", ".");
    m.append_line("last line");
    ASSERT_EQ(m.send(), 0);

    auto ids = sink.messages();
    ASSERT_EQ(ids.size(), 1u);
    // The recipients come after "--" exactly as given: nothing is an option.
    EXPECT_EQ(sink.args(ids[0]), "-oi\n--\n" + hostile + "\ncarol\n");
    // 8 skips the six letters of "Weekly" plus CR and LF, so the expected subject runs on as
    // "WeeklyBcc: ...", all on one line.
    std::string flat = "Weekly" + subject.substr(8);  // without CR and LF
    EXPECT_EQ(sink.body(ids[0]),
              "To: " + hostile + ", carol\nSubject: " + flat + "\n\n100% done, %n %s $(touch M4)\n.\nlast line\n");
    // No header line was smuggled in, and no command substitution ran.
    for (const auto& line : lines_of(sink.body(ids[0]))) EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
    for (const char* f : {"/M1", "/M2", "/M3", "/M4", "/q"}) EXPECT_FALSE(exists(d + f)) << f;
    EXPECT_TRUE(exists(d + "/keep"));
    // The program's parent is this process itself, not a shell.
    EXPECT_EQ(sink.parent(ids[0]), own_comm());
}

TEST_F(Mail, HostIsAddedToBareRecipients) {
    MailSink sink;
    LocalMailer::setProgramOverride(String(sink.script().c_str()));
    LocalMailer m;
    // Blanks, commas and tabs separate recipients, and runs of them or a trailing one yield no
    // empty entry. The host loses its CR and LF before it is appended to names without an "@".
    ASSERT_EQ(m.initialize("alice bob@other.org,\tcarol ", "submit\r\n.example", "Job 1"), 0);
    ASSERT_EQ(m.recipients().size(), 3u);
    EXPECT_STREQ(m.recipients()[0].c_str(), "alice@submit.example");
    EXPECT_STREQ(m.recipients()[1].c_str(), "bob@other.org");
    EXPECT_STREQ(m.recipients()[2].c_str(), "carol@submit.example");
    // This line brings its own newline and gets no second one; a line without one has it added.
    m.append_line("Step %s ended with %d\n", "h.1.0", 3);
    ASSERT_EQ(m.send(), 0);
    auto ids = sink.messages();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(sink.args(ids[0]), "-oi\n--\nalice@submit.example\nbob@other.org\ncarol@submit.example\n");
    EXPECT_EQ(sink.body(ids[0]),
              "To: alice@submit.example, bob@other.org, carol@submit.example\nSubject: Job 1\n\n"
              "Step h.1.0 ended with 3\n");
}

TEST_F(Mail, FailuresAreReported) {
    // Exit code 3 makes send fail although the message was filed, hence one message in the index
    // beside the -1.
    MailSink failing(3);
    LocalMailer m;
    ASSERT_EQ(m.initialize("alice", "", "s"), 0);
    LocalMailer::setProgramOverride(String(failing.script().c_str()));
    EXPECT_EQ(m.send(), -1);
    EXPECT_EQ(failing.messages().size(), 1u);
    LocalMailer::setProgramOverride(String((failing.dir().file("missing")).c_str()));
    EXPECT_EQ(m.send(), -1);
    LocalMailer::setProgramOverride("'unterminated");
    EXPECT_EQ(m.send(), -1);

    MailSink sink;
    LocalMailer::setProgramOverride(String(sink.script().c_str()));
    LocalMailer none;
    // Separators alone name no recipient. A mailer whose initialize failed must not start the
    // program, which the empty index confirms.
    EXPECT_EQ(none.initialize(" , \t", "host", "s"), -1);
    EXPECT_EQ(none.send(), -1);
    EXPECT_TRUE(sink.messages().empty());
}

// A program that ends well without reading the whole message did not
// send it: the send fails.
TEST_F(Mail, AProgramThatStopsReadingFails) {
    TempDir dir;
    const std::string script = dir.file("deaf");
    {
        std::ofstream s(script);
        // The script closes its standard input and exits with 0, so the exit status alone would
        // look like success; only the broken pipe tells that the message was not read.
        s << "#!/bin/sh\nexec 0<&-\nexit 0\n";
    }
    chmod(script.c_str(), 0755);
    LocalMailer::setProgramOverride(String(script.c_str()));
    LocalMailer m;
    ASSERT_EQ(m.initialize("alice", "", "big"), 0);
    const std::string line(1000, 'x');
    // 2000 lines of 1001 bytes offer about 2 MB. The message has to be larger than a pipe holds
    // (64 KiB by default on Linux), or all of it could be written before the reader goes away.
    for (int i = 0; i < 2000; ++i) m.append_line("%s\n", line.c_str());
    EXPECT_EQ(m.send(), -1);
}

struct FailureCase {
    // A raw wait status: the exit code sits in the second byte, so 3 << 8 is exit code 3, while a
    // bare signal number means death by that signal.
    int status;
    bool refused;
    size_t written;
    const char* text;
};

TEST(MailerText, FailureTextSaysHowTheProgramEnded) {
    const FailureCase cases[] = {
        {3 << 8, false, 0, "exited with status 3"},
        {SIGKILL, false, 0, "was killed by signal 9"},
        {-1, false, 0, "ended with no status"},
        {0, true, 4096, "stopped reading the message after 4096 of 10000 bytes (broken pipe) and exited with status 0"},
        {1 << 8, true, 0, "stopped reading the message after 0 of 10000 bytes (broken pipe) and exited with status 1"},
    };
    for (const FailureCase& c : cases)
        EXPECT_STREQ(LocalMailer::failureText(c.status, c.refused, c.written, 10000).c_str(), c.text) << c.text;
}

TEST_F(Mail, ProgramComesFromTheMailSetting) {
    MailSink sink;
    // The default shows only while neither an override nor a MAIL setting is in force, so this
    // check precedes the install into the global store.
    EXPECT_EQ(LocalMailer::programWords(), std::vector<String>{String("/usr/sbin/sendmail")});
    ConfigErrors errors;
    std::string text = "MAIL = " + sink.script() + " -f wq@example.com\n";
    auto snap = ConfigSnapshot::fromText(text, "", ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr);
    ConfigStore::global().install(std::move(snap));
    auto words = LocalMailer::programWords();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_STREQ(words[0].c_str(), sink.script().c_str());
    EXPECT_STREQ(words[1].c_str(), "-f");
    LocalMailer m;
    ASSERT_EQ(m.initialize("root", "", "from the setting"), 0);
    ASSERT_EQ(m.send(), 0);
    auto ids = sink.messages();
    ASSERT_EQ(ids.size(), 1u);
    // The setting's own words come first, then -oi and "--", so a configured option is still read
    // as an option and a recipient is not.
    EXPECT_EQ(sink.args(ids[0]), "-f\nwq@example.com\n-oi\n--\nroot\n");
    // The override wins over the setting.
    LocalMailer::setProgramOverride("/bin/other");
    EXPECT_STREQ(LocalMailer::programWords()[0].c_str(), "/bin/other");
}

TEST(MailerText, HeaderFieldsLoseCrAndLfAndAreBounded) {
    struct Case {
        const char* in;
        int max;
        const char* out;
    } cases[] = {
        {"plain", 100, "plain"}, {"a\r\nBcc: x", 100, "aBcc: x"},
        {"\n\n\r", 100, ""},     {"Waveqor Problem\n", 100, "Waveqor Problem"},
        {"abcdef", 3, "abc"},
    };
    // CR and LF are dropped, not replaced by a blank, and the text is cut to max characters.
    for (const auto& c : cases) EXPECT_STREQ(Mailer::headerSafe(c.in, c.max).c_str(), c.out) << c.in;
    LocalMailer m;
    String longSubject;
    for (int i = 0; i < 2 * Mailer::kMaxSubject; ++i) longSubject += 'x';
    m.initialize("a", "", longSubject);
    EXPECT_EQ(m.subject().length(), Mailer::kMaxSubject);
}

TEST(MailerText, BodyIsBounded) {
    LocalMailer m;
    m.initialize("a", "", "s");
    String chunk;
    for (int i = 0; i < 4095; ++i) chunk += 'y';
    int accepted = 0;
    while (m.append_line("%s", chunk.c_str()) == 0) ++accepted;
    // Each line takes 4096 bytes, 4095 letters and the added newline, and one that does not fit is
    // refused. With a limit of 10000, two lines (8192) would fit and a third (12288) would not.
    EXPECT_EQ(accepted, Mailer::kMaxBody / 4096);
    EXPECT_LE(m.body().length(), Mailer::kMaxBody + 64);
}

namespace {
RemoteMail g_forwarded;
// Counts forward_ok calls only and is not reset, so the two failing sends in the test leave it at
// 0.
int g_forward_calls = 0;
int forward_ok(const RemoteMail& m) {
    g_forwarded = m;
    ++g_forward_calls;
    return 0;
}
int forward_fails(const RemoteMail&) {
    return -1;
}
}  // namespace

TEST(RemoteMail, ForwardedWithItsFiveTexts) {
    // The forwarder is static state: it is cleared first so that the first send finds none, and
    // again at the end for later tests.
    RemoteMailer::setForwarder(nullptr);
    RemoteMailer m;
    ASSERT_EQ(m.initialize("alice", "submit.other", "Job\r\n 7"), 0);
    m.setCluster("east");
    m.append_line("%s", "ended 100%");
    EXPECT_EQ(m.send(), -1);  // nobody forwards in this program
    RemoteMailer::setForwarder(forward_fails);
    EXPECT_EQ(m.send(), -1);
    RemoteMailer::setForwarder(forward_ok);
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(g_forward_calls, 1);
    EXPECT_STREQ(g_forwarded.cluster.c_str(), "east");
    EXPECT_STREQ(g_forwarded.user.c_str(), "alice");
    EXPECT_STREQ(g_forwarded.submitHost.c_str(), "submit.other");
    EXPECT_STREQ(g_forwarded.subject.c_str(), "Job 7");
    EXPECT_STREQ(g_forwarded.message.c_str(), "ended 100%\n");
    RemoteMailer::setForwarder(nullptr);
}

TEST(RemoteMail, RoundTripConsumesEveryByte) {
    RemoteMail m;
    m.cluster = "east";
    m.user = "alice";
    m.submitHost = "h1";
    m.subject = "%s%n subject";
    m.message = "line 1\nline 2\n";
    WqStream w(new MemoryDesc());
    ASSERT_EQ(m.route(w), 1);
    ASSERT_EQ(w.endofrecord(true), 1);
    datum d;
    ASSERT_EQ(w.take_buffer(d), 1);
    {
        WqStream r(d);
        RemoteMail back;
        ASSERT_EQ(back.route(r), 1);
        int extra = 0;
        // Reading one more integer must fail; if it succeeded, route would have left bytes of the
        // record unread.
        EXPECT_EQ(r.route(extra), 0);
        EXPECT_STREQ(back.cluster.c_str(), "east");
        EXPECT_STREQ(back.user.c_str(), "alice");
        EXPECT_STREQ(back.submitHost.c_str(), "h1");
        EXPECT_STREQ(back.subject.c_str(), "%s%n subject");
        EXPECT_STREQ(back.message.c_str(), "line 1\nline 2\n");
    }
    // Cut short: the decode fails.
    datum shortd = d;
    // shortd shares d's bytes and differs only in size. Six bytes are more than the three that XDR
    // padding can take, so real content is missing.
    shortd.size = d.size - 6;
    {
        WqStream r(shortd);
        RemoteMail back;
        EXPECT_EQ(back.route(r), 0);
    }
    // The buffer from take_buffer is the caller's to free. It is freed once, after both readers
    // over it have gone out of scope.
    delete[] d.bytes;
}
