/*
 * Reads the state records from JSON and writes them as JSON, log text and event messages. The
 * readers forward to json::from_json, which gives the value or an Error, and the log functions
 * forward to a helper of the same name in json. RxState and TxState also serialize as events: both
 * go through event_message, which puts two bytes before the JSON text.
 */
#include "corvat/radio-messages/states.hpp"

#include "describe.hpp"

namespace corvat::radio_messages {

namespace {

// Sized for the usual record, so writing allocates once.
template <class T>
std::string event_message(const T& state, std::size_t usual_size) {
  std::string out;
  out.reserve(usual_size);
  out += static_cast<char>(event_frame);
  out += static_cast<char>(T::event_subtype);
  json::append_json(out, state);
  return out;
}

}  // namespace

// An empty optional is a successful read without an origin; a failure is the Error.
std::expected<std::optional<ChangeOrigin>, Error> ChangeOrigin::deserialize(std::string_view text) {
  return json::from_json<std::optional<ChangeOrigin>>(text);
}

std::expected<RxState, Error> RxState::deserialize(std::string_view text) {
  return json::from_json<RxState>(text);
}

// 768 is only reserved capacity; a longer record still comes out whole.
std::string RxState::serialize() const { return event_message(*this, 768); }

std::string RxState::to_json() const { return json::to_json(*this); }

std::expected<SpectralAnchor, Error> SpectralAnchor::deserialize(std::string_view text) {
  return json::from_json<SpectralAnchor>(text);
}

std::expected<SpectralCompressorSettings, Error> SpectralCompressorSettings::deserialize(
    std::string_view text) {
  return json::from_json<SpectralCompressorSettings>(text);
}

std::expected<TxState, Error> TxState::deserialize(std::string_view text) {
  return json::from_json<TxState>(text);
}

std::string TxState::serialize() const { return event_message(*this, 2048); }

std::string TxState::to_json() const { return json::to_json(*this); }

// The json:: prefix is needed: an unqualified call would choose this same overload and recurse.
void append_log_text(std::string& out, const ChangeOrigin& value) {
  json::append_log_text(out, value);
}
void append_log_text(std::string& out, const RxState& value) { json::append_log_text(out, value); }
void append_log_text(std::string& out, const SpectralAnchor& value) {
  json::append_log_text(out, value);
}
void append_log_text(std::string& out, const SpectralCompressorSettings& value) {
  json::append_log_text(out, value);
}
void append_log_text(std::string& out, const TxState& value) { json::append_log_text(out, value); }

}  // namespace corvat::radio_messages
