// The terminal configurator behind the subcommand `configure`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvat::proxy::configure {

// Runs the full-screen configurator to its end; the error text is shown as "configure: {}".
boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path> config);

}  // namespace corvat::proxy::configure
