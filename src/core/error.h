// Error values: cheap to copy, empty on success, with wrapping, joining,
// sentinel identity and typed payloads reachable through the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vellbrim {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain error with the given text.
  static Error New(std::string msg);
  // A sentinel: compared by identity with Is, through wraps and joins.
  static Error Sentinel(std::string msg);
  // An error with its own text whose cause stays reachable by Is and As
  // (the text does not repeat the cause, unlike Wrap).
  static Error WithCause(std::string msg, const Error& cause);
  // A typed error: T must have `std::string Text() const`. As<T> finds it.
  template <class T>
  static Error Of(T payload);

  // "prefix: <this text>", keeping this error reachable. Wrapping success
  // gives success.
  [[nodiscard]] Error Wrap(std::string_view prefix) const;
  template <class... A>
  [[nodiscard]] Error Wrapf(fmt::format_string<A...> f, A&&... args) const {
    return Wrap(fmt::format(f, std::forward<A>(args)...));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // The full text ("" for success).
  std::string Message() const;

  // Identity and chain walking, for Is and As.
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }
  // The errors directly below this one: the cause of a wrap, or the members
  // of a join.
  std::vector<Error> Unwrap() const;
  const void* PayloadIf(std::type_index t) const;

  friend Error Join(std::vector<Error> errs);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error FromPayload(std::shared_ptr<const void> p, std::type_index t, std::string text);
  std::shared_ptr<const Node> node_;
};

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// Keeps every non-empty error; success when none is left. The text is the
// members' texts joined by newlines.
Error Join(std::vector<Error> errs);

// True when target (a sentinel or any error value) is err or lies below it.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.PayloadIf(std::type_index(typeid(T)))) return static_cast<const T*>(p);
  for (const Error& e : err.Unwrap()) {
    if (const T* t = As<T>(e)) return t;
  }
  return nullptr;
}

template <class T>
Error Error::Of(T payload) {
  std::string text = payload.Text();
  return FromPayload(std::make_shared<const T>(std::move(payload)), std::type_index(typeid(T)),
                     std::move(text));
}

// A value or the error that kept it from being made. A std::expected in all
// but one way: dropping one unread is a compile error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vellbrim

template <>
struct fmt::formatter<vellbrim::Error> : fmt::formatter<std::string_view> {
  auto format(const vellbrim::Error& e, fmt::format_context& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
