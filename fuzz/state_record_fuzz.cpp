// Receiver and transmitter state records (ApplyRxState, ApplyTxState, echoes): a record that
// reads is written and read again to the same record, so every echo of a state a client set
// reads back (a number beyond a float field's range, which no JSON could carry back, is refused).
#include <string>

#include "corvat/radio-messages/states.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::state_record_fuzz {

template <class Record>
void round_trip(std::string_view text) {
  auto first = Record::deserialize(text);
  if (!first) return;
  const std::string written = first->to_json();
  auto second = Record::deserialize(written);
  CORVAT_FUZZ_CHECK(second.has_value() && *second == *first);
}

void run(Input input) {
  auto text = as_text(input);
  round_trip<radio_messages::RxState>(text);
  round_trip<radio_messages::TxState>(text);
  (void)radio_messages::SpectralCompressorSettings::deserialize(text);
  (void)radio_messages::ChangeOrigin::deserialize(text);
}

}  // namespace corvat::fuzz::state_record_fuzz

CORVAT_FUZZ_TARGET(state_record, corvat::fuzz::state_record_fuzz::run)
