/*
 * Joins two in-memory ends through a pair of channels, one for each direction. A write queues its
 * bytes as one chunk, and a read hands out the current chunk piece by piece before it takes the
 * next.
 */
#include "corvat/cat/byte_pipe.hpp"

#include <algorithm>

namespace corvat::cat {

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> PipeEnd::read(std::span<std::uint8_t> into) {
  // A 10-byte chunk read with a 4-byte buffer comes out as 4, 4 and 2 bytes; only then is the
  // channel asked again.
  if (pending_at_ >= pending_.size()) {
    auto chunk = co_await in_.recv();
    if (!chunk) co_return 0;
    pending_ = std::move(*chunk);
    pending_at_ = 0;
  }
  const std::size_t n = std::min(into.size(), pending_.size() - pending_at_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n, into.begin());
  pending_at_ += n;
  co_return n;
}

boost::asio::awaitable<std::expected<void, std::error_code>> PipeEnd::write(std::span<const std::uint8_t> bytes) {
  // An empty chunk would make the other end's read return 0, which is also how it reports a closed
  // channel.
  if (bytes.empty()) co_return std::expected<void, std::error_code>{};
  auto sent = co_await out_.send(InlineBytes(bytes.begin(), bytes.end()));
  if (!sent) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  co_return std::expected<void, std::error_code>{};
}

void PipeEnd::close() {
  in_.close();
  out_ = {};
}

std::expected<void, std::error_code> PipeEnd::line(int which, bool level) {
  if (fail_lines) return std::unexpected(*fail_lines);
  lines.emplace_back(which, level);
  return {};
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> byte_pipe(std::size_t chunks) {
  auto [a_tx, a_rx] = base::channel<InlineBytes>(chunks);
  auto [b_tx, b_rx] = base::channel<InlineBytes>(chunks);
  // Crossed over: what either end sends, the other receives.
  return {std::make_shared<PipeEnd>(std::move(a_tx), std::move(b_rx)),
          std::make_shared<PipeEnd>(std::move(b_tx), std::move(a_rx))};
}

}  // namespace corvat::cat
