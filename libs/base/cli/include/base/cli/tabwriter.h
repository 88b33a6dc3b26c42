// An elastic-tab-stop writer that lines up tab-separated cells into columns.
//
// Text is buffered; cells end with a tab ('\t' or '\v'), lines with '\n' (or
// '\f', which also ends every column block and flushes). In each line the
// cells followed by a tab belong to columns; the text after the last tab is
// the line's trailing cell, written as it is and never aligned. A column
// block is a run of consecutive lines that all have a cell in that column;
// its width is the widest cell of the block (in runes: "→" counts one) plus
// the padding, and at least the minimum width. Aligned cells are written
// left-aligned and padded to their column's width.
//
// Text between two 0xFF bytes is taken as it is (tabs and newlines in it do
// not split cells); the 0xFF bytes themselves are written but not counted.
//
//   base::cli::TabWriter tw(out);  // the table settings below
//   tw.Write("NAME\tSTATE\n");
//   tw.Print("{}\t{}\n", name, state);
//   BASE_RETURN_IF_ERROR(tw.Flush());
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::cli {

struct TabWriterOptions {
  enum Flags : unsigned {
    kAlignRight = 1 << 0,           // right-align cells in their column
    kDiscardEmptyColumns = 1 << 1,  // give columns of only empty '\v' cells width 0
    kTabIndent = 1 << 2,            // pad leading empty cells with tabs
    kDebug = 1 << 3,                // print '|' between columns
  };
  int min_width = 2;    // minimum column width, padding included
  int tab_width = 4;    // width of a tab when pad_char is '\t'
  int padding = 2;      // added to the widest cell of a column
  char pad_char = ' ';  // '\t': pad with tabs, columns are multiples of tab_width
  unsigned flags = 0;
};

// TabWriter formats into a sink. A sink takes bytes and may fail (standard
// output closed); after the first failure nothing more is handed to it and
// the error is returned by Flush.
class TabWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit TabWriter(Sink sink, TabWriterOptions opts = {});
  // Writes to out; a stream in a failed state after a write fails with
  // "short write".
  explicit TabWriter(std::ostream& out, TabWriterOptions opts = {});
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Write buffers text. A line that holds a single cell (no tab) cannot change
  // the columns of later lines, so the lines buffered so far are formatted and
  // handed to the sink at that point; otherwise nothing reaches the sink
  // before Flush.
  void Write(std::string_view text);
  template <typename... Args>
  void Print(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }

  // Flush formats and writes everything buffered (an unterminated last line
  // included, unpadded) and returns the first error of the sink, if any.
  [[nodiscard]] Status Flush();

 private:
  struct Cell {
    size_t size = 0;    // bytes
    size_t width = 0;   // runes
    bool htab = false;  // ended by '\t' (not '\v')
  };

  void Append(std::string_view text);
  void UpdateWidth();
  size_t TerminateCell(bool htab);
  void AddLine();
  void EndEscape();
  void FlushInternal();
  void Reset();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(size_t textw, size_t cellw, bool use_tabs);
  void Emit(std::string_view s);

  Sink sink_;
  TabWriterOptions opts_;
  std::string buf_;  // text of the buffered cells
  size_t pos_ = 0;   // start of the current cell's unmeasured text
  Cell cell_;        // the cell being collected
  bool in_escape_ = false;
  std::vector<std::vector<Cell>> lines_;
  std::vector<size_t> widths_;  // column widths of the enclosing blocks
  std::string out_;             // formatted text waiting for the sink
  std::optional<Error> err_;    // first sink error
};

}  // namespace base::cli
