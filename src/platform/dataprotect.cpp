/*
 * Seals bytes with AES-256-GCM under a 32-byte key kept in a file. Sealed data is header (5
 * bytes), nonce (12), ciphertext as long as the plain text, and tag (16), a layout that
 * ProtectData and UnprotectData must share. Each call reads the key from disk through LoadKey and
 * wipes it at the end, so callers share no state but the key file. Only sealing may create that
 * file; opening fails when it is absent.
 */
#include "platform/dataprotect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "core/syserror.h"

namespace vellbrim::platform {
namespace {

constexpr std::string_view kMagic = "VBDP";
constexpr unsigned char kVersion = 1;
// Must stay kMagic.size() + 1: the version byte sits right after the magic, and the nonce starts
// at this offset.
constexpr size_t kHeaderSize = 5;  // magic and version
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Key bytes wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // OPENSSL_cleanse is not optimised away, as a memset on an object about to die may be.
  ~Key() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  unsigned char* data() { return bytes_; }

 private:
  unsigned char bytes_[kKeySize] = {};
};

Error KeyFileError(std::string_view what, const std::string& path, int err) {
  return ErrnoError(err, fmt::format("data protection: {}", what), path);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A key that another account can read, or that another account placed, is
// no machine secret: refuse it rather than seal with it.
Error CheckKeyFileAccess(int fd, const std::string& path) {
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced in between.
  if (::fstat(fd, &st) != 0) return KeyFileError("stat machine key", path, errno);
  // 077 covers every group and other bit: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & 077) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid())) return {};
  return Errorf(
      "data protection: machine key {} has mode {:04o} and owner uid {}: it must have mode 0600, "
      "owner root or the running user",
      path, st.st_mode & 07777, st.st_uid);
}

// Reads the key file; ENOENT is reported through *missing.
Error ReadKey(const std::string& path, Key& key, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Not an error here, because LoadKey decides whether an absent key may be created.
    if (errno == ENOENT) {
      *missing = true;
      return {};
    }
    return KeyFileError("open machine key", path, errno);
  }
  FdCloser closer{fd};
  if (Error err = CheckKeyFileAccess(fd, path)) return err;
  // One byte more than a key, so that a longer file is noticed.
  unsigned char buf[kKeySize + 1];
  size_t got = 0;
  // read may return less than asked for, so this goes on until the end of the file or 33 bytes.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(buf, sizeof buf);
      return KeyFileError("read machine key", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::memcpy(key.data(), buf, kKeySize);
  // Key wipes only its own bytes, so this second copy on the stack needs its own wipe.
  OPENSSL_cleanse(buf, sizeof buf);
  if (got != kKeySize) {
    return Errorf("data protection: machine key {} is damaged: it must hold exactly {} bytes", path,
                  kKeySize);
  }
  return {};
}

// Creates a new key file. The key is written and flushed under a private
// name and then linked to the final name, which fails when another process
// got there first; that process's key is used then, so every caller ends up
// with the one key on disk.
Error CreateKey(const std::string& path, Key& key) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  // Makes one level only: a folder whose own parent is missing is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return KeyFileError("create machine key folder", dir.string(), errno);
  }
  // In the same folder as the final name, since a hard link cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return KeyFileError("create machine key", path, errno);
  FdCloser closer{fd};
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return KeyFileError("create machine key", path, err);
  }
  if (RAND_bytes(key.data(), kKeySize) != 1) {
    ::unlink(tmp.c_str());
    return Error::New("data protection: no random bytes for the machine key");
  }
  Error werr = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(key.data()), kKeySize));
  // Flushed before the link, so that a crash cannot leave the final name on a file without its key
  // bytes; anything sealed with that key would be lost.
  if (!werr && ::fsync(fd) != 0) werr = ErrnoError(errno, "flush");
  if (werr) {
    ::unlink(tmp.c_str());
    return werr.Wrapf("data protection: write machine key {}", path);
  }
  // A rename would silently replace a key that another process has already sealed with.
  int link_err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  // key still holds the bytes that lost the race; ReadKey overwrites them with the winner's.
  if (link_err == EEXIST) {
    bool missing = false;
    if (Error err = ReadKey(path, key, &missing)) return err;
    if (missing) return KeyFileError("open machine key", path, ENOENT);
    return {};
  }
  if (link_err != 0) return KeyFileError("publish machine key", path, link_err);
  // Flushes the new name itself to disk. A folder that cannot be opened is passed over, but a
  // failed flush is an error.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    FdCloser dir_closer{dfd};
    if (::fsync(dfd) != 0) return KeyFileError("flush machine key folder", dir.string(), errno);
  }
  return {};
}

