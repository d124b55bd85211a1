// The peer's script language: words, values, and every command checked
// before anything runs.
#include <gtest/gtest.h>

#include <climits>

#include "Bodies.h"
#include "Script.h"

using namespace wqpeer;

namespace {

Script parse_ok(const std::string& text) {
    Script s;
    std::vector<ParseError> errors;
    bool ok = parse_script(text, s, errors);
    std::string all;
    for (const auto& e : errors) all += e.text() + "\n";
    EXPECT_TRUE(ok) << all;
    return s;
}

std::string first_error(const std::string& text) {
    Script s;
    std::vector<ParseError> errors;
    if (parse_script(text, s, errors)) return "(accepted)";
    return errors.empty() ? "(no error)" : errors[0].text();
}

}  // namespace

TEST(PeerWords, QuotesEscapesAndComments) {
    std::vector<std::string> w;
    std::vector<bool> q;
    std::string why;
    ASSERT_TRUE(split_words("string \"a b\\\"c\\\\\\n\\x41\\0z\" # comment \"x\"", w, q, why)) << why;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], std::string("a b\"c\\\nA\0z", 10));
    EXPECT_TRUE(q[1]);
    EXPECT_FALSE(q[0]);
    // A quoted "#" is text, an empty text is a word.
    ASSERT_TRUE(split_words("print \"#1\" \"\"", w, q, why));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], "#1");
    EXPECT_EQ(w[2], "");
}

TEST(PeerWords, BadWordsAreRefused) {
    struct Case {
        const char* line;
        const char* why;
    } cases[] = {
        {"string \"abc", "closing quote"},
        {"string \"a\\q\"", "unknown escape"},
        {"string \"\\x4\"", "two hexadecimal digits"},
        {"string \"ab\"cd", "must end its word"},
        {"string ab\"cd\"", "quote inside a word"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w;
        std::vector<bool> q;
        std::string why;
        EXPECT_FALSE(split_words(c.line, w, q, why)) << c.line;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
}

TEST(PeerValues, NumbersHexAndBounds) {
    EXPECT_EQ(parse_int("-5", INT_MIN, INT_MAX), -5);
    EXPECT_EQ(parse_int("0x10", INT_MIN, INT_MAX), 16);
    // A 0x word is the bit pattern of an int.
    EXPECT_EQ(parse_int("0xffffffff", INT_MIN, INT_MAX), -1);
    EXPECT_EQ(parse_int("2147483647", INT_MIN, INT_MAX), INT_MAX);
    EXPECT_FALSE(parse_int("2147483648", INT_MIN, INT_MAX));
    EXPECT_FALSE(parse_int("0x100000000", INT_MIN, INT_MAX));
    EXPECT_EQ(parse_int("0xffffffffffffffff", LLONG_MIN, LLONG_MAX), -1);
    EXPECT_FALSE(parse_int("12a", INT_MIN, INT_MAX));
    EXPECT_FALSE(parse_int("+1", INT_MIN, INT_MAX));
    EXPECT_FALSE(parse_int("", INT_MIN, INT_MAX));
    EXPECT_FALSE(parse_int("70000", 0, 65535));
    EXPECT_EQ(parse_uint("4294967295", UINT_MAX), 4294967295u);
    EXPECT_FALSE(parse_uint("-1", UINT_MAX));
    EXPECT_FALSE(parse_uint("4294967296", UINT_MAX));
    EXPECT_EQ(parse_double("1.5"), 1.5);
    EXPECT_FALSE(parse_double("nan"));
    EXPECT_FALSE(parse_double("1.5x"));
    EXPECT_EQ(parse_hex("00fF"), std::string("\0\xff", 2));
    EXPECT_FALSE(parse_hex("abc"));
    EXPECT_FALSE(parse_hex("zz"));
    EXPECT_EQ(parse_hex(""), std::string());
    EXPECT_EQ(parse_kinds("2,6"), std::make_pair(2, 6));
    EXPECT_FALSE(parse_kinds("16,0"));
    EXPECT_FALSE(parse_kinds("2"));
}

TEST(PeerValues, QuoteRoundTripsThroughWords) {
    const std::string text("tab\there \"q\" back\\slash\nnul\0\x7f\x80", 30);
    std::vector<std::string> w;
    std::vector<bool> q;
    std::string why;
    ASSERT_TRUE(split_words("string " + quote(text), w, q, why)) << why;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], text);
    EXPECT_EQ(to_hex(std::string("\x01\xab", 2)), "01ab");
}

