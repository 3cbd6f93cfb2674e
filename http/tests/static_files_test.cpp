// The static-file service: what it serves, with which type, and that no request path leaves
// its root, escaped or not, through symbolic links or not.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/files.hpp"
#include "corvat/base/text.hpp"
#include "corvat/http/static_files.hpp"
#include "corvat/testing/h2_frames.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::http::static_files_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::raw_http;

struct StaticSite {
  testing::TempDir dir;
  fs::path root = dir.path() / "dist";
  StaticSite() {
    fs::create_directories(root / "assets");
    testing::write_file(root / "index.html", "<html>client</html>");
    testing::write_file(root / "assets" / "index.html", "<html>assets</html>");
    testing::write_file(root / "client_bg.wasm", std::string("\0asm", 4));
    testing::write_file(root / "app.js", "export {}");
    testing::write_file(root / "a b.css", "body{}");
    testing::write_file(dir.path() / "secret.txt", "TOP-SECRET");
    fs::create_symlink(dir.path() / "secret.txt", root / "leak.txt");
    fs::create_directory_symlink(dir.path(), root / "up");
  }
};

// The site as the server serves it: one API route, and every path not routed falls to the
// static files.
Router site_router(const StaticSite& site) {
  Router router;
  router.route("POST", "/api/offer", [](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(204); });
  router.set_fallback(static_files(site.root));
  return router;
}

std::optional<testing::RawResponse> get(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  return raw_http(port, fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", method, target));
}

TEST(StaticFiles, ServesTheClientWithItsContentTypes) {
  StaticSite site;
  testing::LiveServer server(site_router(site));

  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string body;
  };
  for (const Case& c : {
           Case{"/", 200, "text/html", "<html>client</html>"},
           Case{"/index.html", 200, "text/html", "<html>client</html>"},
           Case{"/assets/", 200, "text/html", "<html>assets</html>"},
           Case{"/client_bg.wasm", 200, "application/wasm", std::string("\0asm", 4)},
           Case{"/app.js?v=3", 200, "text/javascript", "export {}"},
           Case{"/a%20b.css", 200, "text/css", "body{}"},
           Case{"/missing.js", 404, "", ""},
       }) {
    SCOPED_TRACE(c.target);
    auto response = get(server.port(), c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(response->headers["content-type"], c.type);
    }
    // Static answers carry no cross-origin headers.
    EXPECT_FALSE(response->headers.contains("access-control-allow-origin"));
  }

  auto redirect = get(server.port(), "/assets");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 307u);
  EXPECT_EQ(redirect->headers["location"], "/assets/");

  auto options = get(server.port(), "/index.html", "OPTIONS");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405u);
  // Routed paths still reach their routes.
  auto offer = get(server.port(), "/api/offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->status, 405u);
}

TEST(StaticFiles, NoPathLeavesTheRoot) {
  StaticSite site;
  testing::LiveServer server(site_router(site));

  for (const char* target : {
           "/../secret.txt",
           "/../../../../../../etc/passwd",
           "/%2e%2e/secret.txt",
           "/%2E%2E/%2e%2e/%2e%2e/etc/passwd",
           "/..%2fsecret.txt",
           "/assets/..%2f..%2fsecret.txt",
           "/assets/%2e%2e/%2e%2e/secret.txt",
           "/%252e%252e/secret.txt",
           "/..%5csecret.txt",
           "/assets/..\\..\\secret.txt",
           "//etc/passwd",
           "/%2fetc%2fpasswd",
           "/secret.txt%00.html",
           "/leak.txt",
           "/up/secret.txt",
           "/up/dist/../secret.txt",
           "/%",
           "/%zz",
           "../secret.txt",
           "http://t/../secret.txt",
       }) {
    SCOPED_TRACE(target);
    auto response = get(server.port(), target);
    if (!response) continue;  // refused outright: fine
    EXPECT_NE(response->status, 200u);
    EXPECT_EQ(response->body.find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(response->body.find("root:"), std::string::npos);
  }
}

TEST(StaticFiles, RedirectsStayOnThisHostAndFilesAreNoDirectories) {
  StaticSite site;
  testing::LiveServer server(site_router(site));
  // "//assets/" would read as the host "assets" to a browser.
  for (const char* target : {"//assets", "///assets", "//assets?x=1"}) {
    auto redirect = get(server.port(), target);
    ASSERT_TRUE(redirect) << target;
    EXPECT_EQ(redirect->status, 307u) << target;
    EXPECT_TRUE(redirect->headers["location"].starts_with("/assets/")) << redirect->headers["location"];
  }
  for (const char* target : {"/index.html/", "/app.js/", "/app.js%2f", "/app.js/."}) {
    auto response = get(server.port(), target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 404u) << target;
    EXPECT_TRUE(response->body.empty()) << target;
  }
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return bytes;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Large files go out in pieces as the client reads them, exact to the byte on every
// protocol; HEAD tells the length without reading the file.
TEST(StaticFiles, LargeFilesAreStreamedWhole) {
  StaticSite site;
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  testing::write_file(site.root / "big.bin", big);
  testing::LiveServer server(site_router(site));
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
    auto fetched = testing::run_command(fmt::format("curl -sS {} '{}'", flags, server.url("/big.bin")));
    EXPECT_EQ(fetched.output.size(), big.size()) << flags;
    EXPECT_TRUE(fetched.output == big) << flags;
    auto head = testing::run_command(fmt::format("curl -sS {} -I '{}'", flags, server.url("/big.bin")));
    EXPECT_NE(base::ascii_lower(head.output).find(fmt::format("content-length: {}", big.size())), std::string::npos)
        << head.output;
  }
  auto head = get(server.port(), "/big.bin", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], std::to_string(big.size()));
  EXPECT_TRUE(head->body.empty()) << head->body.size() << " " << head->body.substr(0, 100);
}

