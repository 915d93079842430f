/*
 * Carries a file's POSIX owner, group and permission bits as SDDL text and puts them back.
 * Describe reads them from the file and renders them with PosixSDDL; Apply opens the file and
 * leaves the work to ApplyTo, which parses the text with ParsePosixSDDL before it changes
 * anything. The parser takes only the form the writer produces, so a change to one needs the same
 * change in the other.
 */
#include "platform/posix_security.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/syserror.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// The numeric id is appended in decimal, so uid 1000 becomes S-1-22-1-1000. WD is SDDL's short
// form for Everyone and serves for the permission class of others.
constexpr std::string_view kOwnerSID = "S-1-22-1-";
constexpr std::string_view kGroupSID = "S-1-22-2-";
constexpr std::string_view kEveryone = "WD";
constexpr uint32_t kErrorPrivilegeNotHeld = 1314;

// "FR", "FW", "FX" for the r, w and x bits of a class, in that order.
std::string Rights(uint32_t bits) {
  std::string s;
  if (bits & 4) s += "FR";
  if (bits & 2) s += "FW";
  if (bits & 1) s += "FX";
  return s;
}

// Reads a text strictly from the front; every step names what it expected.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }
  size_t Pos() const { return pos_; }
  // pos_ moves only over text that was matched, so it never passes the end and substr cannot
  // throw; at the end it gives an empty view.
  bool Peek(std::string_view lit) const { return s_.substr(pos_).starts_with(lit); }

  Error Expect(std::string_view lit) {
    if (!Peek(lit)) return Errorf("expected {:?} at byte {}", lit, pos_);
    pos_ += lit.size();
    return {};
  }

  // A decimal id without sign or leading zeros, below 2^32 - 1 (which
  // the system takes as "leave unchanged").
  Result<uint32_t> Id() {
    size_t end = pos_;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    std::string_view digits = s_.substr(pos_, end - pos_);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars reports 4294967296 as out of range, but 4294967295 still fits and needs its own
    // test. A single 0 is a valid id, while 007 is refused.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || ec != std::errc() ||
        p != digits.data() + digits.size() || v == UINT32_MAX) {
      return Fail(Errorf("expected a decimal id at byte {}", pos_));
    }
    pos_ = end;
    return v;
  }

  // One entry "(A;;<rights>;;;<sid>)" with the rights in Describe's order;
  // the three permission bits.
  Result<uint32_t> Ace(std::string_view sid) {
    if (Error err = Expect("(A;;")) return Fail(err);
    uint32_t bits = 0;
    // Each right is looked for once and in this order: FRFX gives 4 + 1 = 5, while FXFR takes FX
    // and then fails at the separator.
    for (auto [lit, bit] : {std::pair{"FR", 4u}, {"FW", 2u}, {"FX", 1u}}) {
      if (Peek(lit)) {
        pos_ += 2;
        bits |= bit;
      }
    }
    if (bits == 0) return Fail(Errorf("expected rights FR, FW or FX at byte {}", pos_));
    if (Error err = Expect(";;;")) return Fail(err);
    // The closing bracket right after the SID makes the id match as a whole: with S-1-22-1-10
    // expected, an entry for S-1-22-1-100 fails there.
    if (Error err = Expect(sid)) return Fail(err);
    if (Error err = Expect(")")) return Fail(err);
    return bits;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string Sid(std::string_view prefix, uint32_t id) { return fmt::format("{}{}", prefix, id); }

// True for effective user 0 or with CAP_CHOWN in the effective set; a failing capget counts as no.
// Version 3 spreads the capabilities over two 32-bit words, hence the array and the index.
bool MayChown() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

}  // namespace

// For uid 1000, gid 100 and mode 0640 the result is
// O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FRFW;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-100), with no entry
// for others.
std::string PosixSDDL(const PosixOwnership& o) {
  const std::string owner = Sid(kOwnerSID, o.uid);
  const std::string group = Sid(kGroupSID, o.gid);
  std::string s = fmt::format("O:{}G:{}D:", owner, group);
  for (auto [bits, sid] : {std::pair{(o.mode >> 6) & 7, std::string_view(owner)},
                           {(o.mode >> 3) & 7, std::string_view(group)},
                           {o.mode & 7, kEveryone}}) {
    if (bits != 0) s += fmt::format("(A;;{};;;{})", Rights(bits), sid);
  }
  return s;
}

