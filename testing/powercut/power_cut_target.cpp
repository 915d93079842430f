/*
 * Keeps each file as two byte strings, the live one that the program sees and the durable one that
 * survives a cut, with a queue of the changes between them. A change passes enter, which counts it
 * and may arm the outage, then alters the live bytes and joins the queue; Sync makes the live
 * string the durable one and empties the queue. Restart rebuilds the live bytes from the durable
 * ones. Open files hold a plain reference to their target, so the target must outlive them.
 */
#include "testing/powercut/power_cut_target.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/block_image.h"

namespace vellbrim::powercut {

namespace {

using Node = PowerCutTarget::Node;
using Change = PowerCutTarget::Change;

// name's parts joined with "/": "\" separates too, empty parts go.
std::string clean(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = std::min(name.find_first_of("/\\", i), name.size());
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(name.substr(i, j - i));
    }
    // Once j is name.size() this steps past the end and stops the loop. "/a//b/" gives "a/b",
    // while "" and "/" give "", the root folder.
    i = j + 1;
  }
  return out;
}

// A top-level name has the parent "", the entry that dirs_ starts with, where the loops that climb
// through the folders stop.
std::string parent(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// bytes, first copied when another state or clone shares them.
std::string& own(std::shared_ptr<std::string>& bytes) {
  // After a flush live and durable are one string; without the copy, the next write would change
  // the durable bytes at once.
  if (bytes.use_count() > 1) bytes = std::make_shared<std::string>(*bytes);
  return *bytes;
}

Error absent(std::string_view name) {
  return local::sentinelError(local::ErrTargetAbsent, name, Error::New("no such file"));
}

// Shares the node rather than looking the name up again, so handles on one file see each other's
// writes, and a handle keeps working after its file is renamed or removed.
class heldFile final : public local::File {
 public:
  heldFile(PowerCutTarget& t, std::shared_ptr<Node> n) : t_(t), n_(std::move(n)) {}

  // Does not flush: unflushed changes stay queued in the node and can still be lost after the file
  // is closed.
  Error Close() override { return {}; }

  local::IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error e = t_.enter(false)) return {0, e};
    const std::string& b = *n_->live;
    const size_t off = static_cast<size_t>(offset);
    const size_t n = off >= b.size() ? 0 : std::min(buf.size(), b.size() - off);
    if (n > 0) std::memcpy(buf.data(), b.data() + off, n);
    // A short read returns its bytes together with the end mark: 4 bytes asked at offset 8 of a
    // 10-byte file give 2 and ErrEndOfData.
    if (n < buf.size()) return {n, ErrEndOfData};
    return {n, {}};
  }
  Error SetSparse() override { return t_.enter(false); }
  Result<int64_t> Size() override {
    if (Error e = t_.enter(false)) return Fail(e);
    return static_cast<int64_t>(n_->live->size());
  }
  Error Sync() override {
    if (Error e = t_.enter(true)) return e;
    n_->durable = n_->live;
    n_->held.clear();
    return {};
  }
  Error Truncate(int64_t length) override {
    return change({Change::kTruncate, 0, length, ""});
  }
  local::IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) override {
    Change c{Change::kWrite, offset, static_cast<int64_t>(data.size()),
             std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    if (Error e = change(std::move(c))) return {0, e};
    return {data.size(), {}};
  }
  Error ZeroRange(int64_t offset, int64_t length) override {
    return change({Change::kZero, offset, length, ""});
  }

 private:
  Error change(Change c) {
    if (Error e = t_.enter(true)) return e;
    PowerCutTarget::apply(own(n_->live), c);
    // Queued after apply, since the move empties c.
    n_->held.push_back(std::move(c));
    return {};
  }

  PowerCutTarget& t_;
  std::shared_ptr<Node> n_;
};

}  // namespace

// Serves both live changes and the replay in Restart. A write past the end fills the gap with
// zeros: 2 bytes at offset 5 of a 3-byte file make it 7 long, which also covers a replay that
// dropped an earlier write.
void PowerCutTarget::apply(std::string& bytes, const Change& c) {
  const size_t off = static_cast<size_t>(c.off);
  switch (c.kind) {
    case Change::kWrite:
      if (bytes.size() < off + c.data.size()) bytes.resize(off + c.data.size(), '\0');
      bytes.replace(off, c.data.size(), c.data);
      break;
    case Change::kTruncate:
      bytes.resize(static_cast<size_t>(c.len), '\0');
      break;
    case Change::kZero:
      // A punched hole keeps the size.
      if (off < bytes.size()) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                    std::min(bytes.size() - off, static_cast<size_t>(c.len)), '\0');
      }
      break;
  }
}

