// Binary media messages from a client: 0xB0 microphone frames (PCM, u-law, Opus, adaptive
// PCM) into one session's decoder, and passthrough datagrams as the relay reads them on the
// way to the radio (the receiver count they announce) and through the compact-frame path.
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"
#include "dsp/dsp_mic.hpp"
#include "fuzz_target.hpp"
#include "signaling/peer_session.hpp"
#include "relay/relay.hpp"

namespace corvat::fuzz::media_frame_fuzz {

void run(Input input) {
  static boost::asio::io_context io;
  proxy::PeerSession session(io.get_executor(), base::default_clock());
  proxy::dsp::MicFrameDecoder decoder;
  for_each_piece(input, [&](Input frame) {
    proxy::relay::track_nddc(session, frame);
    CORVAT_FUZZ_CHECK(session.nddc >= 1 && session.nddc <= 8);
    if (auto samples = decoder.decode(frame)) {
      // The count field is 16 bits; the adaptive decoder may stretch it to 48 kHz, six-fold.
      CORVAT_FUZZ_CHECK(samples->size() <= 6 * 65535);
    }
    if (proxy::relay::is_compactable(frame)) {
      std::uint8_t nddc = frame.empty() ? 1 : static_cast<std::uint8_t>(frame.back() % 8 + 1);
      auto compact = proxy::relay::compact_iq_frame(frame, nddc);
      CORVAT_FUZZ_CHECK(compact.size() <= proxy::relay::max_compact_frame);
    }
  });
}

}  // namespace corvat::fuzz::media_frame_fuzz

CORVAT_FUZZ_TARGET(media_frame, corvat::fuzz::media_frame_fuzz::run)
