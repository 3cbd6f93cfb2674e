// The static-file service: what it serves, with which type, and that no request path leaves
// its root, escaped or not, through symbolic links or not.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/http/static_files.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::http {
namespace {

namespace fs = std::filesystem;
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
}  // namespace corvat::http
