/*
 * Runs the writer through its public interface and compares the exact bytes that reach a sink. A
 * table of layouts feeds text in pieces, checks what has come out after each piece and then what
 * stands after the final flush. The remaining tests cover a stream sink, reuse after a flush, and
 * sink failures, which Write cannot return and which therefore have to surface from Flush.
 */
#include "base/cli/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base::cli {
namespace {

struct LayoutCase {
  const char* name;
  // One entry per Write call, so a cell or line may be cut anywhere between two entries.
  std::vector<std::string> writes;
  std::string want;
  TabWriterOptions opts = {};
  // Output seen by the sink after each write (before Flush); empty means
  // nothing was written yet.
  std::vector<std::string> after_writes = {};
};

// Expected output was produced by Go's text/tabwriter (Go 1.19) with the same
// settings (by default min width 2, tab width 4, padding 2, blanks, no
// flags), see testdata/golden.go.
TEST(TabWriterTest, LayoutMatchesReference) {
  // Widths can be checked by hand. In "empty cells and min width" column 0 is 1 + 2 = 3 wide and
  // the all-empty column 1 is 0 + 2 = 2, hence five blanks before x. In "tab padding" the widest
  // cell gives 9 + 1 = 10, rounded up to 16; "a" lacks 15 and takes two tabs, the nine-letter cell
  // lacks 7 and takes one.
  const LayoutCase cases[] = {
      {.name = "table",
       .writes = {"NAME\tSTATE\tVERSION\n", "alice/laptop\tonline\t1.2.3\n",
                  "bob/ws\toffline\tunknown\n"},
       .want = "NAME          STATE    VERSION\n"
               "alice/laptop  online   1.2.3\n"
               "bob/ws        offline  unknown\n"},
      {.name = "header wider than cells",
       .writes = {"DAEMON/APP\tPROTO\tLOCAL\tPUBLIC HOST\n", "a/b/c\ttcp\t127.0.0.1:80\t-\n"},
       .want = "DAEMON/APP  PROTO  LOCAL         PUBLIC HOST\n"
               "a/b/c       tcp    127.0.0.1:80  -\n"},
      {.name = "runes count once",
       .writes = {"A\tB\n", "\xe2\x86\x92\xe2\x80\xa6\tx\n", "caf\xc3\xa9\ty\n"},
       .want = "A     B\n\xe2\x86\x92\xe2\x80\xa6    x\ncaf\xc3\xa9  y\n"},
      {.name = "trailing cell not aligned",
       .writes = {"a\tlong trailing text\n", "bbbbbb\tc\n"},
       .want = "a       long trailing text\nbbbbbb  c\n"},
      {.name = "empty cells and min width",
       .writes = {"\t\tx\n", "a\t\ty\n"},
       .want = "     x\na    y\n"},
      {.name = "ragged lines make blocks",
       .writes = {"a\tb\tc\n", "aaaa\tbbbbbbbb\n", "x\ty\tz\n", "no tabs here\n", "p\tq\n"},
       .want = "a     b  c\naaaa  bbbbbbbb\nx     y  z\nno tabs here\np  q\n",
       .after_writes = {"", "", "", "a     b  c\naaaa  bbbbbbbb\nx     y  z\nno tabs here\n",
                        "a     b  c\naaaa  bbbbbbbb\nx     y  z\nno tabs here\n"}},
      {.name = "unterminated last line", .writes = {"a\tb\n", "cc\tdd"}, .want = "a   b\ncc  dd"},
      {.name = "split writes",
       .writes = {"ab", "c\td", "e\n", "f", "\tg\n"},
       .want = "abc  de\nf    g\n"},
      {.name = "escaped text",
       .writes = {"\xff"
                  "a\tb\xff\tc\n",
                  "dd\te\n"},
       .want = "\xff"
               "a\tb\xff  c\ndd   e\n"},
      {.name = "vertical tab and formfeed",
       .writes = {"a\vb\n", "ccc\vd\f", "e\tf\n", "gggg\th\n"},
       .want = "a    b\nccc  d\ne     f\ngggg  h\n",
       .after_writes = {"", "a    b\nccc  d\n", "a    b\nccc  d\n", "a    b\nccc  d\n"}},
      {.name = "invalid utf-8 counts per byte",
       .writes = {"\xe2\x86\tx\n", "ab\ty\n"},
       .want = "\xe2\x86  x\nab  y\n"},
      {.name = "cells ending in tab",
       .writes = {"a\tb\t\n", "cc\td\t\n"},
       .want = "a   b  \ncc  d  \n"},
      {.name = "tab padding",
       .writes = {"a\tb\n", "aaaaaaaaa\tc\n"},
       .want = "a\t\tb\naaaaaaaaa\tc\n",
       .opts = {.min_width = 0, .tab_width = 8, .padding = 1, .pad_char = '\t'}},
      {.name = "align right",
       .writes = {"a\tbbb\t\n", "cccc\td\t\n"},
       .want = "....a.bbb\n.cccc...d\n",
       .opts = {.min_width = 0,
                .tab_width = 4,
                .padding = 1,
                .pad_char = '.',
                .flags = TabWriterOptions::kAlignRight}},
      {.name = "debug bars",
       .writes = {"a\tb\tc\n", "dd\te\tf\n"},
       .want = "a   |b  |c\ndd  |e  |f\n",
       .opts = {.flags = TabWriterOptions::kDebug}},
      {.name = "discard empty columns",
       .writes = {"a\v\vb\n", "c\v\vd\n"},
       .want = "a  b\nc  d\n",
       .opts = {.flags = TabWriterOptions::kDiscardEmptyColumns}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the writer because the sink holds a reference to it.
    std::string out;
    TabWriter tw(
        [&](std::string_view s) -> Status {
          // Appending makes each comparison below cumulative: it sees all output so far, not just
          // that of the latest write.
          out += s;
          return Ok();
        },
        c.opts);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      tw.Write(c.writes[i]);
      // A non-empty after_writes needs an entry for every write, since it is indexed by i without
      // a bounds check. Left empty, it demands that no write hands over anything before Flush.
      const std::string want_now = c.after_writes.empty() ? "" : c.after_writes[i];
      EXPECT_EQ(out, want_now) << "after write " << i;
    }
    // A failed ASSERT leaves the whole test function, so the cases after this one would not run.
    ASSERT_TRUE(tw.Flush().ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(TabWriterTest, PrintAndReuseAfterFlush) {
  std::ostringstream out;
  TabWriter tw(out);
  tw.Print("{}\t{}\t{}\n", "TARGET", "BYTES IN", "BYTES OUT");
  tw.Print("{}\t{}\t{}\n", "alice/ws1/shell", 1024, 7);
  ASSERT_TRUE(tw.Flush().ok());
  // A flushed writer starts afresh: new columns, nothing carried over.
  tw.Write("x\ty\n");
  ASSERT_TRUE(tw.Flush().ok());
  // The first block's column 0 is 15 + 2 = 17 wide. The last line gets 1 + 2 = 3, which shows that
  // the earlier width was dropped by the flush.
  EXPECT_EQ(out.str(),
            "TARGET           BYTES IN  BYTES OUT\n"
            "alice/ws1/shell  1024      7\n"
            "x  y\n");
}

TEST(TabWriterTest, FlushReturnsSinkError) {
  int calls = 0;
  TabWriter tw([&](std::string_view) -> Status {
    ++calls;
    return Error("write /dev/stdout: broken pipe", ErrorKind::kRefused);
  });
  tw.Write("NAME\tSTATE\n");
  // Both lines have two cells, so neither triggers the early formatting that a single-cell line
  // does.
  tw.Write("a\tb\n");
  EXPECT_EQ(calls, 0);  // nothing leaves before the flush
  Status st = tw.Flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write /dev/stdout: broken pipe");
  // Both lines were gathered into one string, so the sink sees a single call.
  EXPECT_EQ(calls, 1);
  // The error sticks; the failed sink is not tried again.
  tw.Write("c\td\n");
  // The stored error is returned again, while the newly formatted text is discarded.
  EXPECT_FALSE(tw.Flush().ok());
  EXPECT_EQ(calls, 1);
}

TEST(TabWriterTest, ErrorOfAnEarlyWriteReachesFlush) {
  TabWriter tw([](std::string_view) -> Status { return Error("short write"); });
  tw.Write("single cell line\n");  // formatted and handed to the sink at once
  // Nothing is left to hand over here; the error comes from the one kept during Write.
  Status st = tw.Flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "short write");
}

TEST(TabWriterTest, FailedStream) {
  std::ostringstream out;
  // Set before any output, so the write does nothing and the sink's check of the stream state
  // afterwards reports the failure.
  out.setstate(std::ios::badbit);
  TabWriter tw(out);
  tw.Write("a\tb\n");
  Status st = tw.Flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "short write");
}

}  // namespace
}  // namespace base::cli
