// Reads one HTTP/1.1 request from bytes as they arrive, within caps on the
// head and on the body, and gives it back in a plain form: the head without
// its framing and range headers and the body decoded, with a Content-Length.
// Each byte of the head is looked at once, however it arrives. What the
// head's consumer (cpp-httplib) would refuse without a reason is refused
// here with one, and every header value reaches it as received. Pure logic:
// no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellbrim::cli {

class requestReader {
 public:
  enum class Step {
    More,      // the request is not complete yet
    Continue,  // the head asks for "100 Continue" before its body: send it, then feed on
    Done,      // Request() holds the request
    Refused,   // answer Status() with Reason() and close
  };

  requestReader(size_t max_head, size_t max_body) : max_head_(max_head), max_body_(max_body) {}

  // Takes the next bytes of the connection. Bytes after the request's end
  // are ignored.
  Step Feed(std::string_view bytes);

  // The request, framed by Content-Length; after Done.
  std::string Request() const { return head_ + body_; }
  int Status() const { return status_; }
  // One line, without its newline.
  const std::string& Reason() const { return reason_; }
  // Whether the head has been read in full (or the request refused).
  bool HeadRead() const { return phase_ != Phase::Head; }

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Refused };

  Step refuse(int status, std::string reason);
  Step refuseHead();  // 431: the head (or the trailer) passed max_head
  Step refuseBody();  // 413: the body passed max_body
  Step head();
  Step headers();  // the head is in: its lines are taken
  Step requestLine(std::string_view line);  // More when the library takes the line
  Step body();

  size_t max_head_;
  size_t max_body_;
  Phase phase_ = Phase::Head;
  std::string in_;    // received and not yet taken
  // While the head is read: how far in_ has been looked at, where the
  // current line starts, and the head's lines so far (offset, length).
  size_t scan_ = 0;
  size_t line_ = 0;
  std::vector<std::pair<size_t, size_t>> lines_;
  std::string head_;  // the rebuilt head, its empty line included
  std::string body_;  // decoded
  size_t want_ = 0;   // bytes still to come of the body or of the chunk
  size_t trailer_ = 0;
  bool continue_ = false;
  int status_ = 0;
  std::string reason_;
};

}  // namespace vellbrim::cli
