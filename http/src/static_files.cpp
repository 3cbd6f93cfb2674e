#include "corvat/http/static_files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "corvat/base/clock.hpp"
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

struct RequestPath {
  fs::path relative;        // below the root
  bool names_directory;     // the decoded path ends with '/'
};

// The path below the root that a request names, or none when it tries to climb out of it.
std::optional<RequestPath> relative_request_path(std::string_view raw_path) {
  auto decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  // "/a/" and "/a/." name a directory; "/a" may name either.
  auto last = std::string_view(*decoded).substr(decoded->rfind('/') + 1);
  RequestPath out{{}, decoded->find('/') != std::string::npos && (last.empty() || last == ".")};
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    out.relative /= fs::path(std::string(segment));
  }
  return out;
}

// Where a directory named without its trailing slash is sent: the same path with one
// leading slash, so that "//sub" does not come back as "//sub/", which a browser reads as
// the host "sub".
std::string directory_location(const Request& request) {
  std::string_view path = request.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string location(1, '/');
  location.append(path);
  location += '/';
  if (!request.query.empty()) {
    location += '?';
    location += request.query;
  }
  return location;
}

Response not_found() { return Response::empty(404); }

// Closes a descriptor read whole at once, on every way out.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  const std::string extension = base::ascii_lower(file.extension().string());
  for (const auto& entry : content_types) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

namespace {

// Files up to this size are kept in memory once read: the client's small scripts, styles
// and icons are asked for on every page load.
constexpr std::uintmax_t max_cached_file_bytes = 64 * 1024;
// What the cache holds in all, so that a large client (or many spellings of one path)
// cannot take the host's memory.
constexpr std::size_t max_cache_bytes = 4 * 1024 * 1024;
// What an entry costs besides its body and key: the map node, the path, the type.
constexpr std::size_t cache_entry_overhead = 512;
// A cached answer is served without asking the file system for this long; then its file's
// size and modification time are looked at again before it is served.
constexpr std::chrono::seconds cache_recheck_interval{1};

// Large files being sent each hold a descriptor until their client has read them, and a
// client that stops reading holds it for good (an HTTP/2 client opens a hundred streams per
// connection). These bound the files open at once, in all and per client address, to a
// share of the process's descriptors, so that saving the configuration, sessions and
// radios always find one. A file past the bound is answered 503.
class OpenFiles {
 public:
  OpenFiles() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    max_total_ = std::max<std::size_t>(descriptors / 4, 4);
    max_per_client_ = std::max<std::size_t>(max_total_ / 4, 2);
  }

  bool take(const std::string& client) {
    std::lock_guard lock(mutex_);
    auto& mine = by_client_[client];
    if (total_ >= max_total_ || mine >= max_per_client_) {
      if (mine == 0) by_client_.erase(client);
      return false;
    }
    ++mine;
    ++total_;
    return true;
  }

