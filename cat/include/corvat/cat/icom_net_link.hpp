// The two payload tasks of an Icom network session. The CI-V link makes the radio's CI-V
// port look like a serial line at the far end of an in-process pipe (one CI-V frame per
// data packet each way); the audio stream moves 16-bit mono PCM between the audio port
// and two queues of float blocks. Both keep their stream alive and end on the stop flag; one
// that ends by itself reports why through the session's end (`SessionEnd::lost`).
//
//   auto [near, far] = byte_pipe();
//   spawn(executor, CivLink::run(std::move(client.civ), far, stop, "Icom-net"));
//   auto civ = CivTransport::over_pipe(executor, near, client.radio.civ_addr);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/icom_net_end.hpp"
#include "corvat/cat/icom_net_stream.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat::icom_net {

struct CivLink {
  static constexpr std::chrono::seconds open_resend_window{2};
  static boost::asio::awaitable<void> run(IcomStream stream, std::shared_ptr<SerialPort> pipe, SessionEnd end,
                                          std::string label);
};

using AudioBlock = std::vector<float>;

struct IcomAudio {
  static constexpr std::size_t queue_capacity = 64;
  static constexpr std::size_t max_piece = 1364;
  // A link that answers but has carried no receive audio for this long is told once
  // (`CatEvent::AudioSilent`): the operator then knows it is the radio's audio, not the proxy.
  static constexpr std::chrono::seconds no_audio_limit{3};
  static boost::asio::awaitable<void> run(IcomStream stream, base::Sender<AudioBlock> received,
                                          base::Receiver<AudioBlock> transmit, SessionEnd end,
                                          std::uint32_t sample_rate, std::string label);
};

}  // namespace corvat::cat::icom_net
