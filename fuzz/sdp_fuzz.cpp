// SDP offers from browsers (POST /api/offer, or relayed by the hub): the description and the
// data-channel section an answer would be built on.
#include "fuzz_target.hpp"
#include "sdp.hpp"

namespace corvat::fuzz::sdp_fuzz {

void run(Input input) {
  auto offer = webrtc::sdp::parse(as_text(input));
  if (!offer) return;
  // A description never holds more than its text could name.
  CORVAT_FUZZ_CHECK(offer->sections.size() <= input.size());
  (void)webrtc::sdp::remote_data(*offer);
}

}  // namespace corvat::fuzz::sdp_fuzz

CORVAT_FUZZ_TARGET(sdp, corvat::fuzz::sdp_fuzz::run)
