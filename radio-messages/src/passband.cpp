#include "corvat/radio-messages/passband.hpp"

namespace corvat::radio_messages {

std::pair<double, double> default_filter_edges(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL: return {-2850.0, -150.0};
    case Mode::USB:
    case Mode::DIGU: return {150.0, 2850.0};
    case Mode::DSB: return {-2850.0, 2850.0};
    case Mode::CWL:
    case Mode::CWU: return {-400.0, 400.0};
    case Mode::FM: return {-8000.0, 8000.0};
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
    case Mode::TUNE: return {-5000.0, 5000.0};
    case Mode::SPEC: return {-24000.0, 24000.0};
    case Mode::WFM: return {-110000.0, 110000.0};
  }
  // No reader makes a Mode outside the table (modes arrive by name), so only a corrupted
  // value gets here. It gets the default mode's (USB's) band: these edges also become the
  // transmit pass band, and the narrowest voice band keeps such a fault from putting a
  // 10 kHz wide signal on the air.
  return {150.0, 2850.0};
}

}  // namespace corvat::radio_messages
