#include "base/cli/tabwriter.h"

#include "base/quote.h"

namespace base::cli {
namespace {

constexpr char kEscape = '\xff';

}  // namespace

TabWriter::TabWriter(Sink sink, TabWriterOptions opts) : sink_(std::move(sink)), opts_(opts) {
  // Tab padding cannot align right.
  if (opts_.pad_char == '\t') opts_.flags &= ~TabWriterOptions::kAlignRight;
  Reset();
}

TabWriter::TabWriter(std::ostream& out, TabWriterOptions opts)
    : TabWriter(
          [&out](std::string_view s) -> Status {
            out.write(s.data(), static_cast<std::streamsize>(s.size()));
            out.flush();
            if (!out) return Error("short write", ErrorKind::kClosed);
            return Ok();
          },
          opts) {}

void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  lines_.clear();
  widths_.clear();
  AddLine();
}

void TabWriter::Append(std::string_view text) {
  buf_ += text;
  cell_.size += text.size();
}

void TabWriter::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  std::vector<Cell>& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void TabWriter::AddLine() {
  lines_.emplace_back();
}

void TabWriter::EndEscape() {
  UpdateWidth();
  cell_.width -= 2;  // the two escape bytes take no room
  pos_ = buf_.size();
  in_escape_ = false;
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_escape_) {
      if (ch == kEscape) {
        Append(text.substr(n, i + 1 - n));
        n = i + 1;
        EndEscape();
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\v':
      case '\n':
      case '\f': {
        Append(text.substr(n, i - n));
        UpdateWidth();
        n = i + 1;
        const size_t ncells = TerminateCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          AddLine();
          // A line of one cell takes part in no column, so nothing after
          // it can change how the lines so far are laid out.
          if (ch == '\f' || ncells == 1) {
            FlushInternal();
            if (ch == '\f' && (opts_.flags & TabWriterOptions::kDebug) != 0) Emit("---\n");
          }
        }
        break;
      }
      case kEscape:
        Append(text.substr(n, i - n));
        UpdateWidth();
        n = i;
        in_escape_ = true;
        break;
      default:
        break;
    }
  }
  Append(text.substr(n));
  if (!out_.empty() && !err_) {
    Status st = sink_(out_);
    if (!st.ok()) err_ = std::move(st).error();
  }
  out_.clear();
}

Status TabWriter::Flush() {
  FlushInternal();
  if (!out_.empty() && !err_) {
    Status st = sink_(out_);
    if (!st.ok()) err_ = std::move(st).error();
  }
  out_.clear();
  if (err_) return *err_;
  return Ok();
}

void TabWriter::FlushInternal() {
  if (cell_.size > 0) {
    if (in_escape_) EndEscape();  // an unterminated escape ends here
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

void TabWriter::Emit(std::string_view s) {
  out_ += s;
}

// Format lays out lines [line0, line1) for the columns left of widths_.size()
// already measured, finding each block of the next column and recursing
// into it. Returns the position in buf_ after the text written.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;
    // This line has a cell in this column (the last cell of a line is never
    // in a column): a block starts here.
    pos = WriteLines(pos, line0, row);
    line0 = row;

    size_t width = static_cast<size_t>(opts_.min_width);
    bool discardable = true;
    for (; row < line1; ++row) {
      const std::vector<Cell>& line = lines_[row];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      if (const size_t w = c.width + static_cast<size_t>(opts_.padding); w > width) width = w;
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (opts_.flags & TabWriterOptions::kDiscardEmptyColumns) != 0) width = 0;

    widths_.push_back(width);
    pos = Format(pos, line0, row);
    widths_.pop_back();
    line0 = row;
    // The line that ended the block (if any) has no cell in this column;
    // the loop's increment passes over it.
  }
  return WriteLines(pos, line0, line1);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    bool use_tabs = (opts_.flags & TabWriterOptions::kTabIndent) != 0;
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (opts_.flags & TabWriterOptions::kDebug) != 0) Emit("|");
      if (c.size == 0) {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], use_tabs);
        continue;
      }
      use_tabs = false;
      if ((opts_.flags & TabWriterOptions::kAlignRight) == 0) {
        Emit(std::string_view(buf_).substr(pos, c.size));
        pos += c.size;
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
      } else {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        Emit(std::string_view(buf_).substr(pos, c.size));
        pos += c.size;
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write the text of the
      // cell being collected as it is.
      Emit(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      Emit("\n");
    }
  }
  return pos;
}

void TabWriter::WritePadding(size_t textw, size_t cellw, bool use_tabs) {
  if (opts_.pad_char == '\t' || use_tabs) {
    if (opts_.tab_width <= 0) return;  // tabs without width cannot pad
    const auto tw = static_cast<size_t>(opts_.tab_width);
    cellw = (cellw + tw - 1) / tw * tw;
    const size_t n = cellw > textw ? cellw - textw : 0;
    out_.append((n + tw - 1) / tw, '\t');
    return;
  }
  if (cellw > textw) out_.append(cellw - textw, opts_.pad_char);
}

}  // namespace base::cli
