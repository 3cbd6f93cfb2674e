// HTTP/1.1 on a plain TCP stream.
#include "http1_serve.hpp"

namespace corvat::http {

boost::asio::awaitable<void> serve_http1(PlainStream& stream, std::string initial, std::shared_ptr<const Router> router) {
  return http1::serve(stream, std::move(initial), std::move(router));
}

}  // namespace corvat::http
