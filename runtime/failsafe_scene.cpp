// SPDX-License-Identifier: MIT
#include "runtime/failsafe_scene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/ini_file.h"

namespace veltrane::runtime {
namespace {

// Converts the levels of all ports to and from one fixed-size block of bytes, and moves that block
// to and from disk. Encoding and decoding share the offsets below and one checksum function, so a
// layout change must reach both sides. Reading gathers the raw bytes, passes them to the decoder
// and turns the outcome into a status, with a message unless the file is merely missing. Writing
// encodes first, fills a temporary file in the target's folder and renames it over the target.
constexpr std::array<std::uint8_t, 8> kMagic = {'V', 'T', 'S', 'C', 'E', 'N', 'E', '1'};
constexpr std::size_t kPortsAt = 8;
constexpr std::size_t kLevelsAt = 9;
constexpr std::size_t kCrcAt = kLevelsAt + dmx::kPortCount * dmx::kDmxChannels;
// Ties these offsets to the size in the header: 9 + 4 x 512 = 2057, plus 4 checksum bytes is 2061.
static_assert(kCrcAt + 4 == kSceneFileSize);

// CRC-32, reflected, polynomial 0xEDB88320: bitwise, the file is read once.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Reason(int err) {
  return std::strerror(err);
}

}  // namespace

std::string SceneFilePath(const std::string& settings_path) {
  return settings_path + ".scene";
}

SceneFileBytes EncodeScene(const FailsafeScene& scene) {
  SceneFileBytes out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[kPortsAt] = dmx::kPortCount;
  for (std::size_t p = 0; p < scene.size(); ++p) {
    std::copy(scene[p].ch.begin(), scene[p].ch.end(),
              out.begin() + static_cast<std::ptrdiff_t>(kLevelsAt + p * dmx::kDmxChannels));
  }
  const std::uint32_t crc = Crc32(std::span(out).first(kCrcAt));
  // The shifts run 24, 16, 8, 0: a checksum of 0x12345678 is stored as 12 34 56 78, the order
  // DecodeScene rebuilds it in.
  for (std::size_t k = 0; k < 4; ++k)
    out[kCrcAt + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  return out;
}

std::optional<FailsafeScene> DecodeScene(std::span<const std::uint8_t> bytes) {
  // Must come first: the lines below read at fixed offsets without checking bounds.
  if (bytes.size() != kSceneFileSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  if (bytes[kPortsAt] != dmx::kPortCount) return std::nullopt;
  std::uint32_t crc = 0;
  for (std::size_t k = 0; k < 4; ++k) crc = (crc << 8) | bytes[kCrcAt + k];
  // Checked before any level is copied, so a caller gets a whole scene or none.
  if (crc != Crc32(bytes.first(kCrcAt))) return std::nullopt;
  FailsafeScene scene{};
  for (std::size_t p = 0; p < scene.size(); ++p) {
    const auto from =
        bytes.begin() + static_cast<std::ptrdiff_t>(kLevelsAt + p * dmx::kDmxChannels);
    std::copy(from, from + static_cast<std::ptrdiff_t>(dmx::kDmxChannels), scene[p].ch.begin());
  }
  return scene;
}

SceneRead ReadSceneFile(const std::string& path) {
  SceneRead read;
  // Worked out before the open, because the getcwd() inside could overwrite the errno reported
  // below.
  const std::string shown = AbsoluteSettingsPath(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return read;  // no scene recorded yet
    read.status = SceneRead::Status::kUnreadable;
    read.message = "Could not read the failsafe scene \"" + shown + "\": " + Reason(errno) +
                   "; there is no scene until one is recorded.";
    return read;
  }
  // One byte more than a whole file tells a longer one from it.
  std::vector<std::uint8_t> bytes(kSceneFileSize + 1);
  std::size_t got = 0;
  int err = 0;
  // A read may return fewer bytes than asked, so this goes on until the end of the file or a full
  // buffer.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) {
    read.status = SceneRead::Status::kUnreadable;
    read.message = "Could not read the failsafe scene \"" + shown + "\": " + Reason(err) +
                   "; there is no scene until one is recorded.";
    return read;
  }
  // Only the bytes really read are passed on; the whole buffer is one byte too long and would fail
  // the length check.
  const auto scene = DecodeScene(std::span(bytes).first(got));
  if (!scene) {
    read.status = SceneRead::Status::kDamaged;
    // Reading stops at 2062 bytes, so a longer file shows as "2062+": its true length is not known
    // here.
    read.message = "The failsafe scene \"" + shown + "\" is damaged (" + std::to_string(got) +
                   (got > kSceneFileSize ? "+" : "") + " bytes, a scene has " +
                   std::to_string(kSceneFileSize) +
                   " with its checksum); there is no scene until one is recorded.";
    return read;
  }
  read.status = SceneRead::Status::kLoaded;
  read.scene = *scene;
  return read;
}

std::optional<std::string> WriteSceneFile(const std::string& path, const FailsafeScene& scene) {
  // Takes the error by value, so the caller's errno is captured before the path lookup can change
  // it.
  const auto failure = [&](int err) {
    return "Could not save the failsafe scene to \"" + AbsoluteSettingsPath(path) +
           "\": " + Reason(err) + ".";
  };
  const auto slash = path.rfind('/');
  const std::string dir = (slash == std::string::npos) ? "." : path.substr(0, slash);
  const std::string base = (slash == std::string::npos) ? path : path.substr(slash + 1);
  // In the same folder, since rename() cannot cross file systems. mkstemp() replaces the X's in
  // this string, which then names the file for the rename or unlink below.
  std::string temp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failure(errno);
  const SceneFileBytes bytes = EncodeScene(scene);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A file that was there keeps its permissions; a new one keeps mkstemp's
  // (the owner's alone), as nothing but the node reads it.
  if (struct stat st{};
      err == 0 && ::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    err = errno;
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, and the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failure(err);
  }
  // The rename itself made durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace veltrane::runtime