TEST(PeerScript, ParsesEveryCommand) {
    Script s = parse_ok(R"(# a server
listen 127.0.0.3 9614 auth=munge
expect-header 7 kinds=2,1 version=130
expect header any
read int
read-record
read-element
reply int 1
reply end
next
expect-eof
connect 127.0.0.2 9605 from=127.0.0.3 auth=none wait=2000
connect-unix /tmp/x_sun expect=refused
connect-udp 127.0.0.2 9617 from=127.0.0.3
listen-unix /tmp/y_sun
listen-udp 127.0.0.2 0
accept auth=peercred
send 34 kinds=2,6 version=1
int -5
uint 0xffffffff
int64 -9000000000
uint64 18446744073709551615
bool true
double 2.5
float 0.5
string "text with blanks"
opaque-hex 00ff
bytes-hex 010203
elem int 5
elem string "s"
elem array string "a" "b" step=3
elem null
record 30
field 22001
record-end
record-array 2 5
end
eot kinds=2,6
raw-hex 80000004
expect string "x=y"
expect opaque 00
timeout 500
version 88
print ready "to go" a=b
close
)");
    ASSERT_EQ(s.commands.size(), 44u);
    const Command& listen = s.commands[0];
    EXPECT_EQ(listen.op, Op::Listen);
    EXPECT_EQ(listen.line, 2);
    EXPECT_EQ(listen.args, (std::vector<std::string>{"127.0.0.3", "9614"}));
    EXPECT_EQ(listen.opts.at("auth"), "munge");
    EXPECT_EQ(s.commands[2].op, Op::ExpectHeader);  // "expect header" is expect-header
    EXPECT_EQ(s.commands[2].args, (std::vector<std::string>{"any"}));
    EXPECT_EQ(s.commands[6].op, Op::Put);  // "reply int 1" writes
    EXPECT_EQ(*s.commands[6].kind, Kind::Int);
    EXPECT_EQ(s.commands[7].op, Op::End);
    EXPECT_EQ(s.commands[10].opts.at("from"), "127.0.0.3");
    const Command& str = s.commands[24];
    EXPECT_EQ(*str.kind, Kind::String);
    EXPECT_EQ(str.args[0], "text with blanks");
    EXPECT_EQ(s.commands[29].opts.at("step"), "3");
    // A quoted text that holds "=" is a value, not an option.
    EXPECT_EQ(s.commands[38].args[1], "x=y");
    // print keeps every word.
    EXPECT_EQ(s.commands[42].args, (std::vector<std::string>{"ready", "to go", "a=b"}));
}

TEST(PeerScript, BadLinesNameTheirFault) {
    struct Case {
        std::string line;
        const char* error;
    } cases[] = {
        {"frobnicate", "unknown command \"frobnicate\""},
        {"connect 127.0.0.2", "connect takes 2 arguments, not 1"},
        {"connect host 9605", "not an IPv4 address"},
        {"connect 127.0.0.2 0", "not a port (1 to 65535)"},
        {"listen 127.0.0.2 70000", "not a port (0 to 65535)"},
        {"connect 127.0.0.2 9605 auth=kerberos", "auth must be munge, peercred or none"},
        {"connect 127.0.0.2 9605 colour=red", "has no option \"colour\""},
        {"connect 127.0.0.2 9605 auth=none auth=munge", "given twice"},
        {"connect 127.0.0.2 9605 expect=accepted", "expect= takes only \"refused\""},
        {"listen 127.0.0.2 0 auth=none expect=refused", "expect=refused needs an opening"},
        {"connect-unix " + std::string(120, 'p'), "1 to 107 bytes"},
        {"send 16777216", "not a transaction code"},
        {"send 7 kinds=2", "kinds= takes SENDER,RECEIVER"},
        {"int 2147483648", "not a value of kind int"},
        {"int", "int takes one value"},
        {"uint -1", "not a value of kind uint"},
        {"bool maybe", "not a value of kind bool"},
        {"opaque-hex 0", "not a value of kind opaque"},
        {"elem array", "needs a member kind"},
        {"elem array record", "records: record-array"},
        {"elem array int 1 x", "not a value of kind int"},
        {"elem int", "elem int takes 1 value"},
        {"elem null 1", "elem null takes 0 values"},
        {"elem blob 1", "unknown element kind"},
        {"record 1024", "not a record kind"},
        {"field 0", "not a field number"},
        {"read bytes-hex", "read takes"},
        {"expect int", "expect takes 2 arguments"},
        {"expect-header", "expect-header takes 1 argument"},
        {"expect-header seven", "not a transaction code"},
        {"reply", "reply needs a write command"},
        {"reply read int", "reply takes a write command"},
        {"\"int\" 5", "starts with a command word"},
        {"timeout 0", "not a timeout in ms"},
        {"end now", "end takes 0 arguments, not 1"},
    };
    for (const Case& c : cases) {
        std::string got = first_error(std::string("# first line\n") + c.line);
        EXPECT_NE(got.find("line 2: "), std::string::npos) << c.line << " -> " << got;
        EXPECT_NE(got.find(c.error), std::string::npos) << c.line << " -> " << got;
    }
}

