// The browser client's files, served from one directory that no request path may leave.
#pragma once

#include <filesystem>

#include "corvat/http/http.hpp"

namespace corvat::http {

// A fallback handler that answers GET and HEAD with the file the decoded path names under
// `root` ("index.html" for a directory) and 405 for other methods. Paths with ".." segments,
// malformed escapes, NUL or backslash bytes, and symbolic links that lead outside `root`
// all answer 404. A directory named without its trailing slash is redirected to it.
Handler static_files(const std::filesystem::path& root);

// The content type sent for a file name ("application/wasm" for "client_bg.wasm").
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace corvat::http
