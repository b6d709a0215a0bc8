// SPDX-License-Identifier: MIT
// A settings document in the Windows profile format, read and written without
// losing anything the user put there: "[Section]" lines open sections,
// "key=value" lines set keys; sections and keys are found case-insensitively;
// writing a key replaces its line in place and keeps every other line byte
// for byte. Saving is atomic: a temporary file beside the target, then
// rename, so a crash never leaves a torn file.
//
// Knows nothing of what the keys mean (settings.h does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane::runtime {

// An integer value as the settings file holds it: an optional sign, then
// decimal digits, or hexadecimal digits after "0x", "0X" or "$". Anything
// else is no integer. Not the test tool's reader (ifprobe/probe_texts.h):
// files written by hand carry signed hexadecimal ("-$10"), which its edits
// refuse, and values here come already trimmed of blanks.
std::optional<std::int32_t> ParseProfileInteger(std::string_view text);

class IniFile {
 public:
  enum class LoadStatus { kLoaded, kMissing, kUnreadable };
  struct LoadResult {
    LoadStatus status;
    std::string message;  // for kUnreadable: which file and why
  };

  IniFile() = default;
  explicit IniFile(std::string_view text) { SetText(text); }

  // Reads the file at `path`. A missing file leaves an empty document.
  LoadResult Load(const std::string& path);
  // Writes the document to `path` atomically. Returns an error message that
  // names the file and the reason, or nothing when it was written.
  std::optional<std::string> Save(const std::string& path) const;

  void SetText(std::string_view text);
  std::string Text() const;

  // The value of a key; nothing when the key is absent.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // Nothing when the key is absent or its value is no integer.
  std::optional<std::int32_t> ReadInteger(std::string_view section, std::string_view key) const;

  // Replaces the key's line in place, or adds the key at the end of its
  // section, or adds the section at the end of the document.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);

  // Every key line in the order of the file, with the section it is in
  // (empty before the first section) and its value as ReadString() gives
  // it; a key set twice in a section is listed twice, though only its first
  // line counts.
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> Entries() const;

 private:
  struct Found {
    std::size_t line;  // index into lines_
    bool is_key;       // false: no such key, `line` is where the section ends
  };
  std::optional<Found> Find(std::string_view section, std::string_view key) const;
  std::optional<Found> FindLowered(std::string_view section, const std::string& lower_key) const;
  std::string_view NewLine() const;

  // Each line with its own terminator ("\n", "\r\n" or none for a last line
  // without one), so untouched lines go back out exactly as they came in.
  std::vector<std::string> lines_;
  // What each line is, worked out once when the text is set and kept up to
  // date by each write (terminating a line changes no line's kind): a lookup
  // then compares names only, as a file is read and written key by key.
  struct LineKind {
    enum : std::uint8_t { kSection, kKey, kOther } kind;
    bool blank;
    std::string name;  // section or key name, trimmed, in lower case
  };
  void Index() const;
  mutable std::vector<LineKind> index_;
  mutable bool indexed_ = false;
  // The sections last asked for, kept from one lookup to the next and
  // through writes, until the text is set again: reading or writing a file's
  // keys one by one then looks each up in a table instead of walking the
  // lines every time.
  struct Section {
    std::string asked;  // the name as asked
    std::string name;   // in lower case
    std::unordered_map<std::string, std::size_t> keys;  // the first line of each key
    std::optional<Found> end;  // Find()'s answer for a key not there; nothing: no such section
  };
  static constexpr std::size_t kSectionsKept = 4;
  Section& FindSection(std::string_view section) const;
  mutable std::vector<Section> sections_;
};

// The file name with the current directory in front, for messages.
std::string AbsoluteSettingsPath(const std::string& path);

}  // namespace veltrane::runtime
