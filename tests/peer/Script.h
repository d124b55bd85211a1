// The script language of the test peer: one command per line, words
// separated by blanks, texts in double quotes, `key=value` options, "#" to
// the end of the line a comment (outside quotes). The whole script is parsed
// and checked before anything runs, so a typo fails at once with its line.
//
// The commands are listed in Script.cpp (kCommands), and in
// tests/peer/README.md with what each prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wqpeer {

enum class Op {
    // connections
    Connect,      // connect ADDR PORT [from=ADDR] [auth=munge|peercred|none] [wait=MS] [expect=refused]
    ConnectUnix,  // connect-unix PATH [auth=peercred|munge|none] [wait=MS] [expect=refused]
    ConnectUdp,   // connect-udp ADDR PORT [from=ADDR]
    Listen,       // listen ADDR PORT [auth=...] [expect=refused]: listen, accept one connection
    ListenUnix,   // listen-unix PATH [auth=...] [expect=refused]
    ListenUdp,    // listen-udp ADDR PORT
    Accept,       // accept [auth=...] [expect=refused]: the next connection on the listener
    Close,        // close
    Timeout,      // timeout MS
    Version,      // version N: the protocol version of later headers
    // writing
    Send,         // send CODE|NAME [kinds=S,R] [version=N] [FIELD=VALUE...]: a new record with its
                  // header, and the code's declared body when fields are given
    Put,          // int N | uint N | int64 N | uint64 N | bool B | double X | float X | string "t" |
                  // opaque-hex HEX | bytes-hex HEX
    Elem,         // elem int N | int64 N | float X | string "t" | null | undefined | array KIND V...
    Record,       // record SUBTYPE: starts a record's element form
    Field,        // field SPEC
    RecordEnd,    // record-end
    RecordArray,  // record-array COUNT [STEP]: the head of an array of records
    End,          // end: ends the record and sends it
    Eot,          // eot: header 0, end of record, close
    RawHex,       // raw-hex HEX: bytes straight onto the descriptor
    Body,         // body NAME [FIELD=VALUE...]: a declared body's items
    // reading
    Read,          // read int|uint|int64|uint64|bool|double|float|string|opaque
    Expect,        // expect TYPE VALUE (opaque as opaque-hex HEX)
    ReadHeader,    // read-header
    ExpectHeader,  // expect-header CODE|any [kinds=S,R] [version=N]
    ReadElement,   // read-element: any element, dumped
    ReadRecord,    // read-record: a record, dumped
    ReadBody,      // read-body NAME|CODE: a declared body, printed by field
    ExpectBody,    // expect-body NAME|CODE FIELD=VALUE...: the same, checked
    Next,          // next: drops the rest of the input record
    ExpectEof,     // expect-eof: the peer ends the connection
    // other
    Print,  // print TEXT...
};

// Value kinds of put, read and expect.
enum class Kind { Int, Uint, Int64, Uint64, Bool, Double, Float, String, Opaque, Bytes };

struct Command {
    int line = 0;
    Op op = Op::Print;
    std::string name;                         // the command word as written
    std::vector<std::string> args;            // words after the command, quotes removed
    std::map<std::string, std::string> opts;  // key=value words
    // A body's field=value words, in script order (send, body, expect-body);
    // `field= "text"` gives a quoted value.
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<Kind> kind;  // put, read, expect
};

struct Script {
    std::vector<Command> commands;
};

struct ParseError {
    int line = 0;
    std::string message;
    std::string text() const;
};

// Parses and checks a whole script. On failure returns false with every
// bad line in `errors` (at most 100).
bool parse_script(const std::string& text, Script& out, std::vector<ParseError>& errors);

// Splits one line into words (quotes removed, escapes \\ \" \n \t \r \0
// \xHH applied); false with `why` on an unterminated quote or a bad escape.
// `quoted[i]` says whether word i was a quoted text (so it is never an
// option).
bool split_words(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted, std::string& why);

// Number words: decimal or 0x hexadecimal, with a sign for the signed kinds.
std::optional<long long> parse_int(const std::string& w, long long lo, long long hi);
std::optional<unsigned long long> parse_uint(const std::string& w, unsigned long long hi);
std::optional<double> parse_double(const std::string& w);
std::optional<bool> parse_bool(const std::string& w);
// Even-length hexadecimal text to bytes (blanks and ':' allowed between
// byte pairs are not: one word of hex digits).
std::optional<std::string> parse_hex(const std::string& w);
// "S,R": sender and receiver kinds, each 0..15.
std::optional<std::pair<int, int>> parse_kinds(const std::string& w);

// The text of a value for printing: strings quoted with the escapes above,
// opaque data as hex.
std::string quote(const std::string& s);
std::string to_hex(const std::string& bytes);
const char* kind_name(Kind k);

}  // namespace wqpeer
