// The least of the services that start-up calls and whose full form is built elsewhere in
// the proxy later: the configurator.
#include "corvat/base/log.hpp"
#include "corvat/proxy/configure.hpp"

namespace corvat::proxy {

namespace configure {
boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path>) {
  co_return std::unexpected(std::string("the terminal configurator is not available in this build"));
}
}  // namespace configure

}  // namespace corvat::proxy