Error LoadKey(bool create, Key& key) {
  std::string path = MachineKeyPath();
  bool missing = false;
  if (Error err = ReadKey(path, key, &missing)) return err;
  if (!missing) return {};
  // A key made while opening could never match the data and would hide the real cause.
  if (!create) {
    return Errorf(
        "data protection: there is no machine key at {}, so nothing protected here can be opened",
        path);
  }
  return CreateKey(path, key);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* Bytes(std::string& s, size_t at = 0) {
  return reinterpret_cast<unsigned char*>(s.data()) + at;
}
const unsigned char* Bytes(std::string_view s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

}  // namespace

std::string MachineKeyPath() {
  // Looked up on every call, so a changed setting applies from the next seal or open.
  const char* env = std::getenv(kMachineKeyEnv);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultMachineKeyPath;
}

Result<std::string> ProtectData(std::string_view plain) {
  Key key;
  if (Error err = LoadKey(true, key)) return Fail(err);
  // GCM adds no padding: 6 plain bytes give 5 + 12 + 6 + 16 = 39, and an empty text gives 33.
  std::string out(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[kMagic.size()] = static_cast<char>(kVersion);
  // Each seal needs a new nonce, since GCM loses its protection when one repeats under the same
  // key.
  if (RAND_bytes(Bytes(out, kHeaderSize), kNonceSize) != 1) {
    return Fail(Error::New("data protection: no random bytes for the nonce"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  const size_t body = kHeaderSize + kNonceSize;
  // The order matters, and the chain stops at the first failure. The cipher is chosen first so
  // that the nonce length is set before the nonce is given. The update with a null output feeds
  // the header in as authenticated data, which covers it by the tag without encrypting it. The tag
  // exists only after the final step.
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(out, kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(out), kHeaderSize) == 1 &&
      EVP_EncryptUpdate(ctx.get(), Bytes(out, body), &len, Bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out, body + len), &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          Bytes(out, body + plain.size())) == 1;
  if (!ok) return Fail(Error::New("data protection: encryption failed"));
  return out;
}

Result<std::string> UnprotectData(std::string_view sealed) {
  // 33 bytes is an empty text sealed; anything less would make the unsigned n below wrap around.
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize) {
    return Fail(Error::New("data protection: the protected data is too short"));
  }
  if (sealed.substr(0, kMagic.size()) != kMagic) {
    return Fail(Error::New("data protection: the data is not in the protected format"));
  }
  if (static_cast<unsigned char>(sealed[kMagic.size()]) != kVersion) {
    return Fail(Errorf("data protection: unsupported format version {}",
                       static_cast<unsigned char>(sealed[kMagic.size()])));
  }
  Key key;
  if (Error err = LoadKey(false, key)) return Fail(err);
  const size_t body = kHeaderSize + kNonceSize;
  const size_t n = sealed.size() - body - kTagSize;
  std::string plain(n, '\0');
  unsigned char tag[kTagSize];
  // Copied because the OpenSSL control call takes a pointer to non-const data.
  std::memcpy(tag, Bytes(sealed, body + n), kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // Mirrors the sealing steps. The update writes plain text before the tag has been compared, so
  // nothing in plain may be used until the final step succeeds.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                               Bytes(sealed, kHeaderSize)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(sealed), kHeaderSize) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(sealed, body),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(plain, static_cast<size_t>(len)), &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    // A failed tag looks the same for a wrong key and for changed bytes, so the message names
    // both.
    return Fail(Error::New(
        "data protection: the data was protected with another machine's key, or it was altered"));
  }
  return plain;
}

}  // namespace vellbrim::platform
