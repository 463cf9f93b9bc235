/*
 * Encrypts and decrypts small secrets under a per-user AES-256-GCM key file. Both directions get
 * the key path from the data base folder and read the key through TryReadKey, which accepts only a
 * private regular file of exactly 32 bytes. Only ProtectForUser calls MakeKey, and only when the
 * file is missing. Key bytes live in a Key that wipes itself on every way out, and the cipher
 * context is freed by its deleter, so the throws from Fail need no cleanup. The purpose string is
 * bound in as authenticated data, so a blob opens only under the same purpose.
 */
#include "lomund/platform/sys/user_data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "lomund/platform/sys/file_descriptor.h"
#include "lomund/platform/sys/system_random.h"
#include "xdg_base_dir.h"

namespace lomund::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "LMC1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far beyond any password; keeps every length within the cipher's int.
constexpr std::size_t kMaxClearSize = 1 << 20;

// Wiped when it goes.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

[[noreturn]] void Fail(const std::string& what, int error = 0) {
  if (error != 0) throw std::runtime_error(what + ": " + std::strerror(error));
  throw std::runtime_error(what);
}

// A key file is usable only as a regular file of ours, unreadable to others,
// of exactly the key's size.
bool ReadKey(int fd, Key& key) {
  struct stat info {};
  // These checks run on the open descriptor, so they apply to the very file that is read. A failed
  // read, or end of file before 32 bytes, rejects the key.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 || info.st_size != static_cast<off_t>(kKeySize)) {
    return false;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// 0: read; ENOENT: there is no key yet; another errno, or EINVAL for an
// unusable file: cannot be used.
int TryReadKey(const fs::path& path, Key& key) {
  // O_NOFOLLOW makes a symlink at the key path fail with an errno other than ENOENT, so a symlink
  // is never treated as a missing key and replaced.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ReadKey(fd.get(), key) ? 0 : EINVAL;
}

// The key's folder, made 0700 when missing; an existing one must be a real
// folder of ours.
void EnsureKeyFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot make " + folder.string(), errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) Fail("cannot inspect " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) Fail(folder.string() + " is not a folder of this user");
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot write the key", errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A new random key written to a private temporary file and linked into place,
// so the key file appears whole or not at all. When another process got there
// first, its key is the one.
void MakeKey(const fs::path& path, Key& key) {
  EnsureKeyFolder(path.parent_path());
  if (const int error = FillSystemRandom(key.bytes); error != 0) Fail("no random bytes", error);
  std::array<std::uint8_t, 8> suffix{};
  if (const int error = FillSystemRandom(suffix); error != 0) Fail("no random bytes", error);
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  // Each suffix byte becomes two hex digits, high nibble first, so 8 bytes give 16 characters; for
  // example, byte 0x3f adds "3f".
  for (const std::uint8_t byte : suffix) name += "0123456789abcdef"[byte >> 4], name += "0123456789abcdef"[byte & 15];
  const fs::path temporary = path.parent_path() / name;
  {
    // O_EXCL with a random name means this process alone owns the file it writes. The braces close
    // the file before it is linked.
    const FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) Fail("cannot create the key", errno);
    // A failed write or fsync removes the partial temporary file, so no stray copy of the key
    // bytes is left behind.
    try {
      WriteAll(fd.get(), key.bytes.data(), key.bytes.size());
      if (::fsync(fd.get()) != 0) Fail("cannot write the key", errno);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  // Unlike rename, link fails with EEXIST instead of replacing a key that another process placed
  // meanwhile. The temporary name is removed either way.
  const int linked = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linked == EEXIST) {
    // The freshly drawn key is overwritten by the winner's, so both processes encrypt under the
    // same key.
    if (const int error = TryReadKey(path, key); error != 0) Fail("cannot read the key " + path.string(), error);
    return;
  }
  if (linked != 0) Fail("cannot place the key " + path.string(), linked);
  const FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the new name durable. A failure to open the folder is ignored because
  // the key is already in place.
  if (folder.get() >= 0) ::fsync(folder.get());
}

Cipher NewCipher() {
  Cipher cipher(EVP_CIPHER_CTX_new());
  if (!cipher) Fail("no cipher context");
  return cipher;
}

}  // namespace

fs::path UserKeyPath() {
  const fs::path home = XdgBaseDir(XdgBase::kData);
  return home.empty() ? fs::path() : home / "Lomund" / "credential.key";
}

std::vector<std::uint8_t> ProtectForUser(std::string_view clear, std::string_view purpose) {
  if (clear.size() > kMaxClearSize) Fail("the text is too long to protect");
  const fs::path path = UserKeyPath();
  if (path.empty()) Fail("no data folder for the key");
  Key key;
  // Only a missing key (ENOENT) leads to making one. An unusable file is reported without errno
  // text, since EINVAL here does not come from the system.
  if (const int error = TryReadKey(path, key); error == ENOENT) {
    MakeKey(path, key);
  } else if (error != 0) {
    Fail("cannot use the key " + path.string(), error == EINVAL ? 0 : error);
  }

  // The blob is laid out as 4 magic bytes, a 12-byte nonce, a ciphertext as long as the clear text
  // (GCM adds no padding) and a 16-byte tag. For example, 10 bytes of clear text give a 42-byte
  // blob.
  std::vector<std::uint8_t> blob(kMagic.size() + kNonceSize + clear.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + clear.size();
  if (const int error = FillSystemRandom({nonce, kNonceSize}); error != 0) Fail("no random bytes", error);

  const Cipher cipher = NewCipher();
  int length = 0;
  // The first update, with a null output, feeds `purpose` in as authenticated data. For GCM, Final
  // writes nothing more, and the tag can be fetched only after Final.
  if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), body, &length, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    Fail("encryption failed");
  }
  return blob;
}

std::optional<std::string> UnprotectForUser(std::span<const std::uint8_t> blob, std::string_view purpose) {
  // The smallest valid blob, 32 bytes, holds an empty secret. Anything shorter, or without the
  // magic, is rejected before the key file is touched.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || blob.size() > kMaxClearSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  const fs::path path = UserKeyPath();
  Key key;
  if (path.empty() || TryReadKey(path, key) != 0) return std::nullopt;

  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  // The tag is copied out because the control call takes a writable pointer while the blob is
  // const.
  std::memcpy(tag.data(), body + body_size, kTagSize);

  std::string clear(body_size, '\0');
  const Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // The tag must be set before DecryptFinal, which is the step that checks it; a wrong key, a
  // wrong purpose or a damaged byte fails there.
  const bool opened =
      cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(clear.data()), &length, body,
                        static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(clear.data()) + length, &length) == 1;
  if (!opened) {
    // The buffer already holds decrypted bytes that failed authentication, so they are wiped
    // before being dropped.
    OPENSSL_cleanse(clear.data(), clear.size());
    return std::nullopt;
  }
  return clear;
}

}  // namespace lomund::platform
