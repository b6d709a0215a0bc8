// SPDX-License-Identifier: MIT
// The operator password: a salted, memory-hard hash (libsodium's
// crypto_pwhash_str, Argon2id) in a file of mode 0600 beside the settings
// file, never the password itself, never in the log or the settings.
// `veltraned --set-password` writes it; the running service reads it again
// whenever the file changed, so a new password needs no restart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace veltrane::web {

// The password file for a settings file: "veltraned.password" in its
// directory.
std::string PasswordFileFor(const std::string& settings_path);

// Hashes `password` and replaces `file` with the hash (atomically, mode
// 0600; when run as root, owned by the directory's owner, the service's
// user). The error, or nullopt.
std::optional<std::string> StorePassword(const std::string& file, const std::string& password);

// The shortest password taken, in characters (UTF-8 sequences count one).
inline constexpr std::size_t kMinPasswordCharacters = 8;

// Why `password` is refused (too short, too long, a control character), or
// nullopt when it may be the operator's.
std::optional<std::string> PasswordRefusal(const std::string& password);

struct NewPassword {
  std::optional<std::string> password;
  std::string error;  // when there is none: why
};

// A new password from standard input: one line (its line feed dropped); on a
// terminal asked for twice without echo, and the two must be the same. The
// rules of PasswordRefusal() apply.
NewPassword ReadNewPassword();

// Thread-safe: checks a password against the file as it is now.
class PasswordCheck {
 public:
  explicit PasswordCheck(std::string file) : file_(std::move(file)) {}
  // Whether a password is set.
  bool IsSet();
  bool Verify(const std::string& password);
  // Changes whenever the file did: sessions of an older password end.
  std::uint64_t generation();

 private:
  // Under mutex_: the hash re-read when the file changed.
  void Refresh();

  std::string file_;
  std::mutex mutex_;
  std::string hash_;
  std::uint64_t generation_ = 0;
  bool seen_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::mutex verify_mutex_;  // one hash at a time: bounded memory
};

}  // namespace veltrane::web
