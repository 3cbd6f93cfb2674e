// Whole-file reads and writes for files that must never be seen half-written: the
// configuration, the identity seed, the TLS certificate and key.
//
//   auto text = base::read_file(path, 16 << 20);           // ENOENT comes back as such
//   auto done = base::write_file_atomically(path, text, 0600);
//
// Both block on the file system; tasks call them through run_blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvat::base {

// The whole file, or the error: std::errc::file_too_large once it passes `max_bytes`
// (a wrong path to a device or a huge log must not fill memory).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes`: a temporary ".<name>.<pid>.tmp" in the same directory is
// created exclusively with `mode` (before the umask), written, flushed to the storage
// device and renamed over `path`, and the directory is flushed after the rename. On
// failure the temporary file is removed and `path` is untouched. The parent directory
// must exist. A secret is created private (mode 0600), never made private afterwards.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes, mode_t mode);

// Removes the temporaries that writes of `path` left behind when their process died
// mid-write (".<name>.<pid>.tmp" beside it, of a process id that no longer exists; a kill
// or a power cut between creation and rename leaves one). Those of live processes, this
// one included, stay. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace corvat::base
