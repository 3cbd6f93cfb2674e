// Data-channel establishment messages from the peer and the payloads its PPIDs stand for: an
// open that reads is written and read again to the same open.
#include <cstdint>
#include <string>

#include "dcep.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::dcep_fuzz {

void run(Input input) {
  if (auto open = webrtc::dcep::decode_open(input)) {
    auto again = webrtc::dcep::decode_open(webrtc::dcep::encode_open(*open));
    CORVAT_FUZZ_CHECK(again.has_value());
    CORVAT_FUZZ_CHECK(again->label == open->label);
    CORVAT_FUZZ_CHECK(again->priority == open->priority);
  }
  if (input.size() >= 4) {
    std::uint32_t ppid = input[0] | input[1] << 8 | input[2] << 16 | std::uint32_t(input[3]) << 24;
    auto text = as_text(input.subspan(4));
    if (auto message = webrtc::dcep::message_of(ppid, std::string(text))) (void)webrtc::dcep::ppid_of(*message);
  }
}

}  // namespace corvat::fuzz::dcep_fuzz

CORVAT_FUZZ_TARGET(dcep, corvat::fuzz::dcep_fuzz::run)
