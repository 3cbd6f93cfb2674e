// A CI-V serial stream as it arrives in reads: frames cut from the accumulation, transceive
// frequencies, scope divisions joined into sweeps.
#include <cstdint>
#include <vector>

#include "corvat/cat/civ_events.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::civ_fuzz {

void run(Input input) {
  std::vector<std::uint8_t> buffer;
  std::size_t dropped = 0;
  cat::scope::Assembler assembler;
  for_each_piece(input, [&](Input piece) {
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    for (const cat::civ::Frame& frame : cat::civ::decode_frames_bounded(buffer, cat::civ::accumulation_limit, dropped)) {
      (void)cat::civ::to_string(frame);
      (void)cat::icom::transceive_frequency(frame);
      if (frame.data.size() >= 5) (void)cat::civ::frame::bcd_le_freq_decode(frame.data);  // callers check the length
      if (auto sweep = assembler.on_frame(frame)) CORVAT_FUZZ_CHECK(sweep->points.size() <= cat::scope::max_points);
    }
    CORVAT_FUZZ_CHECK(buffer.size() <= cat::civ::accumulation_limit);
  });
}

}  // namespace corvat::fuzz::civ_fuzz

CORVAT_FUZZ_TARGET(civ, corvat::fuzz::civ_fuzz::run)