  void give_back(const std::string& client) {
    std::lock_guard lock(mutex_);
    --total_;
    if (auto found = by_client_.find(client); found != by_client_.end() && --found->second == 0) {
      by_client_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::size_t max_total_ = 0;
  std::size_t max_per_client_ = 0;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_client_;
};

// A file read in pieces off the runtime's threads; the descriptor stays open until the
// answer is sent or dropped, so a file replaced meanwhile is read whole as it was. It holds
// one of its client's open files until then.
class FileReader final : public BodyReader {
 public:
  FileReader(int fd, std::uint64_t size, std::shared_ptr<OpenFiles> open_files, std::string client)
      : fd_(fd), size_(size), open_files_(std::move(open_files)), client_(std::move(client)) {}
  ~FileReader() override {
    ::close(fd_);
    open_files_->give_back(client_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::uint64_t size() const override { return size_; }

  boost::asio::awaitable<void> read(std::string& out, std::size_t max) override {
    out.resize(max);
    auto n = co_await base::run_blocking([&] {
      ssize_t got;
      do {
        got = ::pread(fd_, out.data(), max, static_cast<off_t>(offset_));
      } while (got < 0 && errno == EINTR);
      return got;
    });
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    offset_ += out.size();
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::shared_ptr<OpenFiles> open_files_;
  std::string client_;
};

struct CachedFile {
  fs::path target;
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  std::string content_type;
  std::shared_ptr<const std::string> body;
  base::Clock::time_point checked;
};

// Small files by request path, bounded in total; the oldest go first.
class FileCache {
 public:
  // The answer for `path`, when its file was looked at recently enough.
  std::optional<Response> fresh(const std::string& path, base::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || now - it->second.checked >= cache_recheck_interval) return std::nullopt;
    return answer_of(it->second);
  }

  // The kept content of `path` when its file still has this size and modification time.
  std::optional<Response> valid(const std::string& path, const fs::path& target, std::uintmax_t size,
                                fs::file_time_type modified, base::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.target != target || it->second.size != size ||
        it->second.modified != modified) {
      return std::nullopt;
    }
    it->second.checked = now;
    return answer_of(it->second);
  }

  void put(const std::string& path, CachedFile file) {
    std::lock_guard lock(mutex_);
    if (auto old = entries_.find(path); old != entries_.end()) {
      held_ -= cost(old->first, old->second);
      entries_.erase(old);
      std::erase(order_, path);
    }
    while (!order_.empty() && held_ + cost(path, file) > max_cache_bytes) {
      auto oldest = entries_.find(order_.front());
      held_ -= cost(oldest->first, oldest->second);
      entries_.erase(oldest);
      order_.pop_front();
    }
    held_ += cost(path, file);
    order_.push_back(path);
    entries_.emplace(path, std::move(file));
  }

 private:
  static std::size_t cost(const std::string& path, const CachedFile& file) {
    return file.body->size() + 2 * path.size() + file.target.native().size() + cache_entry_overhead;
  }

  static Response answer_of(const CachedFile& file) {
    Response response;
    response.headers.emplace_back("content-type", file.content_type);
    response.body = *file.body;
    return response;
  }

  std::mutex mutex_;
  std::map<std::string, CachedFile, std::less<>> entries_;
  std::deque<std::string> order_;  // oldest first
  std::size_t held_ = 0;
};

struct Site {
  fs::path root;
  base::Clock* clock;
  FileCache cache;
  std::shared_ptr<OpenFiles> open_files = std::make_shared<OpenFiles>();
};

// Everything the file system says about one request; blocking.
Response answer(Site& site, const Request& request) {
  auto requested = relative_request_path(request.path);
  if (!requested) return not_found();
  const fs::path& root = site.root;

  std::error_code ec;
  fs::path target = fs::weakly_canonical(root / requested->relative, ec);
  // Symbolic links are followed, but only while they stay inside the root.
  if (ec || !is_within(root, target)) return not_found();

  if (fs::is_directory(target, ec)) {
    if (!request.path.ends_with('/')) {
      Response redirect = Response::empty(307);
      redirect.set_header("location", directory_location(request));
      return redirect;
    }
    target /= "index.html";
    target = fs::weakly_canonical(target, ec);
    if (ec || !is_within(root, target)) return not_found();
  } else if (requested->names_directory) {
    return not_found();  // "/file.txt/" names a directory that is not there
  }

  // Without O_NONBLOCK, opening a FIFO waits for a writer and a device may do anything: the
  // descriptor is looked at before anything else, and only a regular file is served.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return not_found();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_found();
  }
  auto size = static_cast<std::uintmax_t>(info.st_size);
  auto modified = fs::last_write_time(target, ec);
  auto now = site.clock->now();
  if (!ec && size <= max_cached_file_bytes) {
    if (auto cached = site.cache.valid(request.path, target, size, modified, now)) {
      ::close(fd);
      return std::move(*cached);
    }
  }
  std::string content_type(content_type_for(target));
  if (!ec && size <= max_cached_file_bytes) {
    FileCloser closer{fd};
    // Small: read it now, whole, and keep it for the next request.
    auto body = std::make_shared<std::string>(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      auto n = ::pread(fd, body->data() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return not_found();
      got += static_cast<std::size_t>(n);
    }
    site.cache.put(request.path, CachedFile{target, size, modified, content_type, body, now});
    Response response;
    response.headers.emplace_back("content-type", std::move(content_type));
    response.body = *body;
    return response;
  }
  if (!site.open_files->take(request.remote_address)) {
    ::close(fd);
    return Response::text(503, "too many files being sent at once; try again");
  }
  Response response;
  response.set_header("content-type", std::move(content_type));
  response.reader = std::make_shared<FileReader>(fd, size, site.open_files, request.remote_address);
  return response;
}

boost::asio::awaitable<Response> serve_file(std::shared_ptr<Site> site, Request request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response response = Response::empty(405);
    response.set_header("allow", "GET,HEAD");
    co_return response;
  }
  // A small file read a moment ago is answered at once. Anything else asks the file system,
  // off the runtime's threads: a slow card or disk holds up only this request.
  if (auto cached = site->cache.fresh(request.path, site->clock->now())) co_return std::move(*cached);
  co_return co_await base::run_blocking([&] { return answer(*site, request); });
}

}  // namespace

Handler static_files(const fs::path& root_dir, base::Clock& clock) {
  auto site = std::make_shared<Site>(canonical_root(root_dir), &clock);
  return [site](Request request) { return serve_file(site, std::move(request)); };
}

}  // namespace corvat::http
