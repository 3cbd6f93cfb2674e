// Bytes a client sends to the HTTP server, as the server parses them: HTTP/1.1 request heads
// and bodies, or (when the first byte is odd) HTTP/2 frames after the connection preface.
// Each input is one real connection on loopback; afterwards an ordinary request must still
// be answered, so a hang or a wedged server shows as well as a crash. (The engine's timer
// signal interrupts the client's blocking reads; the testing helpers carry on through it.)
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvat/http/http.hpp"
#include "corvat/testing/http_client.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::http_server_fuzz {

http::Router fuzz_router() {
  http::Router router;
  router.route("GET", "/", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, "ok");
  });
  router.route("POST", "/echo", [](http::Request request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, request.body);
  });
  return router;
}

std::uint16_t server_port() {
  // Lives for the whole process: its threads may still be serving when the process exits.
  static auto* server = new testing::LiveServer(fuzz_router());
  return server->port();
}

void send_and_drain(std::uint16_t port, std::string_view bytes) {
  int fd = testing::connect_loopback(port, 2);
  CORVAT_FUZZ_CHECK(fd >= 0);
  // The server may close on a bad request before reading it all.
  (void)testing::send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  (void)testing::read_until_closed(fd);
  ::close(fd);
}

void run(Input input) {
  const std::uint16_t port = server_port();
  std::string bytes;
  if (!input.empty() && (input[0] & 1)) bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!input.empty()) bytes.append(as_text(input.subspan(1)));
  send_and_drain(port, bytes);
  auto answer = testing::raw_http(port, "GET / HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n");
  CORVAT_FUZZ_CHECK(answer.has_value() && answer->status == 200);
}

}  // namespace corvat::fuzz::http_server_fuzz

CORVAT_FUZZ_TARGET(http_server, corvat::fuzz::http_server_fuzz::run)
