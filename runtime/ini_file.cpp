// SPDX-License-Identifier: MIT
#include "runtime/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "text/numbers.h"

namespace veltrane::runtime {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Names are found case-insensitively in ASCII, as the profile format does.
// A table rather than a range test per character: every name of every
// lookup goes through here.
constexpr auto kLowerCase = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return table;
}();

std::string Lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = kLowerCase[static_cast<unsigned char>(c)];
  return lower;
}

// The line without its terminator.
std::string_view Content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

struct LineView {
  enum class Kind { kSection, kKey, kOther } kind = Kind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed and unquoted
};

LineView Classify(std::string_view raw) {
  const std::string_view line = Trim(Content(raw));
  LineView view;
  if (line.empty() || line.front() == ';') return view;  // blank or comment
  if (line.front() == '[') {
    std::string_view name = line.substr(1);
    if (const auto close = name.find(']'); close != std::string_view::npos) {
      name = name.substr(0, close);
    }
    view.kind = LineView::Kind::kSection;
    view.name = Trim(name);
    return view;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return view;
  view.kind = LineView::Kind::kKey;
  view.name = Trim(line.substr(0, eq));
  std::string_view value = Trim(line.substr(eq + 1));
  // Profile values may be quoted; the quotes are not part of the value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  view.value = value;
  return view;
}

// The process's file-creation mask, without changing it (umask() would).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::string Reason(int err) {
  return std::strerror(err);
}

}  // namespace

std::optional<std::int32_t> ParseProfileInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hex = false;
  if (!text.empty() && text.front() == '$') {
    hex = true;
    text.remove_prefix(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = true;
    text.remove_prefix(2);
  }
  const std::optional<std::uint32_t> magnitude =
      veltrane::text::ReadDigits(text, hex ? 16 : 10, 0xFFFFFFFFu);
  if (!magnitude) return std::nullopt;
  std::int64_t value = 0;
  if (hex) {
    // Hexadecimal gives the 32-bit pattern: "$FFFFFFFF" is -1.
    value = static_cast<std::int32_t>(*magnitude);
  } else {
    value = static_cast<std::int64_t>(*magnitude);
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

void IniFile::SetText(std::string_view text) {
  indexed_ = false;
  lines_.clear();
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = (nl == std::string_view::npos) ? text.size() : nl + 1;
    lines_.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
}

std::string IniFile::Text() const {
  std::string text;
  for (const auto& line : lines_) text += line;
  return text;
}

std::string_view IniFile::NewLine() const {
  // New lines follow the file's own convention, so a file from Windows keeps
  // its CR LF endings; a new file gets plain line feeds.
  for (const auto& line : lines_) {
    if (!line.empty() && line.back() == '\n') {
      return (line.size() >= 2 && line[line.size() - 2] == '\r') ? "\r\n" : "\n";
    }
  }
  return "\n";
}

void IniFile::Index() const {
  if (indexed_) return;
  index_.clear();
  index_.reserve(lines_.size());
  for (const auto& line : lines_) {
    const LineView view = Classify(line);
    // Only a line of blanks is neither key nor section nor comment.
    const bool blank = view.kind == LineView::Kind::kOther && Trim(Content(line)).empty();
    LineKind k{LineKind::kOther, blank, Lower(view.name)};
    if (view.kind == LineView::Kind::kSection) k.kind = LineKind::kSection;
    if (view.kind == LineView::Kind::kKey) k.kind = LineKind::kKey;
    index_.push_back(std::move(k));
  }
  indexed_ = true;
  sections_.clear();
}

IniFile::Section& IniFile::FindSection(std::string_view section) const {
  // The name as asked before spares lowering it again.
  for (Section& known : sections_) {
    if (known.asked == section) return known;
  }
  std::string wanted = Lower(section);
  for (Section& known : sections_) {
    if (known.name == wanted) return known;
  }
  // A file is read and written in a few sections: the oldest gives way.
  if (sections_.size() >= kSectionsKept) sections_.erase(sections_.begin());
  Section& found = sections_.emplace_back();
  found.asked = section;
  // Every part of the section in order: the first line of each key, and
  // where the first part's content ends (a new key goes there).
  bool in_section = false;
  std::size_t last_content = 0;
  auto close_part = [&] {
    if (in_section && !found.end) found.end = Found{last_content + 1, false};
  };
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const LineKind& line = index_[i];
    if (line.kind == LineKind::kSection) {
      close_part();
      in_section = line.name == wanted;
      last_content = i;
      continue;
    }
    if (!in_section) continue;
    if (!line.blank) last_content = i;
    if (line.kind == LineKind::kKey) found.keys.try_emplace(line.name, i);
  }
  close_part();
  found.name = std::move(wanted);
  return found;
}

std::optional<IniFile::Found> IniFile::Find(std::string_view section, std::string_view key) const {
  // Names are kept in lower case: a lookup lowers the asked ones.
  return FindLowered(section, Lower(key));
}

std::optional<IniFile::Found> IniFile::FindLowered(std::string_view section,
                                                   const std::string& lower_key) const {
  Index();
  const Section& found = FindSection(section);
  if (!found.end) return std::nullopt;  // no such section
  if (const auto it = found.keys.find(lower_key); it != found.keys.end()) {
    return Found{it->second, true};
  }
  return found.end;
}

std::optional<std::string> IniFile::ReadString(std::string_view section,
                                               std::string_view key) const {
  const auto found = Find(section, key);
  if (!found || !found->is_key) return std::nullopt;
  return std::string(Classify(lines_[found->line]).value);
}

std::optional<std::int32_t> IniFile::ReadInteger(std::string_view section,
                                                 std::string_view key) const {
  const auto text = ReadString(section, key);
  if (!text) return std::nullopt;
  return ParseProfileInteger(*text);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // A line break inside a value would end the line and start another one that
  // the next read takes for a key or a section: keep only the first line.
  value = value.substr(0, value.find_first_of("\r\n"));
  const std::string_view nl = NewLine();
  std::string line;
  line.reserve(key.size() + 1 + value.size() + 2);
  line.append(key).append(1, '=').append(value);
  std::string lower_key = Lower(key);
  const auto found = FindLowered(section, lower_key);
  if (found && found->is_key) {
    // Keep the old line's own terminator (or its lack at the end of the
    // file). The line stays a key of the same name: its index entry holds.
    std::string& old = lines_[found->line];
    line.append(std::string_view(old).substr(Content(old).size()));
    old = std::move(line);
    return;
  }
  line.append(nl);
  // The line before the insertion point must end with a line break. One that
  // ends in a lone CR (a file cut inside its last CR LF) gets just the LF: a
  // second CR would become part of its value.
  auto terminate = [&](std::size_t index) {
    if (index < lines_.size() && (lines_[index].empty() || lines_[index].back() != '\n')) {
      lines_[index] += (!lines_[index].empty() && lines_[index].back() == '\r') ? "\n" : nl;
    }
  };
  if (found) {
    terminate(found->line - 1);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found->line), std::move(line));
    index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(found->line),
                  LineKind{LineKind::kKey, false, lower_key});
    // The lines from here on move down by one (none when the key went at
    // the end, as each key of a new file does); the first part of this
    // section now ends with the new key.
    if (found->line + 1 < lines_.size()) {
      for (Section& known : sections_) {
        for (auto& [name, line_index] : known.keys) {
          if (line_index >= found->line) ++line_index;
        }
        if (known.end && known.end->line > found->line) ++known.end->line;
      }
    }
    Section& here = FindSection(section);
    here.keys.try_emplace(std::move(lower_key), found->line);
    here.end = Found{found->line + 1, false};
    return;
  }
  if (!lines_.empty()) {
    terminate(lines_.size() - 1);
    if (!Trim(Content(lines_.back())).empty()) {
      lines_.emplace_back(nl);  // a blank line between
      index_.push_back(LineKind{LineKind::kOther, true, {}});
    }
  }
  std::string header = "[" + std::string(section) + "]";
  header.append(nl);
  lines_.push_back(std::move(header));
  index_.push_back(LineKind{LineKind::kSection, false, Lower(section)});
  lines_.push_back(std::move(line));
  index_.push_back(LineKind{LineKind::kKey, false, lower_key});
  // Find() found no such section: it is these two lines now.
  Section& here = FindSection(section);
  here.keys.try_emplace(std::move(lower_key), lines_.size() - 1);
  here.end = Found{lines_.size(), false};
}

