// HTTP/1.1 on a plain TCP stream.
#include "http1_serve.hpp"

namespace corvat::http {

boost::asio::awaitable<void> serve_http1(PlainStream& stream, std::string initial, ConnectionContext context) {
  return http1::serve(stream, std::move(initial), context);
}

}  // namespace corvat::http
