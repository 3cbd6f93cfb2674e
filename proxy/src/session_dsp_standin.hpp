// What a client session asks of server-side DSP: the DSP session it holds, the lines it
// takes and its shutdown. Until server-side DSP is built, a DSP connect resolves the Hermes
// radio, holds its hook lease and opens nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvat/proxy/hooks.hpp"

namespace corvat::proxy {

struct PeerSession;

// The server-side DSP state of one session.
struct DspSession {
  std::string label;                    // the radio, for log lines
  std::optional<HookLease> hook_lease;  // held while the session uses the radio
};

namespace dsp {

// Whether the running DSP session took the control line.
boost::asio::awaitable<bool> handle_text_command(DspSession& session, const std::shared_ptr<PeerSession>& peer,
                                                 const std::string& line);

// One binary media message in DSP mode (a microphone frame).
boost::asio::awaitable<void> handle_mic_frame(DspSession& session, const std::string& frame);

// Stops the DSP session; releases its hook lease when it still holds one.
boost::asio::awaitable<void> shutdown(DspSession session);

}  // namespace dsp

namespace relay {

// A "connect:" line in DSP mode (the whole line, "connect:" included).
boost::asio::awaitable<void> dsp_connect(std::shared_ptr<PeerSession> session, std::string line);

}  // namespace relay
}  // namespace corvat::proxy
