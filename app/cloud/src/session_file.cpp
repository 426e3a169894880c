/*
 * Keeps the session secrets on disk, sealed with AES-GCM under a key from the caller's key source.
 * A file holds the magic, the nonce, then the sealed JSON with its tag. Reading checks size and
 * magic before it asks for the key, then opens and parses; writing seals under a new nonce and
 * swaps the file in through a temporary sibling. Both sides must use the same label as associated
 * data, or opening fails. Two further functions save and restore the raw file bytes without
 * decrypting them.
 */
#include "cloud/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "aes_gcm.hpp"
#include "quill_nest/build_constants.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using detail::AesGcm;
using detail::kNonceSize;
using detail::kTagSize;
using detail::Nonce;

constexpr std::size_t kHeader = 8 + kNonceSize;
// The size of a file that seals an empty text. Once a file is known to be this long, subtracting
// kHeader from its size cannot wrap around.
constexpr std::size_t kMinimum = kHeader + kTagSize;
const char* const kWrongFormat = "云端会话格式不是系统密钥环保护格式，请在这台电脑上重新登录";

// Callers pass errno as the argument of their return expression, so it is read before a
// Descriptor's destructor calls close(), which may change it.
clipboard_core::Error system_error(int code) { return fail(std::strerror(code)); }

// Closes on every path; close's own error is reported only where the caller asks for it.
class Descriptor {
 public:
  // Takes ownership of the descriptor. A negative value from a failed open() is accepted, and the
  // destructor skips it.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The member is cleared before closing, so the destructor cannot close the same number again
  // after the system has given it to another file.
  int release_and_close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or an errno value. write() may take less than it was offered: if 60 of 100 bytes go
// out, the next round offers the remaining 40 from offset 60.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// The whole file, or the system's error; a file over the limit comes back as the format error
// without being read.
clipboard_core::Result<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the start-up.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW makes a symbolic link at the final path component end up here as an error.
  if (fd.get() < 0) return system_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  // st_size is a dependable length only for regular files; for others the check inside the loop
  // sets the limit, overshooting by at most one chunk.
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kMaxSessionFile) return fail(kWrongFormat);
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 16384> chunk{};
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (bytes.size() > kMaxSessionFile) return fail(kWrongFormat);  // grew while being read
  }
  return bytes;
}

int sync_directory(const std::filesystem::path& directory) {
  // A bare file name such as "session" has an empty parent path, which stands for the current
  // directory.
  Descriptor fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Writes `bytes` to a sibling "….tmp" file (mode 0600), flushes it, renames it over `path` and
// flushes the directory.
clipboard_core::Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  // A leftover temporary file, or a link planted at its name, is removed rather than reused,
  // so neither its mode nor its target carries over.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  // O_EXCL makes this fail if something reappears at the name after the unlink, instead of writing
  // into it.
  Descriptor fd(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return system_error(errno);
  if (::fchmod(fd.get(), 0600) != 0) return system_error(errno);  // whatever the umask took away
  if (int error = write_all(fd.get(), bytes.data(), bytes.size())) return system_error(error);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (int error = fd.release_and_close()) return system_error(error);
  // Until this succeeds the file at `path` is untouched. A temporary file left by a failure is
  // removed by the next call.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("无法保存安全会话");
  // Without this a crash can lose the rename and bring the old session back.
  if (int error = sync_directory(path.parent_path())) return system_error(error);
  return {};
}

}  // namespace

clipboard_core::Result<Secrets> read_session_file(const std::filesystem::path& path,
                                                  const SessionKeySource& key_source) {
  return read_session_file(path, key_source, quill_nest::build::kSessionAadLabel);
}

clipboard_core::Result<Secrets> read_session_file(const std::filesystem::path& path, const SessionKeySource& key_source,
                                                  std::string_view aad_label) {
  auto bytes = read_limited(path);
  if (!bytes) return bytes.error();
  // The size is tested first so that memcmp stays inside the buffer.
  if (bytes->size() < kMinimum || std::memcmp(bytes->data(), kSessionMagic.data(), kSessionMagic.size()) != 0) {
    return fail(kWrongFormat);
  }
  WipedBytes plaintext;
  {
    auto key = key_source(true);
    if (!key) return key.error();
    AesGcm cipher(AesGcm::Direction::kOpen, *key);
    if (!cipher.key_accepted()) return fail("会话保护密钥无效");
    Nonce nonce;
    std::memcpy(nonce.bytes.data(), bytes->data() + 8, kNonceSize);
    const std::span<const std::uint8_t> sealed(bytes->data() + kHeader, bytes->size() - kHeader);
    // A wrong key, a different label and altered bytes all fail the tag check and give this one
    // message. The file was only read, so it stays as it was.
    if (!cipher.open(nonce.bytes, aad_label, sealed, plaintext)) return fail("云端会话无法解密，原会话已保留");
  }  // the key copy is wiped here, before the JSON is read
  return parse_secrets(std::span<const std::uint8_t>(plaintext));
}

clipboard_core::Status write_session_file(const std::filesystem::path& path, const Secrets& secrets,
                                          const SessionKeySource& key_source) {
  return write_session_file(path, secrets, key_source, quill_nest::build::kSessionAadLabel, system_random);
}

clipboard_core::Status write_session_file(const std::filesystem::path& path, const Secrets& secrets,
                                          const SessionKeySource& key_source, std::string_view aad_label,
                                          const RandomSource& random) {
  const WipedString json = write_secrets(secrets);
  // GCM ciphertext is as long as its plaintext, so a 200-byte JSON needs exactly kHeader + 200 +
  // kTagSize bytes.
  std::vector<std::uint8_t> file(kHeader + json.size() + kTagSize);
  {
    auto key = key_source(false);
    if (!key) return key.error();
    AesGcm cipher(AesGcm::Direction::kSeal, *key);
    if (!cipher.key_accepted()) return fail("会话保护密钥无效");
    Nonce nonce;
    // Each write needs a new nonce: repeating one under the same key breaks GCM's protection. An
    // empty random source counts as a failure.
    if (!random || !random(nonce.bytes)) return fail("系统随机数不可用");
    const std::span<const std::uint8_t> plaintext(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    if (!cipher.seal(nonce.bytes, aad_label, plaintext, file.data() + kHeader)) return fail("云端会话加密失败");
    std::memcpy(file.data(), kSessionMagic.data(), kSessionMagic.size());
    std::memcpy(file.data() + 8, nonce.bytes.data(), kNonceSize);
  }

  // Reached only after sealing succeeded, so an earlier failure leaves the stored session alone.
  return replace_file(path, file);
}

clipboard_core::Result<std::optional<std::vector<std::uint8_t>>> read_session_bytes(const std::filesystem::path& path) {
  struct stat info {};
  // lstat() does not follow links, so a dangling link counts as present and then fails in
  // read_limited(), rather than passing for an absent file. Only a missing path gives the empty
  // optional.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return system_error(errno);
  }
  auto bytes = read_limited(path);
  if (!bytes) return bytes.error();
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Counterpart of read_session_bytes(): an empty optional means there was no file, so one written
// since is deleted, and finding none is also success.
clipboard_core::Status restore_session_bytes(const std::filesystem::path& path,
                                             const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (bytes) return replace_file(path, *bytes);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  return {};
}

}  // namespace cloud
