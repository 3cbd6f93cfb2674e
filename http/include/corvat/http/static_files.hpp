// The browser client's files, served from one directory that no request path may leave.
#pragma once

#include <filesystem>

#include "corvat/base/clock.hpp"
#include "corvat/http/http.hpp"

namespace corvat::http {

// A fallback handler that answers GET and HEAD with the file the decoded path names under
// `root` ("index.html" for a directory) and 405 for other methods. Paths with ".." segments,
// malformed escapes, NUL or backslash bytes, symbolic links that lead outside `root`, and a
// file named with a trailing slash all answer 404. A directory named without its trailing
// slash is redirected to it. Large files are sent in pieces as the client reads them; small
// ones are kept in memory and looked at again (size, modification time) a second after
// they were last.
Handler static_files(const std::filesystem::path& root, base::Clock& clock = base::default_clock());

// The content type sent for a file name ("application/wasm" for "client_bg.wasm").
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace corvat::http
