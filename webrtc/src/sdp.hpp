// Session descriptions of data-channel-only sessions: the parts of an offer or answer that
// ICE, DTLS and SCTP need, read from text, and the answer or offer this stack writes.
//
//   auto offer = sdp::parse(text);                 // syntax only: "invalid SDP offer" material
//   auto plan = sdp::plan_answer(*offer);          // what we can use, or why not
//   std::string answer = sdp::write(local, *plan); // candidates included, never trickled
//
// Audio and video sections are refused (port 0) since sessions carry data channels only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::webrtc::sdp {

enum class Setup : std::uint8_t { actpass, active, passive };

struct Fingerprint {
  std::string algorithm;             // lower case: "sha-256"
  std::vector<std::uint8_t> digest;  // the colon-separated hex bytes
};

struct MediaSection {
  std::string media;  // "application", "audio", "video", …
  std::uint16_t port = 0;
  std::string proto;                // "UDP/DTLS/SCTP"
  std::string formats;              // the rest of the m= line, as written
  std::optional<std::string> mid;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;  // "candidate:…" values, without "a="
  std::vector<std::string> codecs;      // "rtpmap:…" and "fmtp:…" values, repeated in a refusal
};

struct Description {
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  // Session-level values, inherited by sections that do not set their own.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<MediaSection> sections;
};

// Reads the text: line structure, the m= lines and the attributes this stack uses. An error
// names the line that does not read.
std::expected<Description, std::string> parse(std::string_view text);

// What the remote description gives for our one data-channel section.
struct RemoteData {
  std::size_t section = 0;  // index of the data-channel section
  std::string mid;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  Setup setup = Setup::actpass;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 65536;  // the default when the peer states none
  std::vector<std::string> candidates;     // as usable by ICE: no ".local" names
};

// Finds the data-channel section of a parsed description and checks that it can be used
// (ICE credentials, a fingerprint of a known hash, a port that is not 0).
std::expected<RemoteData, std::string> remote_data(const Description& description);

// Our side of a description.
struct Local {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:…"
  Setup setup = Setup::active;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 262144;
  std::vector<std::string> candidates;  // "candidate:…" values
  std::uint64_t session_id = 0;
};

// The answer to `offer`: every section in the offer's order, only the data-channel section
// (`data.section`) accepted; the BUNDLE group keeps the offer's order of accepted mids.
std::string write_answer(const Description& offer, const RemoteData& data, const Local& local);

// An offer with one data-channel section, mid "0".
std::string write_offer(const Local& local);

std::string_view to_string(Setup setup);

// Known hash names and their digest lengths: sha-1, sha-224, sha-256, sha-384, sha-512.
std::optional<std::size_t> digest_length(std::string_view algorithm);

}  // namespace corvat::webrtc::sdp
