// HTTP/1.1 pieces of the fake server: request heads, targets, forms and
// reply texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

// The longest path plus query the server accepts in a request line.
inline constexpr size_t kMaxTarget = 3072;
// The longest request head (request line and headers).
inline constexpr size_t kMaxHead = 64 * 1024;

std::string PercentDecode(std::string_view s, bool plus_is_space);
// Appends the decoded fields of "a=1&b=2" to req->query.
void AppendForm(std::string_view form, Request* req);
// Fills path, raw_target and query from a request target.
void SetTarget(std::string_view target, Request* req);
// True for a body sent as an HTML form.
bool IsFormBody(const Request& req);

// Parses the request line and headers (the head without its blank line).
// On failure returns false with the status and text to answer.
bool ParseHead(std::string_view head, Request* req, int* status, std::string* msg);

// Waits before a reply; returns false early when the peer hangs up or the
// server shuts the connection down, as a server notices a closed
// connection while it works on a request.
bool DelayReply(int fd, std::chrono::milliseconds d);

std::string StatusText(int status);
// The whole reply: status line, headers and body.
std::string FormatReply(const Response& resp, bool close);

}  // namespace vellbrim::pbsfake
