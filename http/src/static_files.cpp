#include "corvat/http/static_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "corvat/base/runtime.hpp"
#include "corvat/base/text.hpp"

namespace corvat::http {
namespace {

namespace fs = std::filesystem;

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Browsers compile WebAssembly while streaming only when it comes as application/wasm, and
// refuse module scripts with a non-JavaScript type, so these two must be right.
constexpr std::array<TypeEntry, 24> content_types{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".wasm", "application/wasm"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".xml", "text/xml"},
}};

bool is_within(const fs::path& root, const fs::path& candidate) {
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

fs::path canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return fs::absolute(root, ec).lexically_normal();
  return canonical;
}

// The path below the root that a request names, or none when it tries to climb out of it.
std::optional<fs::path> relative_request_path(std::string_view raw_path) {
  auto decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    relative /= fs::path(std::string(segment));
  }
  return relative;
}

Response not_found() { return Response::empty(404); }

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  const std::string extension = base::ascii_lower(file.extension().string());
  for (const auto& entry : content_types) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

namespace {

// Everything the file system says about one request; blocking.
Response answer(const fs::path& root, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response response = Response::empty(405);
    response.set_header("allow", "GET,HEAD");
    return response;
  }
  auto relative = relative_request_path(request.path);
  if (!relative) return not_found();

  std::error_code ec;
  fs::path target = fs::weakly_canonical(root / *relative, ec);
  // Symbolic links are followed, but only while they stay inside the root.
  if (ec || !is_within(root, target)) return not_found();

  if (fs::is_directory(target, ec)) {
    if (!request.path.ends_with('/')) {
      Response redirect = Response::empty(307);
      std::string location = request.path + "/";
      if (!request.query.empty()) location += "?" + request.query;
      redirect.set_header("location", std::move(location));
      return redirect;
    }
    target /= "index.html";
    target = fs::weakly_canonical(target, ec);
    if (ec || !is_within(root, target)) return not_found();
  }
  if (!fs::is_regular_file(target, ec)) return not_found();

  std::ifstream file(target, std::ios::binary);
  if (!file) return not_found();
  Response response;
  response.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) return not_found();
  response.set_header("content-type", std::string(content_type_for(target)));
  return response;
}

// The file system work leaves the runtime's threads: a slow card or disk holds up only
// this request.
boost::asio::awaitable<Response> serve(std::shared_ptr<const fs::path> root, Request request) {
  co_return co_await base::run_blocking([&] { return answer(*root, request); });
}

}  // namespace

Handler static_files(const fs::path& root_dir) {
  auto root = std::make_shared<const fs::path>(canonical_root(root_dir));
  return [root](Request request) { return serve(root, std::move(request)); };
}

}  // namespace corvat::http
