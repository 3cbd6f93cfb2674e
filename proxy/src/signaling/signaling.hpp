// The WebRTC offer endpoint and the session limit.
#pragma once

#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "corvat/http/http.hpp"

namespace corvat::proxy::signaling {

// The most client sessions at once; start-up stores it once.
inline std::atomic<std::size_t> MAX_SESSIONS{32};

// Session slots in use right now.
std::size_t active_sessions();

// POST /api/offer: {"sdp", "type"} in, the answer {"type":"answer","sdp":…} out; 503, 400,
// 504 or 500 with a plain-text reason when no session can be made.
boost::asio::awaitable<http::Response> offer_handler(http::Request request);

}  // namespace corvat::proxy::signaling
