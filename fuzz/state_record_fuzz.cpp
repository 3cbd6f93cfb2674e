// Receiver and transmitter state records (ApplyRxState, ApplyTxState, echoes): a record that
// reads is written and read again to the same record. A number beyond a float field's range
// reads as an infinity, which JSON cannot carry: it is written as null, and such a record does
// not read back.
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
  if (!second) {
    CORVAT_FUZZ_CHECK(written.find("null") != std::string::npos);
    return;
  }
  CORVAT_FUZZ_CHECK(*second == *first);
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
