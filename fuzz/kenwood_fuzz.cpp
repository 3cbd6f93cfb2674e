// A Kenwood-style reply stream (Yaesu NewCAT, QMX, X6100, G90, FX-4CR) as it arrives in reads:
// ";"-terminated frames and their numeric fields.
#include "corvat/cat/kenwood_frame.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::kenwood_fuzz {

void run(Input input) {
  cat::Bytes buffer;
  for_each_piece(input, [&](Input piece) {
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    for (const auto& frame : cat::split_frames(buffer)) {
      CORVAT_FUZZ_CHECK(!frame.empty());
      // A reply is a two-letter command and its fields.
      if (frame.size() > 2) {
        auto field = std::span<const std::uint8_t>(frame).subspan(2);
        (void)cat::kenwood::parse_numeric_field(field);
        (void)cat::kenwood::parse_numeric_field_u64(field);
      }
    }
    CORVAT_FUZZ_CHECK(buffer.size() <= 256 + piece.size());
  });
}

}  // namespace corvat::fuzz::kenwood_fuzz

CORVAT_FUZZ_TARGET(kenwood, corvat::fuzz::kenwood_fuzz::run)