TEST(PeerScript, BodyFieldsAreCheckedAgainstTheBody) {
    Script s = parse_ok(
        "send JobNotRun kinds=2,3 step=a.1.0 dispatch_time=0x10\n"
        "send 11 machine= \"node 1\"\n"
        "body Ack value=-1\n"
        "read-body 30\n"
        "expect body GetJobidAnswer number=3\n");
    ASSERT_EQ(s.commands.size(), 5u);
    EXPECT_EQ(s.commands[0].args, std::vector<std::string>{"JobNotRun"});
    EXPECT_EQ(s.commands[0].opts.at("kinds"), "2,3");
    EXPECT_EQ(s.commands[0].fields, (BodyFields{{"step", "a.1.0"}, {"dispatch_time", "0x10"}}));
    EXPECT_EQ(s.commands[1].fields, (BodyFields{{"machine", "node 1"}}));
    EXPECT_EQ(s.commands[4].op, Op::ExpectBody);
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"send JobNotRun machine=x", "JobNotRun has no field \"machine\" (fields: step, dispatch_time)"},
        {"send JobNotRun dispatch_time=soon", "\"soon\" is not an int for dispatch_time"},
        {"send JobNotRun step=a step=b", "field \"step\" given twice"},
        {"send Ack value=1", "Ack is an answer"},
        {"send NoSuchCode", "no body is named \"NoSuchCode\""},
        {"send 110 x=1", "code 110 has no declared body"},
        {"send JobNew job=1", "job is an element"},
        {"send ScheddReset x=1", "ScheddReset has no field \"x\" (it has none)"},
        {"body JobArrived", "JobArrived carries job"},
        {"expect-body Ack flag=1", "Ack has no field \"flag\""},
        {"read-body Nothing", "no body is named"},
    };
    for (const Case& c : cases) {
        std::string got = first_error(c.line);
        EXPECT_NE(got.find(c.error), std::string::npos) << c.line << " -> " << got;
    }
}

TEST(PeerScript, EveryBadLineIsReportedAtOnce) {
    Script s;
    std::vector<ParseError> errors;
    EXPECT_FALSE(parse_script("int x\nend\nbogus\nstring \"open\n", s, errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].line, 1);
    EXPECT_EQ(errors[1].line, 3);
    EXPECT_EQ(errors[2].line, 4);
}

TEST(PeerScript, BoundsOnLinesAndErrors) {
    Script s;
    std::vector<ParseError> errors;
    EXPECT_FALSE(parse_script(std::string("print a\0b\n", 10), s, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("NUL"), std::string::npos);
    errors.clear();
    EXPECT_FALSE(parse_script("print " + std::string(70000, 'x'), s, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("longer than"), std::string::npos);
    errors.clear();
    std::string many;
    for (int i = 0; i < 500; ++i) many += "bogus\n";
    EXPECT_FALSE(parse_script(many, s, errors));
    EXPECT_EQ(errors.size(), 100u);
}

TEST(PeerScript, BlankAndCommentLinesAreNotCommands) {
    Script s = parse_ok("\n   \n# only a comment\n\t# indented comment\nend # trailing\n");
    ASSERT_EQ(s.commands.size(), 1u);
    EXPECT_EQ(s.commands[0].line, 5);
}
