/*
 * Splits incoming text into lines of cells and writes them out padded once the column widths are
 * known. Write keeps the bytes in buf_ and just their sizes and widths in lines_, so cells have to
 * be written strictly in order, with pos, the offset of the next unwritten byte, handed from call
 * to call. Flush passes the lines to Format, which finds the column blocks by recursion and leaves
 * the output to WriteLines, and then empties the state.
 */
#include "core/tabwriter.h"

#include <algorithm>
#include <ostream>

namespace vellbrim {
namespace {

// Runes in s, each invalid byte counting as one.
int RuneCount(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): 日本 has six bytes, two of
  // them lead bytes, which gives 2.
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

}  // namespace

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar)
    : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar) {
  Reset();
}

void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  end_char_ = 0;
  lines_.clear();
  widths_.clear();
  // TerminateCell uses lines_.back(), so there must be a line from the start.
  AddLine();
}

void TabWriter::AddLine() { lines_.emplace_back(); }

void TabWriter::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += static_cast<int>(text.size());
}

void TabWriter::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::EndEscape() {
  UpdateWidth();
  cell_.width -= 2;  // the escape bytes themselves take no room
  pos_ = buf_.size();
  end_char_ = 0;
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (end_char_ == 0) {
      if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
        Append(text.substr(n, i - n));
        UpdateWidth();
        n = i + 1;
        size_t ncells = TerminateCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          AddLine();
          // A line of one cell does not shape any column, so what came
          // before it can be written now.
          if (ch == '\f' || ncells == 1) Flush();
        }
      } else if (ch == kEscape) {
        Append(text.substr(n, i - n));
        UpdateWidth();
        // The opening escape byte stays in the run. Until the closing one, tabs and newlines are
        // plain text, also across Write calls.
        n = i;
        end_char_ = kEscape;
      }
    } else if (ch == end_char_) {
      Append(text.substr(n, i + 1 - n));
      n = i + 1;
      EndEscape();
    }
  }
  Append(text.substr(n));
}

void TabWriter::Flush() {
  if (cell_.size > 0) {
    if (end_char_ != 0) EndEscape();
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  // widths_ works as a stack: its depth is the column being sized, and the entries below are the
  // widths of the columns to the left.
  size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines_[cur].size()) continue;
    // This line has a cell in this column: write the lines above it, then
    // size the block of consecutive lines that share the column.
    pos = WriteLines(pos, line0, cur);
    line0 = cur;
    int width = minwidth_;
    for (; cur < line1; cur++) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = Format(pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
  }
  return WriteLines(pos, line0, line1);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      if (c.size > 0) {
        out_.write(buf_.data() + pos, c.size);
        pos += static_cast<size_t>(c.size);
      }
      // A line's last cell gets no padding, because a block takes in just the lines that have a
      // further cell after its column.
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The line still being collected has no newline yet.
      out_.write(buf_.data() + pos, cell_.size);
      pos += static_cast<size_t>(cell_.size);
    } else {
      out_.put('\n');
    }
  }
  return pos;
}

void TabWriter::WritePadding(int textw, int cellw) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;
    // With tabwidth 8 and a column of 10, the cell grows to 16: a text of width 1 lacks 15 and
    // gets two tabs, one of width 9 lacks 7 and gets one.
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    for (int k = 0; k < (n + tabwidth_ - 1) / tabwidth_; k++) out_.put('\t');
    return;
  }
  for (int k = 0; k < cellw - textw; k++) out_.put(padchar_);
}

}  // namespace vellbrim
