/*
 * Table-driven tests that feed hand-built bytes to the escapers, the session list printer and the
 * shell quoting, and compare the result with exact expected text. Printer output is captured in
 * MemOut streams, so a stray space or a missing bracket fails a row. Escaper rows go through both
 * the JSON and the terminal printer. List payloads are encoded by PutBE and ListPayload, then
 * printed as table and as JSON with one expected status for both. Shell quoting is checked twice,
 * as literal text and by letting sh split it back into words.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, so its size counts bytes past a NUL. Inputs that
  // contain a NUL are built with an explicit length, as in std::string("a\0b", 3).
  std::string in;
  std::string json;
  std::string safe;
};

// Many rows turn on the pending count. In E2 80 A6 80 the lead announces two continuation bytes,
// 80 and A6 use them up, and the last 80 is stray. In E2 C2 85 80 the C1 pair is recognised first
// and resets the count to 0, so the final 80 is stray although E2 had announced two. A lone C2 at
// the end has no next byte to form a pair, so it passes as a lead. The split literals stop the
// compiler from reading the A as another hex digit of the escape.
const EscapeCase kEscapeCases[] = {
    {.name = "plain", .in = "vim main.c", .json = "vim main.c", .safe = "vim main.c"},
    {.name = "empty", .in = "", .json = "", .safe = ""},
    {.name = "ESC quote and stray 0x80",
     .in = "\x1b[1m\"x\x80",
     .json = "\\u001b[1m\\\"x\\ufffd",
     .safe = "?[1m\"x?"},
    {.name = "backslash", .in = "a\\b", .json = "a\\\\b", .safe = "a\\b"},
    {.name = "C0 controls and DEL",
     .in = std::string("\t\n\x01\x7f", 4),
     .json = "\\u0009\\u000a\\u0001\\u007f",
     .safe = "????"},
    {.name = "NUL", .in = std::string("a\0b", 3), .json = "a\\u0000b", .safe = "a?b"},
    {.name = "C1 pair", .in = "\xC2\x85", .json = "\\u0085", .safe = "?"},
    {.name = "C1 pair 0x9F", .in = "x\xC2\x9Fy", .json = "x\\u009fy", .safe = "x?y"},
    {.name = "C2 A9 copyright stays", .in = "\xC2\xA9", .json = "\xC2\xA9", .safe = "\xC2\xA9"},
    {.name = "C2 at the end", .in = "a\xC2", .json = "a\xC2", .safe = "a\xC2"},
    {.name = "three-byte ellipsis",
     .in = "\xE2\x80\xA6",
     .json = "\xE2\x80\xA6",
     .safe = "\xE2\x80\xA6"},
    {.name = "four-byte emoji",
     .in = "\xF0\x9F\x98\x80",
     .json = "\xF0\x9F\x98\x80",
     .safe = "\xF0\x9F\x98\x80"},
    {.name = "one continuation too many",
     .in = "\xE2\x80\xA6\x80",
     .json = "\xE2\x80\xA6\\ufffd",
     .safe = "\xE2\x80\xA6?"},
    {.name = "cut lead is not repaired",
     .in = "\xE2\x80"
           "A",
     .json = "\xE2\x80"
             "A",
     .safe = "\xE2\x80"
             "A"},
    {.name = "C1 pair inside a pending lead",
     .in = "\xE2\xC2\x85\x80",
     .json = "\xE2\\u0085\\ufffd",
     .safe = "\xE2??"},
    {.name = "quote ends a pending lead",
     .in = "\xE2\"\x80",
     .json = "\xE2\\\"\\ufffd",
     .safe = "\xE2\"?"},
    {.name = "F8 to FF pass", .in = "\xF8\xFF", .json = "\xF8\xFF", .safe = "\xF8\xFF"},
    {.name = "C0 lead then continuation", .in = "\xC0\x80", .json = "\xC0\x80", .safe = "\xC0\x80"},
};

TEST(Escapers, JsonAndTitleSafe) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    // The escapers take unsigned bytes and an explicit length, so no terminator is needed and an
    // embedded NUL is processed like other control bytes.
    const uint8_t* in = reinterpret_cast<const uint8_t*>(c.in.data());
    MemOut json, safe;
    print_json_escaped(json.f(), in, c.in.size());
    print_title_safe(safe.f(), in, c.in.size());
    EXPECT_EQ(json.Text(), c.json);
    EXPECT_EQ(safe.Text(), c.safe);
  }
}

TEST(Escapers, DaemonTextIsOneSafeLine) {
  // The same filter as titles, behind the caller's start and before one
  // newline; the escaper cases above cover the filter itself.
  struct Case {
    const char* name;
    // Written as it is, without the filter: the newline in "\ncindral: " survives, while one
    // inside the daemon's text becomes '?'.
    const char* start;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain error reply", "", "no room", "no room\n"},
      {"hostile error reply", "", "den\x1b]0;pwned\x07ied\x1b[2J", "den?]0;pwned?ied?[2J\n"},
      {"NUL does not cut the line", "", std::string("a\0b", 3), "a?b\n"},
      {"line breaks stay inside the line", "\ncindral: ", "one\r\ntwo\xc2\x85",
       "\ncindral: one??two?\n"},
      {"printable non-ASCII", "", "caf\xc3\xa9 \xe2\x80\xa6 \"x\"",
       "caf\xc3\xa9 \xe2\x80\xa6 \"x\"\n"},
      {"empty", "\ncindral: ", "", "\ncindral: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemOut out;
    print_daemon_text(out.f(), c.start, reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(Escapers, Utf8Lead) {
  struct Case {
    uint8_t b;
    int want;
  };
  // Both edges of each lead range, with the neighbours just outside: 0xBF and 0xC0, 0xDF and 0xE0,
  // 0xEF and 0xF0, 0xF7 and 0xF8. 0xF8 and 0xFF announce nothing, so in the escapers they pass
  // through and leave no continuation pending.
  const Case cases[] = {{0x41, 0}, {0x7F, 0}, {0x80, 0}, {0xBF, 0}, {0xC0, 1}, {0xDF, 1},
                        {0xE0, 2}, {0xEF, 2}, {0xF0, 3}, {0xF7, 3}, {0xF8, 0}, {0xFF, 0}};
  // The cast makes the byte print as a hex number on failure; a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(is_utf8_lead(c.b), c.want) << std::hex << unsigned(c.b);
}

// Rec is one session list record built by hand.
struct Rec {
  std::string name;
  uint64_t created;
  uint32_t pid;
  uint16_t clients, cols, rows;
  // Encoded because the printer has to read past it, but it appears in neither output; the 99 in
  // kMain shows up in no expected text.
  uint64_t last;
  std::string title;
};

// Appends the low width bytes of v, most significant first: PutBE(&b, 4242, 4) appends 00 00 10
// 92. Higher bits are dropped.
void PutBE(Bytes* b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Encodes the layout print_session_list reads, so field order and widths must change together with
// it. A negative count writes the true number of records; another value lets the header disagree
// with the records that follow.
Bytes ListPayload(const std::vector<Rec>& recs, bool titles, int count = -1) {
  Bytes b;
  PutBE(&b, count < 0 ? recs.size() : static_cast<size_t>(count), 2);
  for (const Rec& r : recs) {
    // The length is a single byte, so names and titles in the rows must stay within 255 bytes to
    // be encoded faithfully.
    b.push_back(static_cast<uint8_t>(r.name.size()));
    b.insert(b.end(), r.name.begin(), r.name.end());
    PutBE(&b, r.created, 8);
    PutBE(&b, r.pid, 4);
    PutBE(&b, r.clients, 2);
    PutBE(&b, r.cols, 2);
    PutBE(&b, r.rows, 2);
    PutBE(&b, r.last, 8);
    // Decides the layout only; the reply type is set separately in ListCase, so a row can pair a
    // payload with titles with the type that has none.
    if (titles) {
      b.push_back(static_cast<uint8_t>(r.title.size()));
      b.insert(b.end(), r.title.begin(), r.title.end());
    }
  }
  return b;
}

const char kHeader[] = "NAME                 PID     CLIENTS   SIZE      CREATED      TITLE\n";
const Rec kMain = {"main", 1700000000, 4242, 1, 80, 24, 99, "vim"};
// The empty title covers a table row that ends in padding: "5" is padded to 12 columns and
// followed by the separator space, so the expected line keeps its trailing blanks.
const Rec kWork = {"work", 5, 7, 0, 132, 50, 0, ""};

struct ListCase {
  const char* name;
  uint8_t type;
  Bytes payload;
  // Shared by the table and JSON runs, because parsing, and so the status, does not depend on the
  // format.
  int want_status;
  std::string want_table;
  std::string want_json;
};

std::vector<ListCase> ListCases() {
  // One byte after the last record leaves the cursor short of the end, so the status is 1 even
  // though the whole list, closing bracket included, has been printed.
  Bytes trailing = ListPayload({kMain}, false);
  trailing.push_back(0x00);
  // The second record takes 32 bytes. Cutting 3 removes its title length and two bytes of the
  // last-activity field, so it fails before any of it is printed. The first record's output stays,
  // and the JSON has no closing bracket.
  Bytes cut = ListPayload({kMain, kWork}, true);
  cut.resize(cut.size() - 3);
  // Failing rows differ in how much is printed. A wrong type or an unreadable count returns before
  // the header, so both outputs are empty. A count of 2 with one record prints that record and
  // stops without "]". A titled payload read as type 10 leaves 4 bytes over, the length 3 and
  // "vim", so everything is printed and the status is still 1.
  return {
      {.name = "two records with titles",
       .type = 13,
       .payload = ListPayload({kMain, kWork}, true),
       .want_status = 0,
       .want_table = std::string(kHeader) +
                     "main                 4242    1         80x24    1700000000   vim\n" +
                     "work                 7       0         132x50    5            \n",
       .want_json =
           "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,\"created\":"
           "1700000000,"
           "\"title\":\"vim\"},{\"name\":\"work\",\"pid\":7,\"clients\":0,\"cols\":132,\"rows\":50,"
           "\"created\":5,\"title\":\"\"}]\n"},
      {.name = "version 1 has no title",
       .type = 10,
       .payload = ListPayload({kMain}, false),
       .want_status = 0,
       .want_table =
           std::string(kHeader) + "main                 4242    1         80x24    1700000000   \n",
       .want_json = "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,"
                    "\"created\":1700000000}]\n"},
      {.name = "no sessions",
       .type = 13,
       .payload = ListPayload({}, true),
       .want_status = 0,
       .want_table = kHeader,
       .want_json = "[]\n"},
      {.name = "hostile title",
       .type = 13,
       .payload = ListPayload({{"t", 1, 2, 3, 4, 5, 6, "\x1b]2;x\x07\"\x80\xC2\x85"}}, true),
       .want_status = 0,
       .want_table = std::string(kHeader) +
                     "t                    2       3         4x5     1            ?]2;x?\"??\n",
       .want_json = "[{\"name\":\"t\",\"pid\":2,\"clients\":3,\"cols\":4,\"rows\":5,\"created\":1,"
                    "\"title\":\"\\u001b]2;x\\u0007\\\"\\ufffd\\u0085\"}]\n"},
      {.name = "hostile name is escaped too",
       .type = 10,
       .payload = ListPayload({{"a\"b\x1b", 1, 2, 3, 4, 5, 6, ""}}, false),
       .want_status = 0,
       .want_table =
           std::string(kHeader) + "a\"b?                 2       3         4x5     1            \n",
       .want_json = "[{\"name\":\"a\\\"b\\u001b\",\"pid\":2,\"clients\":3,\"cols\":4,\"rows\":5,"
                    "\"created\":1}]\n"},
      {.name = "long name pushes the row",
       .type = 10,
       .payload = ListPayload({{"a-very-long-session-name", 1, 2, 3, 4, 5, 6, ""}}, false),
       .want_status = 0,
       .want_table = std::string(kHeader) +
                     "a-very-long-session-name 2       3         4x5     1            \n",
       .want_json =
           "[{\"name\":\"a-very-long-session-name\",\"pid\":2,\"clients\":3,\"cols\":4,\"rows\":5,"
           "\"created\":1}]\n"},
      {.name = "trailing byte prints everything, then fails",
       .type = 10,
       .payload = trailing,
       .want_status = 1,
       .want_table =
           std::string(kHeader) + "main                 4242    1         80x24    1700000000   \n",
       .want_json = "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,"
                    "\"created\":1700000000}]\n"},
      {.name = "second record cut short",
       .type = 13,
       .payload = cut,
       .want_status = 1,
       .want_table = std::string(kHeader) +
                     "main                 4242    1         80x24    1700000000   vim\n",
       .want_json = "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,"
                    "\"created\":1700000000,"
                    "\"title\":\"vim\"}"},
      {.name = "count larger than records",
       .type = 10,
       .payload = ListPayload({kMain}, false, 2),
       .want_status = 1,
       .want_table =
           std::string(kHeader) + "main                 4242    1         80x24    1700000000   \n",
       .want_json = "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,"
                    "\"created\":1700000000}"},
      {.name = "version 2 payload read as version 1",
       .type = 10,
       .payload = ListPayload({kMain}, true),
       .want_status = 1,
       .want_table =
           std::string(kHeader) + "main                 4242    1         80x24    1700000000   \n",
       .want_json = "[{\"name\":\"main\",\"pid\":4242,\"clients\":1,\"cols\":80,\"rows\":24,"
                    "\"created\":1700000000}]\n"},
      {.name = "wrong type",
       .type = 12,
       .payload = ListPayload({kMain}, true),
       .want_status = 1,
       .want_table = "",
       .want_json = ""},
      {.name = "payload too short for count",
       .type = 13,
       .payload = {0x00},
       .want_status = 1,
       .want_table = "",
       .want_json = ""},
      {.name = "empty payload",
       .type = 10,
       .payload = {},
       .want_status = 1,
       .want_table = "",
       .want_json = ""},
  };
}

TEST(PrintSessionList, TableAndJson) {
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(c.name);
    // c is const, so the copy supplies a mutable buffer for the reply. The vector keeps ownership,
    // and it must outlive both print calls.
    Bytes payload = c.payload;
    // data() of an empty vector may or may not be null, so null is passed explicitly to reach the
    // printer's null payload check.
    control_reply reply = {c.type, payload.empty() ? nullptr : payload.data(),
                           static_cast<uint32_t>(payload.size())};
    MemOut table, json;
    EXPECT_EQ(print_session_list(table.f(), &reply, false), c.want_status);
    // The same reply can be printed again because the printer advances its own cursor and leaves
    // the reply unchanged.
    EXPECT_EQ(print_session_list(json.f(), &reply, true), c.want_status);
    EXPECT_EQ(table.Text(), c.want_table);
    EXPECT_EQ(json.Text(), c.want_json);
  }
}

TEST(ShellCommand, QuotesEveryWord) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string want;
  };
  // A quote inside a word closes the quoting, adds an escaped quote and reopens it, so it's
  // becomes 'it'\''s'. The word '' takes 2 + 4 + 4 = 10 bytes. An empty word must still yield a
  // pair of quotes, or the shell would drop the argument.
  const Case cases[] = {
      {.name = "quote inside", .words = {"vim", "it's"}, .want = "'vim' 'it'\\''s'"},
      {.name = "one word", .words = {"top"}, .want = "'top'"},
      {.name = "empty word", .words = {"printf", ""}, .want = "'printf' ''"},
      {.name = "shell syntax stays inert",
       .words = {"echo", "$HOME; rm -rf x", "`id`"},
       .want = "'echo' '$HOME; rm -rf x' '`id`'"},
      {.name = "only quotes", .words = {"''"}, .want = "''\\'''\\'''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    // The pointers borrow from c.words, which outlives argv. The const_cast only fits the
    // parameter type; the function just reads the words.
    for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
    char* text = nullptr;
    size_t len = 0;
    ASSERT_TRUE(shell_command_from_args(static_cast<int>(argv.size()), argv.data(), &text, &len));
    EXPECT_EQ(std::string(text, len), c.want);
    std::free(text);
  }
  char* text = nullptr;
  size_t len = 0;
  // A count of 0 is rejected before the words are looked at, and text stays null, so there is
  // nothing to free.
  EXPECT_FALSE(shell_command_from_args(0, nullptr, &text, &len));
}

// The shell itself must read the quoted text back as the original words.
TEST(ShellCommand, ShellSplitsItBackIntoTheWords) {
  // Unquoted, the shell would alter each of these: open a quote, split at the space, expand $x,
  // eat the backslash, strip the double quotes, match file names or drop the empty word.
  std::vector<std::string> words = {"it's", "a b", "$x", "\\n", "\"q\"", "*", ""};
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  char* text = nullptr;
  size_t len = 0;
  ASSERT_TRUE(shell_command_from_args(static_cast<int>(argv.size()), argv.data(), &text, &len));
  // printf repeats its format until the arguments run out, so each word arrives in its own
  // brackets and the empty one shows as <>. With %s the backslash in \n is printed unchanged.
  std::string cmd = "printf '<%s>' " + std::string(text, len);
  std::free(text);
  FILE* p = popen(cmd.c_str(), "r");  // runs sh -c cmd
  ASSERT_NE(p, nullptr);
  std::string out;
  int ch;
  while ((ch = std::fgetc(p)) != EOF) out.push_back(static_cast<char>(ch));
  // pclose waits for the shell and returns its status, so 0 also shows that the command parsed and
  // ran.
  EXPECT_EQ(pclose(p), 0);
  std::string want;
  for (const std::string& w : words) want += "<" + w + ">";
  EXPECT_EQ(out, want);
}

}  // namespace
