/*
 * Builds errors as trees of shared nodes: a leaf holds text, a wrap adds text above a cause, and a
 * join groups several errors. An Error without a node means success, and Wrap, Join and Is all
 * honour that. Message turns the tree into text, while Is searches it depth first. Each node is
 * filled in before an Error takes it and is not changed here afterwards.
 */
#include "core/error.h"

namespace vellbrim {

struct Error::Node {
  enum class Kind { kLeaf, kWrap, kJoin };
  Kind kind = Kind::kLeaf;
  std::string text;  // leaf text, wrap prefix, or WithCause text
  bool repeat_cause = false;  // wrap: text is "prefix: cause"
  // Empty for a leaf, at most one entry for a wrap, at least one for a join.
  std::vector<Error> below;
  std::shared_ptr<const void> payload;
  std::type_index payload_type = std::type_index(typeid(void));
  PayloadIsFn payload_is = nullptr;
};

Error Error::New(std::string msg) {
  auto n = std::make_shared<Node>();
  n->text = std::move(msg);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string msg) { return New(std::move(msg)); }

Error Error::WithCause(std::string msg, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kWrap;
  n->text = std::move(msg);
  // With an empty cause the list stays empty; Message does not read it for this kind of wrap.
  if (cause) n->below.push_back(cause);
  return Error(std::move(n));
}

Error Error::FromPayload(std::shared_ptr<const void> p, std::type_index t, std::string text,
                         PayloadIsFn is) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::move(p);
  n->payload_type = t;
  n->payload_is = is;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix) const {
  // Wrapping success stays success, so callers need not test first.
  if (!node_) return {};
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kWrap;
  n->text = std::string(prefix);
  n->repeat_cause = true;
  n->below.push_back(*this);
  return Error(std::move(n));
}

std::string Error::Message() const {
  if (!node_) return "";
  switch (node_->kind) {
    case Node::Kind::kLeaf:
      return node_->text;
    case Node::Kind::kWrap:
      // front() is valid because only Wrap sets repeat_cause, and it adds one entry.
      if (node_->repeat_cause) return node_->text + ": " + node_->below.front().Message();
      return node_->text;
    case Node::Kind::kJoin: {
      std::string out;
      for (size_t i = 0; i < node_->below.size(); ++i) {
        if (i) out += '\n';
        out += node_->below[i].Message();
      }
      return out;
    }
  }
  return node_->text;
}

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->below;
}

const void* Error::PayloadIf(std::type_index t) const {
  // The type must match exactly, since the pointer handed back carries no type of its own.
  if (node_ && node_->payload && node_->payload_type == t) return node_->payload.get();
  return nullptr;
}

bool Error::PayloadIs(const Error& target) const {
  return node_ && node_->payload_is && node_->payload_is(node_->payload.get(), target);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // Nothing but empty errors joins to success. A single real one still gets a join node.
  if (kept.empty()) return {};
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kJoin;
  n->below = std::move(kept);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  // An empty error matches only another empty one.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target) || err.PayloadIs(target)) return true;
  // Only err is taken apart, never target.
  for (const Error& e : err.Unwrap()) {
    if (Is(e, target)) return true;
  }
  return false;
}

}  // namespace vellbrim
