// The WebRTC offer endpoint and the session limit.
#pragma once

#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "corvat/http/http.hpp"

namespace corvat::proxy::signaling {

// The most client sessions at once; start-up stores it once.
inline std::atomic<std::size_t> MAX_SESSIONS{32};

// POST /api/offer: {"sdp", "type"} in, the answer {"type": "answer", "sdp"} out.
boost::asio::awaitable<http::Response> post_offer(http::Request request);

}  // namespace corvat::proxy::signaling