std::vector<IniFile::Entry> IniFile::Entries() const {
  std::vector<Entry> entries;
  std::string_view section;
  for (const auto& line : lines_) {
    const LineView view = Classify(line);
    if (view.kind == LineView::Kind::kSection) section = view.name;
    if (view.kind == LineView::Kind::kKey) {
      entries.push_back({std::string(section), std::string(view.name), std::string(view.value)});
    }
  }
  return entries;
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

std::string AbsoluteSettingsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

IniFile::LoadResult IniFile::Load(const std::string& path) {
  lines_.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {LoadStatus::kMissing, {}};
    return {LoadStatus::kUnreadable, "Could not read the settings file \"" +
                                         AbsoluteSettingsPath(path) + "\": " + Reason(errno) + "."};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return {LoadStatus::kUnreadable, "Could not read the settings file \"" +
                                           AbsoluteSettingsPath(path) + "\": " + Reason(err) + "."};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  SetText(text);
  return {LoadStatus::kLoaded, {}};
}

std::optional<std::string> IniFile::Save(const std::string& path) const {
  auto failure = [&](int err) {
    return "Could not save the settings to \"" + AbsoluteSettingsPath(path) + "\": " + Reason(err) +
           ".";
  };
  const auto slash = path.rfind('/');
  const std::string dir = (slash == std::string::npos) ? "." : path.substr(0, slash);
  const std::string base = (slash == std::string::npos) ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failure(errno);

  // The file keeps its permissions; a new one gets the usual ones.
  struct stat st {};
  const mode_t mode =
      (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  const std::string text = Text();
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failure(err);
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace veltrane::runtime
