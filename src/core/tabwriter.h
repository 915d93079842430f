// Column-aligned text as Go's text/tabwriter writes it with no flags: cells
// end with '\t', lines with '\n'; a line's last cell is not part of a column.
// Each column block is as wide as its widest cell plus padding.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vellbrim {

class TabWriter {
 public:
  // minwidth: least cell width, padding included; tabwidth: width of a tab
  // when padchar is '\t'; padding: added to each cell's text width.
  TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar);

  // Buffers text; complete blocks may be written at once.
  void Write(std::string_view text);
  // Writes everything buffered, ending the current cell.
  void Flush();

 private:
  struct Cell {
    int size = 0;   // bytes
    int width = 0;  // runes
    bool htab = false;
  };
  static constexpr char kEscape = '\xff';

  void Reset();
  void AddLine();
  void Append(std::string_view text);
  void UpdateWidth();
  size_t TerminateCell(bool htab);
  void EndEscape();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int textw, int cellw);

  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;

  std::string buf_;          // text of the cells not yet written
  size_t pos_ = 0;           // end of the text counted into cell_.width
  Cell cell_;                // the cell being collected
  char end_char_ = 0;        // kEscape while inside an escaped run
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // column widths of the block being written
};

}  // namespace vellbrim