Error PowerCutTarget::enter(bool write) {
  if (down_) return ErrPowerCut;
  // The call that reaches the mark still succeeds and the next one fails. With 5 writes counted,
  // CutAfter(2) sets the mark to 7, so calls 6 and 7 work. An n of 0 would never match, as the
  // count is raised before the comparison.
  if (write && ++writes_ == cut_at_) down_ = true;
  return {};
}

void PowerCutTarget::CutAfter(uint64_t n) { cut_at_ = writes_ + n; }

void PowerCutTarget::Restart(std::optional<uint64_t> seed) {
  // The same seed over the same files and changes picks the same subset, so a failing run can be
  // repeated. Seed 0 still replays; only a missing seed drops everything.
  std::mt19937_64 rng(seed.value_or(0));
  for (auto& [name, n] : files_) {
    if (seed) {
      for (const Change& c : n->held) {
        if (rng() & 1) apply(own(n->durable), c);
      }
    }
    n->live = n->durable;
    n->held.clear();
  }
  down_ = false;
  cut_at_.reset();
}

std::shared_ptr<PowerCutTarget> PowerCutTarget::Clone() const {
  auto c = std::make_shared<PowerCutTarget>();
  // Copies the node but shares its strings, which own separates on the first change. The write
  // count, armed cut and power state are not copied, so a clone starts with the power on.
  for (const auto& [name, n] : files_) c->files_[name] = std::make_shared<Node>(*n);
  c->dirs_ = dirs_;
  return c;
}

Result<std::unique_ptr<local::File>> PowerCutTarget::Create(std::string_view name) {
  if (Error e = enter(true)) return Fail(e);
  const std::string key = clean(name);
  if (dirs_.contains(key)) return Fail(Errorf("powercut: {} is a folder", key));
  for (std::string d = parent(key); !dirs_.contains(d); d = parent(d)) dirs_.insert(d);
  std::shared_ptr<Node>& n = files_[key];
  // An existing file keeps its node and content; nothing is truncated here.
  if (!n) n = std::make_shared<Node>();
  return std::unique_ptr<local::File>(new heldFile(*this, n));
}

bool PowerCutTarget::Exists(std::string_view name) {
  // There is no error to return, so with the power off every name looks absent.
  if (enter(false)) return false;
  const std::string key = clean(name);
  return files_.contains(key) || dirs_.contains(key);
}

Result<std::vector<std::string>> PowerCutTarget::List(std::string_view name) {
  if (Error e = enter(false)) return Fail(e);
  const std::string key = clean(name);
  if (!dirs_.contains(key)) return Fail(absent(name));
  const std::string prefix = key.empty() ? "" : key + "/";
  std::set<std::string> out;
  auto add = [&](const std::string& full) {
    if (full.size() > prefix.size() && full.starts_with(prefix)) {
      std::string rest = full.substr(prefix.size());
      // Only the first part below the folder counts: "a/b/c" and "a/b/d" both list as "b" under
      // "a", and the set keeps it once.
      out.insert(rest.substr(0, rest.find('/')));
    }
  };
  for (const auto& [f, n] : files_) add(f);
  for (const std::string& d : dirs_) add(d);
  return std::vector<std::string>(out.begin(), out.end());
}

Error PowerCutTarget::MkdirAll(std::string_view name) {
  if (Error e = enter(true)) return e;
  for (std::string d = clean(name); !dirs_.contains(d); d = parent(d)) {
    if (files_.contains(d)) return Errorf("powercut: {} is a file", d);
    dirs_.insert(d);
  }
  return {};
}

Result<std::unique_ptr<local::File>> PowerCutTarget::Open(std::string_view name) {
  if (Error e = enter(false)) return Fail(e);
  auto it = files_.find(clean(name));
  if (it == files_.end()) return Fail(absent(name));
  return std::unique_ptr<local::File>(new heldFile(*this, it->second));
}

Error PowerCutTarget::Remove(std::string_view name) {
  if (Error e = enter(true)) return e;
  const std::string key = clean(name);
  if (files_.erase(key) == 1) return {};
  if (!dirs_.contains(key)) return absent(name);
  for (const auto& [f, n] : files_) {
    if (f.starts_with(key + "/")) return Errorf("powercut: {} is not empty", key);
  }
  dirs_.erase(key);
  return {};
}

Error PowerCutTarget::Rename(std::string_view old_name, std::string_view new_name) {
  if (Error e = enter(true)) return e;
  auto it = files_.find(clean(old_name));
  if (it == files_.end()) return absent(old_name);
  std::shared_ptr<Node> n = std::move(it->second);
  files_.erase(it);
  // Replaces a file of that name. The node moves with its queue, so a rename does not make
  // unflushed writes durable. Erasing the old entry first keeps a rename onto the same name from
  // losing the file.
  files_[clean(new_name)] = std::move(n);
  return {};
}

}  // namespace vellbrim::powercut
