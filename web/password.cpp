// SPDX-License-Identifier: MIT
#include "web/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace veltrane::web {
namespace {

// Keeps one operator password as a hash in a file and checks attempts against it. A new password
// is read from standard input, passes PasswordRefusal() and is hashed by StorePassword(), which
// writes a temporary file and renames it over the old one. PasswordCheck stats the file on each
// question and reads it again only when inode, size or time differ, counting each difference in
// its generation. Its cached state is guarded by one mutex, the slow hashing by another.
constexpr std::size_t kMaxPassword = 1024;

// "/etc/a/b" gives "/etc/a", "/b" gives "/" and a bare "b" gives ".", so the result can be passed
// to stat as it is.
std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string PasswordFileFor(const std::string& settings_path) {
  return Directory(settings_path) + "/veltraned.password";
}

std::optional<std::string> StorePassword(const std::string& file, const std::string& password) {
  // sodium_init() returns 1 when the library was started before, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return "the hash library could not start";
  char hash[crypto_pwhash_STRBYTES] = {};
  // The resulting string carries the salt and the cost limits beside the hash, so Verify() needs
  // nothing but the string and the password.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return "not enough memory to hash the password";
  }
  const std::string dir = Directory(file);
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) return Reason(dir);
  const std::string temp = file + ".new";
  ::unlink(temp.c_str());
  // O_EXCL takes no existing file or link under this name, hence the unlink before it, which
  // clears what an interrupted run left.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Reason(temp);
  const std::string text = std::string(hash) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Root sets the password of a service that runs as the directory's owner.
  if (ok && ::geteuid() == 0 && dir_stat.st_uid != 0) {
    ok = ::fchown(fd, dir_stat.st_uid, dir_stat.st_gid) == 0;
  }
  // Synced before the rename, so that a crash cannot leave the final name on a file whose content
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // The text is built before close(), which may overwrite errno.
  const std::string error = ok ? std::string() : Reason(temp);
  ::close(fd);
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    const std::string rename_error = Reason(file);
    ::unlink(temp.c_str());
    return rename_error;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> PasswordRefusal(const std::string& password) {
  std::size_t characters = 0;
  for (const char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "the password holds a control character";
    // "é" is the bytes C3 A9: C3 counts, A9 is a continuation byte, so it makes one character.
    if ((byte & 0xC0) != 0x80) ++characters;  // not a UTF-8 continuation byte
  }
  if (password.size() > kMaxPassword) {
    return "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
  }
  if (characters < kMinPasswordCharacters) {
    return "the password has " + std::to_string(characters) + " characters; it needs " +
           std::to_string(kMinPasswordCharacters) + " or more";
  }
  return std::nullopt;
}

namespace {

// One line; without echo, after `prompt`, from a terminal.
std::optional<std::string> ReadLine(bool terminal, const char* prompt) {
  termios saved{};
  // Without the saved settings the echo is left alone, since there would be nothing to restore.
  const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios no_echo = saved;
    no_echo.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &no_echo);
  }
  if (terminal) std::fputs(prompt, stderr);
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (terminal) std::fputs("\n", stderr);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Only an end of input with nothing before it gives nullopt; a last line without a line feed
  // still counts.
  if (!read && line.empty()) return std::nullopt;
  return line;
}

}  // namespace

NewPassword ReadNewPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  NewPassword result;
  const auto first = ReadLine(terminal, "Operator password: ");
  if (!first || first->empty()) {
    result.error = "no password on standard input";
    return result;
  }
  if (auto refused = PasswordRefusal(*first)) {
    result.error = std::move(*refused);
    return result;
  }
  // A typing slip on a terminal would lock the operator out: asked again.
  if (terminal) {
    const auto again = ReadLine(terminal, "The same again: ");
    if (!again || *again != *first) {
      result.error = "the two passwords differ";
      return result;
    }
  }
  result.password = first;
  return result;
}

void PasswordCheck::Refresh() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    // A file that stays missing raises the generation once, not on each call.
    if (seen_ || !hash_.empty()) ++generation_;
    seen_ = false;
    hash_.clear();
    return;
  }
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                             st.st_mtim.tv_nsec;
  // StorePassword() renames a new file into place, so the inode usually tells even when size and
  // time agree.
  if (seen_ && st.st_ino == inode_ && st.st_size == size_ && mtime == mtime_ns_) return;
  seen_ = true;
  inode_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = mtime;
  ++generation_;
  hash_.clear();
  std::FILE* f = std::fopen(file_.c_str(), "re");
  if (f == nullptr) return;
  // crypto_pwhash_STRBYTES counts the closing zero; the two bytes more leave room for "\r\n". A
  // longer line is cut here but stays long enough for Verify() to refuse it.
  char buf[crypto_pwhash_STRBYTES + 2] = {};
  if (std::fgets(buf, sizeof buf, f) != nullptr) {
    hash_ = buf;
    while (!hash_.empty() && (hash_.back() == '\n' || hash_.back() == '\r')) hash_.pop_back();
  }
  std::fclose(f);
}

bool PasswordCheck::IsSet() {
  const std::lock_guard lock(mutex_);
  Refresh();
  return !hash_.empty();
}

std::uint64_t PasswordCheck::generation() {
  const std::lock_guard lock(mutex_);
  Refresh();
  return generation_;
}

bool PasswordCheck::Verify(const std::string& password) {
  std::string hash;
  {
    const std::lock_guard lock(mutex_);
    Refresh();
    // Copied so that mutex_ is free during the slow hash, and IsSet() and generation() need not
    // wait for it.
    hash = hash_;
  }
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  const std::lock_guard lock(verify_mutex_);
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace veltrane::web