// Clients that ask for a large file and never read it hold a piece each, not the file.
TEST(StaticFiles, ClientsThatDoNotReadHoldLittleMemory) {
  StaticSite site;
  constexpr std::size_t file_bytes = 16 * 1024 * 1024;
  testing::write_file(site.root / "huge.bin", pattern(file_bytes));
  testing::LiveServer server(site_router(site));
  const auto before = resident_bytes();
  std::vector<int> readers;
  const std::string request = "GET /huge.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    int fd = testing::connect_loopback(server.port(), 5);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);
  const auto grown = resident_bytes() > before ? resident_bytes() - before : 0;
  // Whole files would be 256 MiB; a piece per client is 1 MiB.
  EXPECT_LT(grown, 64u * 1024 * 1024);
  for (int fd : readers) ::close(fd);
}

// A small file is kept in memory and looked at again a second after it last was.
TEST(StaticFiles, CachedFilesFollowTheirFile) {
  StaticSite site;
  base::ManualClock clock;
  Router router;
  router.set_fallback(static_files(site.root, clock));
  testing::LiveServer server(std::move(router));
  auto body = [&] { return get(server.port(), "/app.js")->body; };
  EXPECT_EQ(body(), "export {}");
  testing::write_file(site.root / "app.js", "export { changed }");
  EXPECT_EQ(body(), "export {}");
  clock.advance(1s);
  EXPECT_EQ(body(), "export { changed }");
  std::filesystem::remove(site.root / "app.js");
  clock.advance(1s);
  EXPECT_EQ(get(server.port(), "/app.js")->status, 404u);
}

// A FIFO (or another file that is not a regular one) in the directory answers 404 at once:
// opening it must not wait for a writer and hold a file-system thread for good.
TEST(StaticFiles, FilesThatAreNotRegularAnswer404AtOnce) {
  StaticSite site;
  fs::create_directory(site.root / "piped");
  ASSERT_EQ(::mkfifo((site.root / "pipe.js").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((site.root / "piped" / "index.html").c_str(), 0600), 0);
  testing::LiveServer server(site_router(site));
  // More requests than the file-system threads, so that on a blocking open nothing answers.
  std::vector<std::jthread> clients;
  std::atomic<int> refused{0};
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 70; ++i) {
    clients.emplace_back([&, i] {
      auto response = get(server.port(), i % 2 == 0 ? "/pipe.js" : "/piped/");
      if (response && response->status == 404) ++refused;
    });
  }
  clients.clear();
  EXPECT_EQ(refused.load(), 70);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto served = get(server.port(), "/app.js");
  // Releases any open still waiting for a writer, so that the server can stop.
  for (auto name : {"pipe.js", "piped/index.html"}) ::close(::open((site.root / name).c_str(), O_RDWR | O_NONBLOCK));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
}

// Sets the soft descriptor limit for the test's life.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// HTTP/2 clients that open a hundred streams of a large file each and never read (a zero
// flow-control window) hold only a share of the descriptors: saving a file still works,
// small files are still served, and the streams past the share are refused.
TEST(StaticFiles, HeldStreamsLeaveDescriptorsForEverythingElse) {
  DescriptorLimit limit(256);
  StaticSite site;
  testing::write_file(site.root / "big.bin", std::string(256 * 1024, 'x'));
  testing::LiveServer server(site_router(site));
  const std::string zero_window = testing::h2::frame(testing::h2::type_settings, 0, 0, std::string("\0\4\0\0\0\0", 6));
  std::vector<int> holders;
  for (int c = 0; c < 12; ++c) {
    int fd = testing::connect_loopback(server.port(), 2);
    ASSERT_GE(fd, 0);
    std::string bytes = testing::h2::client_preface() + zero_window;
    for (std::uint32_t i = 0; i < 100; ++i) bytes += testing::h2::request(2 * i + 1, "GET", "/big.bin");
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    holders.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);
  // A save of the configuration, as the configuration API makes it.
  auto saved = base::write_file_atomically(site.dir.path() / "proxy.toml", "[server]\n", 0600);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  auto small = get(server.port(), "/app.js");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  for (int fd : holders) ::close(fd);
}

TEST(StaticFiles, ContentTypesByExtension) {
  struct Case {
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"x.HTML", "text/html"}, Case{"m.mjs", "text/javascript"}, Case{"i.svg", "image/svg+xml"},
                        Case{"f.woff2", "font/woff2"}, Case{"noext", "application/octet-stream"},
                        Case{"d.map", "application/json"}}) {
    EXPECT_EQ(http::content_type_for(c.file), c.type) << c.file;
  }
}

}  // namespace
}  // namespace corvat::http::static_files_test
