// HTTP/1.1 on a TLS stream.
#include "http1_serve.hpp"

#include <boost/beast/ssl/ssl_stream.hpp>

namespace corvat::http {

boost::asio::awaitable<void> serve_http1(TlsStream& stream, std::string initial, ConnectionContext context) {
  return http1::serve(stream, std::move(initial), context);
}

}  // namespace corvat::http
