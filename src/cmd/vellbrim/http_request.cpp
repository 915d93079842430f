/*
 * Turns the bytes of one connection into one plainly framed request, however the bytes are split.
 * Feed appends to in_ and works through phase_: head() finds the lines, headers() checks them and
 * rebuilds head_, and body() decodes into body_ under the size cap. A step that lacks bytes
 * returns More and leaves its position in the members, so the next Feed resumes there. Done and
 * Refused are final. The new Content-Length is written last, once the decoded size is known.
 */
#include "cmd/vellbrim/http_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::cli {
namespace {

// A chunk-size line longer than this is not one a client sends.
constexpr size_t kMaxChunkLine = 1024;

// What cpp-httplib refuses without a reason, refused here with one: a
// request line or a header line (as passed on) longer than its limit, the
// line break counted, and a method or version it does not know.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;
constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// s without the blanks and tabs that may surround a header value.
std::string_view TrimOWS(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  // A value of blanks alone must end here: substr from npos would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// value with each "%" written "%25": the library decodes escapes in every
// header value, and this gives the handlers each value as it was received.
std::string PercentKept(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // "%3a" goes out as "%253a", which the library decodes back to "%3a".
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// The next line of in from pos, without its "\n" or "\r\n"; false when in
// holds no complete line there.
bool NextLine(std::string_view in, size_t& pos, std::string_view& line) {
  const size_t nl = in.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = in.substr(pos, nl - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

// Checked before std::stoull, which would also take a sign, leading blanks or, in base 16, a "0x".
// An empty string is no number.
bool Digits(std::string_view s, int base) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) {
    return (c >= '0' && c <= '9') ||
           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// s without its leading zeros.
std::string_view NoLeadingZeros(std::string_view s) {
  while (s.starts_with('0')) s.remove_prefix(1);
  // "000" leaves an empty view, which the callers take as 0.
  return s;
}

}  // namespace

requestReader::Step requestReader::refuse(int status, std::string reason) {
  phase_ = Phase::Refused;
  status_ = status;
  reason_ = std::move(reason);
  in_.clear();
  body_.clear();
  return Step::Refused;
}

requestReader::Step requestReader::refuseHead() {
  return refuse(431, fmt::format("the request head is larger than {} KiB", max_head_ >> 10));
}

requestReader::Step requestReader::refuseBody() {
  return refuse(413, fmt::format("the request body is larger than {} KiB", max_body_ >> 10));
}

requestReader::Step requestReader::Feed(std::string_view bytes) {
  if (phase_ == Phase::Done) return Step::Done;
  if (phase_ == Phase::Refused) return Step::Refused;
  in_.append(bytes);
  if (phase_ == Phase::Head) {
    const Step s = head();
    // head() returns More both for an unfinished head and for one just taken; only phase_ tells
    // them apart. After a taken head the call goes on, since body bytes may already be in in_.
    if (s != Step::More || phase_ == Phase::Head) return s;
    if (continue_) {
      // Cleared so that Continue is returned once. Body bytes that came with the head wait in in_
      // for the next Feed, which may be empty.
      continue_ = false;
      return Step::Continue;
    }
  }
  return body();
}

requestReader::Step requestReader::head() {
  // Bytes past max_head_ are never part of a head that is taken.
  const size_t end = std::min(in_.size(), max_head_);
  for (; scan_ < end; ++scan_) {
    // Unsigned, or bytes from 0x80 up would count as below 0x20 where char is signed.
    const unsigned char c = static_cast<unsigned char>(in_[scan_]);
    // A CR is judged by the byte after it, which may come in a later Feed. The test against line_
    // also keeps scan_ - 1 in range at the very first byte.
    if (scan_ > line_ && in_[scan_ - 1] == '\r' && c != '\n') {
      return refuse(400, "the request head has a CR that does not end a line");
    }
    if (c == '\n') {
      size_t len = scan_ - line_;
      if (len > 0 && in_[scan_ - 1] == '\r') --len;
      const size_t start = line_;
      line_ = scan_ + 1;
      if (len > 0) {
        // Kept as offsets because a later append may move the buffer under any view.
        lines_.emplace_back(start, len);
      } else if (!lines_.empty()) {
        // Steps past the last line feed, as headers() erases scan_ bytes from in_.
        ++scan_;
        return headers();
      }  // else a stray line break before a request
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
      return refuse(400, "the request head holds a control character");
    }
  }
  // No empty line ended the head within max_head_ bytes. A head of exactly that size is still
  // taken.
  if (in_.size() > max_head_) return refuseHead();
  return Step::More;
}

requestReader::Step requestReader::headers() {
  const std::string_view in = in_;
  auto line = [&](size_t i) { return in.substr(lines_[i].first, lines_[i].second); };
  if (Step s = requestLine(line(0)); s != Step::More) return s;

  bool chunked = false;
  bool coded = false;
  std::string length;
  std::string kept = std::string(line(0)) + "\r\n";
  for (size_t i = 1; i < lines_.size(); ++i) {
    const std::string_view l = line(i);
    const size_t colon = l.find(':');
    if (l.front() == ' ' || l.front() == '\t' || colon == std::string_view::npos || colon == 0) {
      return refuse(400, "the request has a malformed header line");
    }
    const std::string name = platform::ToLower(l.substr(0, colon));
    const std::string value(TrimOWS(l.substr(colon + 1)));
    if (name == "transfer-encoding") {
      coded = true;
      // The last coding decides: "gzip, chunked" gives "chunked". A further Transfer-Encoding line
      // overrides an earlier one.
      const size_t comma = value.rfind(',');
      const std::string last = platform::ToLower(
          TrimOWS(std::string_view(value).substr(comma == std::string::npos ? 0 : comma + 1)));
      chunked = last == "chunked";
    } else if (name == "content-length") {
      // A repeated length must match as text: "5" twice passes, "5" and "05" do not.
      if (!Digits(value, 10) || (!length.empty() && length != value)) {
        return refuse(400, "the request's Content-Length is not a length");
      }
      length = value;
    } else if (name == "expect" && platform::ToLower(value) == "100-continue") {
      continue_ = true;
    } else if (name != "range" && name != "if-range") {
      // Every answer is whole: a range list would have the library build
      // one part per range in memory.
      const std::string passed = fmt::format("{}: {}\r\n", l.substr(0, colon), PercentKept(value));
      if (passed.size() > kMaxHeaderLine) {
        return refuse(431, "a request header line is longer than 8 KiB");
      }
      kept += passed;
    }
  }
  // The lines are views into in_, so it may be erased only now that they are copied.
  head_ = std::move(kept);
  in_.erase(0, scan_);
  lines_.clear();
  if (coded) {
    if (!chunked) return refuse(400, "the request body's transfer coding is not chunked");
    phase_ = Phase::ChunkSize;
    return Step::More;
  }
  const std::string_view digits = NoLeadingZeros(length);
  // Twelve digits fit in 64 bits, so std::stoull cannot overflow. Leading zeros do not count:
  // "0001025" is 1025, refused under a cap of 1024.
  if (digits.size() > 12 || (!digits.empty() && std::stoull(std::string(digits)) > max_body_)) {
    return refuseBody();
  }
  want_ = digits.empty() ? 0 : std::stoull(std::string(digits));
  // With no body to wait for, the same Feed can go straight to Done.
  continue_ = continue_ && want_ > 0;
  phase_ = Phase::Length;
  return Step::More;
}

requestReader::Step requestReader::requestLine(std::string_view line) {
  // The 2 stands for CR LF, so the longest line taken is 8190 bytes, method and version included.
  if (line.size() + 2 > kMaxRequestLine) return refuse(414, "the request URI is longer than 8 KiB");
  // Split as the library splits it: on blanks, each part trimmed, empty
  // parts passed over.
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= line.size();) {
    size_t blank = line.find(' ', at);
    if (blank == std::string_view::npos) blank = line.size();
    if (std::string_view p = TrimOWS(line.substr(at, blank - at)); !p.empty()) parts.push_back(p);
    at = blank + 1;
  }
  if (parts.size() != 3) return refuse(400, "the request line is malformed");
  // The match is exact, case included: "get" is refused.
  if (std::find(std::begin(kMethods), std::end(kMethods), parts[0]) == std::end(kMethods)) {
    return refuse(400, "the request method is not supported");
  }
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
    return refuse(400, "the request's HTTP version is not supported; HTTP/1.1 is");
  }
  return Step::More;
}

// Runs the phases after the head. A continue enters the next phase on the bytes left; a break out
// of the switch means more bytes are needed. pos counts what is taken, and in_ is erased once at
// the end rather than for each chunk.
requestReader::Step requestReader::body() {
  size_t pos = 0;
  for (;;) {
    const std::string_view in = std::string_view(in_).substr(pos);
    std::string_view line;
    size_t at = 0;
    switch (phase_) {
      case Phase::Length:
      case Phase::ChunkData: {
        const size_t take = std::min(want_, in.size());
        body_.append(in.substr(0, take));
        pos += take;
        want_ -= take;
        if (want_ > 0) break;
        phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
        continue;
      }
      case Phase::ChunkEnd:
        // One byte decides only if it is a line feed; a lone CR, or any other byte, waits for the
        // next.
        if (in.size() < 2 && !in.starts_with('\n')) break;
        if (!in.starts_with("\r\n") && !in.starts_with('\n')) {
          return refuse(400, "the request's chunked body is malformed");
        }
        pos += in.starts_with('\n') ? 1 : 2;
        phase_ = Phase::ChunkSize;
        continue;
      case Phase::ChunkSize: {
        if (!NextLine(in, at, line)) {
          // Bounds what is held while no line feed comes.
          if (in.size() > kMaxChunkLine) return refuse(400, "the request's chunked body is malformed");
          break;
        }
        pos += at;
        const std::string_view size = TrimSpace(line.substr(0, line.find(';')));
        if (!Digits(size, 16)) return refuse(400, "the request's chunked body is malformed");
        const std::string_view digits = NoLeadingZeros(size);
        // Twelve hex digits are 48 bits, so neither the conversion nor the sum below overflows.
        if (digits.size() > 12) return refuseBody();
        want_ = digits.empty() ? 0 : std::stoull(std::string(digits), nullptr, 16);
        // Checked before the chunk's data is taken: with 512 bytes decoded, a chunk of "201" (513)
        // makes 1025 and is refused under a cap of 1024.
        if (body_.size() + want_ > max_body_) return refuseBody();
        phase_ = want_ == 0 ? Phase::Trailer : Phase::ChunkData;
        continue;
      }
      case Phase::Trailer:
        if (!NextLine(in, at, line)) {
          if (trailer_ + in.size() > max_head_) return refuseHead();
          break;
        }
        pos += at;
        // Counts line breaks too, so many short trailer lines add up to the cap as one long line
        // does.
        trailer_ += at;
        if (trailer_ > max_head_) return refuseHead();
        if (line.empty()) phase_ = Phase::Done;
        continue;
      case Phase::Done:
        in_.clear();
        // An empty body gets no Content-Length, even if the client sent "Content-Length: 0".
        if (!body_.empty()) head_ += fmt::format("Content-Length: {}\r\n", body_.size());
        head_ += "\r\n";
        return Step::Done;
      // Feed does not call body() in these phases; they complete the switch.
      case Phase::Head:
      case Phase::Refused:
        break;
    }
    break;
  }
  in_.erase(0, pos);
  return Step::More;
}

}  // namespace vellbrim::cli
