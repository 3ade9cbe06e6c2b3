// POSIX back end of the file version: the ELF file's section headers are read with pread, and
// the packaging metadata note is looked for in its note sections. Nothing of the file is
// loaded or run.
#include "platform/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/text.h"

namespace plat {
namespace {

constexpr uint32_t kPackagingNote = 0xcafe1a7eu;
constexpr uint64_t kMostNoteBytes = 1u << 16;

// Keeps asking for the remainder after a short read, so true means all size bytes arrived; a size
// of 0 succeeds without reading.
bool ReadAt(int fd, void* to, size_t size, uint64_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = posix::RetryAfterSignal<ssize_t>(
        -1, ::pread, fd, static_cast<char*>(to) + done, size - done,
        static_cast<off_t>(at + done));
    // pread returns 0 at end of file, so a range running past the end fails here instead of
    // looping forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "a.b.c.d" (each below 65536) into *version.
bool ParseVersion(const std::string& text, FileVersionNumbers* version) {
  WORD parts[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (at >= text.size() || text[at++] != '.')) return false;
    uint32_t v = 0;
    const size_t start = at;
    // Five digits at most keep v within 99999, far from overflow, before the range check. A sixth
    // digit stays unread and fails the test for a dot or for the end of the text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
      v = v * 10 + static_cast<uint32_t>(text[at++] - '0');
    }
    if (at == start || v > 0xFFFFu) return false;
    parts[i] = static_cast<WORD>(v);
  }
  if (at != text.size()) return false;
  *version = FileVersionNumbers{parts[0], parts[1], parts[2], parts[3]};
  return true;
}

// The "version" member of the note's JSON object, a string without escapes.
bool VersionOfNote(const std::string& json, FileVersionNumbers* version) {
  static const char kKey[] = "\"version\":\"";
  const size_t key = json.find(kKey);
  if (key == std::string::npos) return false;
  // sizeof counts the terminating NUL, hence the minus one: start is key + 11, the first character
  // of the value.
  const size_t start = key + sizeof(kKey) - 1;
  const size_t end = json.find('"', start);
  return end != std::string::npos && ParseVersion(json.substr(start, end - start), version);
}

// Looks through the notes of one note section.
bool VersionInNotes(const std::vector<char>& notes, FileVersionNumbers* version) {
  size_t at = 0;
  // The subtraction can't wrap: at never passes notes.size(), because the padded lengths are
  // checked before at moves over them.
  while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    at += sizeof header;
    // Name and descriptor are each padded to a multiple of 4, so an n_descsz of 61 takes up 64
    // bytes.
    const size_t name = (static_cast<size_t>(header.n_namesz) + 3) & ~size_t{3};
    const size_t desc = (static_cast<size_t>(header.n_descsz) + 3) & ~size_t{3};
    if (name > notes.size() - at || desc > notes.size() - at - name) return false;
    // The name length of 4 includes the NUL, which memcmp compares too.
    if (header.n_type == kPackagingNote && header.n_namesz == 4 &&
        std::memcmp(notes.data() + at, "FDO", 4) == 0) {
      std::string json(notes.data() + at + name, header.n_descsz);
      while (!json.empty() && json.back() == '\0') json.pop_back();
      // The first packaging note settles the result for this section, even if its version can't be
      // parsed.
      return VersionOfNote(json, version);
    }
    at += name + desc;
  }
  return false;
}

}  // namespace

// *version is written only on success; every failure returns FALSE and leaves it as it was.
BOOL GetFileVersionNumbers(const char16_t* path, FileVersionNumbers* version) {
  const std::string file = Utf16ToUtf8(path == nullptr ? u"" : path);
  posix::UniqueFd fd(posix::RetryAfterSignal(-1, ::open, file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return posix::FailFromErrno(errno, file);
  Elf64_Ehdr elf;
  // The headers are used exactly as they lie in the file, without byte swapping, so only 64-bit
  // little-endian files whose section entries match Elf64_Shdr pass.
  if (!ReadAt(fd.Get(), &elf, sizeof elf, 0) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_ident[EI_DATA] != ELFDATA2LSB ||
      elf.e_shentsize != sizeof(Elf64_Shdr)) {
    SetLastError(ERROR_BAD_FORMAT);
    return FALSE;
  }
  for (uint16_t i = 0; i < elf.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!ReadAt(fd.Get(), &section, sizeof section, elf.e_shoff + uint64_t{i} * sizeof section)) {
      SetLastError(ERROR_BAD_FORMAT);
      return FALSE;
    }
    // An oversized note section is skipped rather than treated as an error, which also bounds the
    // allocation below at 65536 bytes.
    if (section.sh_type != SHT_NOTE || section.sh_size > kMostNoteBytes) continue;
    std::vector<char> notes(section.sh_size);
    if (!ReadAt(fd.Get(), notes.data(), notes.size(), section.sh_offset)) {
      SetLastError(ERROR_BAD_FORMAT);
      return FALSE;
    }
    if (VersionInNotes(notes, version)) return TRUE;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

}  // namespace plat
