// Whole files: read at once, and replaced so that a reader (or the next
// start after a crash or power cut) sees either the old content or the new,
// never a mix, a cut or an empty file.
//
//   if (auto s = file::Replace("config.json", text); !s)
//     return s; // "write config.json: no space left on device"; the old file is untouched
//
// Errors are worded "<op> <path>: <reason>", the reason as the C library gives
// it with its first letter in lower case ("no such file or directory").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace file {

/// "<op> <path>: <reason of errno `error`>".
[[nodiscard]] base::Error OSError(std::string_view op, std::string_view path, int error);

/// The whole content of `path`. When the file does not exist the error says
/// so and `missing` (if given) is set.
[[nodiscard]] base::Result<std::string> ReadWhole(const std::string &path, bool *missing = nullptr);

/// Test hooks of Replace; the defaults are what a user's process uses.
struct ReplaceOptions {
  /// Called before every step (each write call included); a test pauses here
  /// to stop the process at that point.
  std::function<void()> beforeStep;
  /// Bytes per write call; 0: as many as the system takes.
  std::size_t writePiece = 0;
};

/// Removes what a Replace of `path` that was cut short (a kill, a power
/// loss) can leave behind: its temporary file, which may hold a secret. For
/// start-up, before any Replace; a missing file is no error.
[[nodiscard]] base::Status RemoveLeftover(const std::string &path);

/// Replaces the content of `path` by `content`. The new text goes to a
/// temporary file in the same folder (".<name>.tmp"), which is synced, given
/// the old file's mode and owner (a new file: 0600 less the umask), renamed
/// over `path`, and the folder is synced. A symbolic link is followed: the
/// file it leads to is replaced, the link stays.
///
/// On any failure before the rename the old file is left byte for byte as it
/// was and the temporary file is removed.
///
/// Where the rename cannot work because `path` is a mount point of its own
/// (a single bind-mounted file: EBUSY, EXDEV or EPERM), and where the old
/// owner cannot be given to a new file, the file is rewritten in place instead,
/// never shortened first: the new length is reserved, the content written
/// from offset 0, the file cut to the new length and synced. That keeps the
/// file whole on a full disk but not through a crash in the middle.
///
/// Not safe against a concurrent Replace of the same path: callers serialise.
[[nodiscard]] base::Status Replace(const std::string &path, std::string_view content,
                                   const ReplaceOptions &options = {});

} // namespace file
