// JSON radio commands from clients, the DSP profile, and a transmit loop's base64 samples.
#include <string>

#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::radio_command_fuzz {

void run(Input input) {
  auto text = as_text(input);
  if (auto command = radio_messages::RadioCommand::from_json(text)) {
    std::string log;
    radio_messages::append_log_text(log, *command);
    // A copy is the same command: the hand-written union copies every alternative right.
    radio_messages::RadioCommand copy = *command;
    CORVAT_FUZZ_CHECK(copy == *command);
    (void)command->starts_transmission();
  }
  (void)radio_messages::DspProfile::from_json(text);
  constexpr std::size_t max_samples = 4096;
  if (auto samples = radio_messages::decode_pcm16_base64(text, max_samples))
    CORVAT_FUZZ_CHECK(samples->size() <= max_samples);
}

}  // namespace corvat::fuzz::radio_command_fuzz

CORVAT_FUZZ_TARGET(radio_command, corvat::fuzz::radio_command_fuzz::run)