Result<PosixOwnership> ParsePosixSDDL(std::string_view sddl) {
  Reader r(sddl);
  PosixOwnership o;
  if (Error e = r.Expect("O:"); e) return Fail(e);
  if (Error e = r.Expect(kOwnerSID); e) return Fail(e);
  Result<uint32_t> uid = r.Id();
  if (!uid) return Fail(uid.error());
  if (Error e = r.Expect("G:"); e) return Fail(e);
  if (Error e = r.Expect(kGroupSID); e) return Fail(e);
  Result<uint32_t> gid = r.Id();
  if (!gid) return Fail(gid.error());
  if (Error e = r.Expect("D:"); e) return Fail(e);
  o.uid = *uid;
  o.gid = *gid;
  const std::string owner = Sid(kOwnerSID, o.uid);
  const std::string group = Sid(kGroupSID, o.gid);
  // The views point into owner and group, which must outlive the loop. The shifts put the three
  // bits back where PosixSDDL took them from.
  const std::pair<std::string_view, int> classes[] = {{owner, 6}, {group, 3}, {kEveryone, 0}};
  Error last;
  for (auto [sid, shift] : classes) {
    if (r.Done()) break;
    // A class without bits has no entry, so the next entry may be a later
    // class's.
    Reader probe = r;
    // Works on a copy, so a failed attempt leaves r at the start of the entry. With mode 0604 the
    // group attempt fails on the WD entry, which the last class then reads as 4.
    Result<uint32_t> bits = probe.Ace(sid);
    if (!bits) {
      last = bits.error();
      continue;
    }
    o.mode |= *bits << shift;
    r = probe;
  }
  // A skipped class sets last even when the text is valid, so it counts only if text is left over.
  // Repeated or misordered entries end up here.
  if (!r.Done()) {
    if (last) return Fail(last);
    return Fail(Errorf("unexpected text at byte {}", r.Pos()));
  }
  return o;
}

bool Descriptor::Empty() const { return TrimSpace(SDDL).empty(); }

Error PosixSecurity::Apply(const std::string& path, const Descriptor& d) {
  if (d.Empty()) return Error::New("nothing to apply: the descriptor is empty");
  Result<std::string> host = HostFile(path);
  if (!host) return host.error();
  // O_NONBLOCK: a FIFO put in the file's place does not stall the open.
  UniqueFd fd(::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not changed.
  if (fd.get() < 0) return ErrnoError(errno, "open", *host);
  return ApplyTo(fd.get(), *host, d);
}

// Works on the open descriptor, which stays the caller's; path serves only for messages. The owner
// is set before the mode, so a refused owner change leaves the permissions as they were.
Error PosixSecurity::ApplyTo(int fd, const std::string& path, const Descriptor& d) {
  if (d.Empty()) return Error::New("nothing to apply: the descriptor is empty");
  Result<PosixOwnership> o = ParsePosixSDDL(d.SDDL);
  if (!o) return o.error().Wrap("the catalogue's SDDL could not be read as a descriptor");
  // Without the right to change owners this step is skipped and only the mode is set;
  // EnsurePrivileges lets a caller find that out beforehand.
  if (MayChown() && ::fchown(fd, o->uid, o->gid) != 0) {
    if (errno == EPERM) {
      return Error::Of(WinError{kErrorPrivilegeNotHeld})
          .Wrap("the security API refused the owner change because SeRestorePrivilege is not held");
    }
    return ErrnoError(errno, "set the owner of", path);
  }
  if (::fchmod(fd, o->mode) != 0) return ErrnoError(errno, "set the permissions of", path);
  return {};
}

Result<Descriptor> PosixSecurity::Describe(const std::string& path) {
  Result<std::string> host = HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st {};
  // lstat describes a symbolic link itself, not what it points to.
  if (::lstat(host->c_str(), &st) != 0) {
    return Fail(ErrnoError(errno, "lstat", *host).Wrap("read the security descriptor"));
  }
  // The mask drops the file type and the set-user-ID, set-group-ID and sticky bits, for which the
  // text has no place: 0100644 becomes 0644.
  const PosixOwnership o{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode) & 0777};
  return Descriptor{.SDDL = PosixSDDL(o),
                    .Owner = Sid(kOwnerSID, o.uid),
                    .Group = Sid(kGroupSID, o.gid),
                    .SACL = false,
                    .Note = kDescriptorNote};
}

Error PosixSecurity::EnsurePrivileges() {
  if (MayChown()) return {};
  return Error::New("SeRestorePrivilege is not held by this process, so an owner cannot be restored");
}

}  // namespace vellbrim::platform
