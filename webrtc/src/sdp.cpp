/*
 * Reads an SDP description into a Description, works out from it what our single data channel
 * needs, and writes our answer or offer as text. parse() goes through the text once: attributes
 * apply to the session until the first m= line, and after that to the latest section.
 * remote_data() then picks the data-channel section, filling what it lacks from the session level,
 * and refuses it when ICE or DTLS could not start. The section index it returns is what
 * write_answer() accepts by, so both must be given the same Description. No state is kept between
 * calls, and failures come back as text.
 */
#include "sdp.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::webrtc::sdp {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "5000x" stops before the end and fails, and "70000" read as
  // a 16-bit port is out of range.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// SDP separates its fields with spaces (a tab is tolerated the same way); other bytes, a
// line end included, belong to a value.
constexpr auto sdp_blanks = base::WhiteSpace::blank;

// The views point into the caller's text, which must outlive them. Runs of spaces count as one
// separator, so no empty word comes out and callers can index by position.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto stop = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, stop - start));
    at = stop;
  }
  return out;
}

// Reads "<hash> AB:CD:…". The hash name is lowered because digest_length() compares exactly;
// whether the digest has the right length for that hash is left to remote_data().
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Fingerprint fp{lower(value.substr(0, space)), {}};
  const auto hex = base::trim(value.substr(space + 1), sdp_blanks);
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    // Each step covers two digits and a colon, the last pair needing no colon: in "AB:CD" (5
    // characters) the pair at 3 ends exactly at 5 and passes, while "AB:C" would need 5 of 4 and
    // is refused.
    if (i + 2 > hex.size() || (i + 2 < hex.size() && hex[i + 2] != ':')) return std::nullopt;
    const auto byte = hex.substr(i, 2);
    std::uint8_t b = 0;
    const auto [ptr, ec] = std::from_chars(byte.data(), byte.data() + 2, b, 16);
    // from_chars also succeeds on a single digit, so the end pointer is what rejects a pair such
    // as "A:".
    if (ec != std::errc() || ptr != byte.data() + 2) return std::nullopt;
    fp.digest.push_back(b);
  }
  if (fp.digest.empty()) return std::nullopt;
  return fp;
}

std::optional<Setup> parse_setup(std::string_view value) {
  if (value == "actpass") return Setup::actpass;
  if (value == "active") return Setup::active;
  if (value == "passive") return Setup::passive;
  return std::nullopt;
}

// Applies one a= line to the session level or to the current section. Returns an error text
// for a value this stack uses but cannot read.
std::optional<std::string> apply_attribute(std::string_view attr, Description& d, MediaSection* m) {
  const auto colon = attr.find(':');
  // Without a colon the position is npos, so the name is the whole attribute and the value stays
  // empty, as for a flag.
  const auto name = attr.substr(0, colon);
  const auto value = colon == std::string_view::npos ? std::string_view() : base::trim(attr.substr(colon + 1), sdp_blanks);
  // These four attributes may stand at either level; binding the target once lets the branches
  // below serve both. A repeated attribute overwrites the earlier one.
  auto& ufrag = m ? m->ice_ufrag : d.ice_ufrag;
  auto& pwd = m ? m->ice_pwd : d.ice_pwd;
  auto& fingerprint = m ? m->fingerprint : d.fingerprint;
  auto& setup = m ? m->setup : d.setup;
  if (name == "ice-ufrag") {
    ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    pwd = std::string(value);
  } else if (name == "fingerprint") {
    fingerprint = parse_fingerprint(value);
    if (!fingerprint) return fmt::format("malformed fingerprint '{}'", value);
  } else if (name == "setup") {
    setup = parse_setup(value);
    if (!setup) return fmt::format("unknown setup role '{}'", value);
  } else if (name == "group" && !m) {
    const auto w = words(value);
    // The first word is the group's semantics, the mids follow. Once a BUNDLE group has given
    // mids, later ones are ignored.
    if (!w.empty() && w[0] == "BUNDLE" && d.bundle.empty())
      for (std::size_t i = 1; i < w.size(); ++i) d.bundle.emplace_back(w[i]);
  } else if (m && name == "mid") {
    m->mid = std::string(value);
  } else if (m && name == "sctp-port") {
    m->sctp_port = number<std::uint16_t>(value);
    if (!m->sctp_port) return fmt::format("malformed sctp-port '{}'", value);
  } else if (m && name == "sctpmap") {
    // The older form: "a=sctpmap:5000 webrtc-datachannel 1024".
    const auto w = words(value);
    // Unlike sctp-port, an unreadable number is no error here: the port is left unset and
    // remote_data() falls back to 5000.
    if (!w.empty()) m->sctp_port = number<std::uint16_t>(w[0]);
  } else if (m && name == "max-message-size") {
    m->max_message_size = number<std::uint64_t>(value);
    if (!m->max_message_size) return fmt::format("malformed max-message-size '{}'", value);
  } else if (m && name == "candidate") {
    // Stored with its name, "candidate:" included, so that it can be written again after a plain
    // "a=".
    m->candidates.emplace_back(attr);
  } else if (m && (name == "rtpmap" || name == "fmtp")) {
    m->codecs.emplace_back(attr);
  }
  // Unknown attributes, and section attributes met before the first m= line, are passed over
  // without an error.
  return std::nullopt;
}

}  // namespace

std::string_view to_string(Setup setup) {
  switch (setup) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
  }
  return "actpass";
}

std::optional<std::size_t> digest_length(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return std::nullopt;
}

std::expected<Description, std::string> parse(std::string_view text) {
  Description d;
  MediaSection* m = nullptr;
  std::size_t line_no = 0;
  bool saw_version = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without a line end is taken whole and leaves the text empty, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines are skipped, so that the number in an error matches the text as
    // received.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return std::unexpected(fmt::format("line {}: expected <type>=<value>, found '{}'", line_no, line));
    const char type = line[0];
    const auto value = line.substr(2);
    if (!saw_version) {
      if (type != 'v' || value != "0")
        return std::unexpected(fmt::format("line {}: a description begins with v=0", line_no));
      saw_version = true;
      continue;
    }
    if (type == 'm') {
      const auto w = words(value);
      if (w.size() < 3)
        return std::unexpected(fmt::format("line {}: malformed media line '{}'", line_no, line));
      MediaSection section;
      section.media = std::string(w[0]);
      // The port may carry a count, as in "9/2": only the part before the slash is read. Without a
      // slash, find gives npos and the word is taken whole.
      const auto port = number<std::uint16_t>(w[1].substr(0, w[1].find('/')));
      if (!port) return std::unexpected(fmt::format("line {}: malformed port '{}'", line_no, w[1]));
      section.port = *port;
      section.proto = std::string(w[2]);
      const auto formats_at = value.find(w[2]) + w[2].size();
      section.formats = std::string(base::trim(value.substr(formats_at), sdp_blanks));
      d.sections.push_back(std::move(section));
      // Taken anew after each push_back, which may move the sections and leave the earlier pointer
      // dangling.
      m = &d.sections.back();
    } else if (type == 'a') {
      if (auto error = apply_attribute(value, d, m))
        return std::unexpected(fmt::format("line {}: {}", line_no, *error));
    }
  }
  // Reached when the text has nothing but blank lines; any other first line has already been
  // judged in the loop.
  if (!saw_version) return std::unexpected(std::string("empty description"));
  return d;
}

std::expected<RemoteData, std::string> remote_data(const Description& d) {
  for (std::size_t i = 0; i < d.sections.size(); ++i) {
    const auto& m = d.sections[i];
    // A substring match, so both "DTLS/SCTP" and "UDP/DTLS/SCTP" qualify. The first section that
    // matches decides: if it cannot be used, the error is returned and later ones are not tried.
    if (m.media != "application" || m.proto.find("DTLS/SCTP") == std::string::npos) continue;
    if (m.port == 0) return std::unexpected(std::string("the data-channel section is disabled (port 0)"));
    RemoteData r;
    r.section = i;
    // A section without a mid is known by its index, so the second one becomes "1"; the answer
    // then states that mid.
    r.mid = m.mid.value_or(std::to_string(i));
    // The two credentials fall back to the session level separately, and an empty value counts as
    // missing below.
    const auto ufrag = m.ice_ufrag ? m.ice_ufrag : d.ice_ufrag;
    const auto pwd = m.ice_pwd ? m.ice_pwd : d.ice_pwd;
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty())
      return std::unexpected(std::string("no ICE credentials (ice-ufrag, ice-pwd)"));
    r.ice_ufrag = *ufrag;
    r.ice_pwd = *pwd;
    const auto fp = m.fingerprint ? m.fingerprint : d.fingerprint;
    if (!fp) return std::unexpected(std::string("no DTLS fingerprint"));
    const auto length = digest_length(fp->algorithm);
    if (!length) return std::unexpected(fmt::format("unsupported fingerprint hash '{}'", fp->algorithm));
    // For example, a sha-256 fingerprint must have 32 bytes; one of 20 is refused here rather than
    // failing later against the peer's certificate.
    if (*length != fp->digest.size())
      return std::unexpected(fmt::format("{} fingerprint of {} bytes", fp->algorithm, fp->digest.size()));
    r.fingerprint = *fp;
    r.setup = (m.setup ? m.setup : d.setup).value_or(Setup::actpass);
    r.sctp_port = m.sctp_port.value_or(5000);
    if (m.max_message_size) r.max_message_size = *m.max_message_size;
    for (const auto& c : m.candidates) {
      // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ …":
      // multicast-DNS names are not resolved; the peer's checks reveal its address instead.
      const auto w = words(c);
      // Eight words reach as far as the candidate's type, and word 4 is the address. A shorter
      // line is skipped, not treated as an error, so the other candidates still count.
      if (w.size() < 8) continue;
      if (w[4].ends_with(".local")) continue;
      r.candidates.push_back(c);
    }
    return r;
  }
  return std::unexpected(std::string("no data-channel (application DTLS/SCTP) section"));
}

namespace {

// The protocol is repeated as the peer wrote it and also selects the form: exactly "DTLS/SCTP"
// puts the SCTP port on the m= line and in sctpmap, anything else uses sctp-port.
void write_data_section(std::string& out, std::string_view proto, std::string_view mid, const Local& l) {
  const bool legacy = proto == "DTLS/SCTP";
  if (legacy)
    out += fmt::format("m=application 9 {} {}\r\n", proto, l.sctp_port);
  else
    out += fmt::format("m=application 9 {} webrtc-datachannel\r\n", proto);
  out += "c=IN IP4 0.0.0.0\r\n";
  out += fmt::format("a=mid:{}\r\n", mid);
  out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", l.ice_ufrag, l.ice_pwd);
  out += fmt::format("a=fingerprint:{}\r\n", l.fingerprint);
  out += fmt::format("a=setup:{}\r\n", to_string(l.setup));
  if (legacy)
    out += fmt::format("a=sctpmap:{} webrtc-datachannel 1024\r\n", l.sctp_port);
  else
    out += fmt::format("a=sctp-port:{}\r\n", l.sctp_port);
  out += fmt::format("a=max-message-size:{}\r\n", l.max_message_size);
  for (const auto& c : l.candidates) out += fmt::format("a={}\r\n", c);
  // Tells the peer that no candidate will follow, so the local list must be complete before this
  // is written.
  out += "a=end-of-candidates\r\n";
}

void write_head(std::string& out, const Local& l) {
  out += fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", l.session_id);
}

}  // namespace

std::string write_answer(const Description& offer, const RemoteData& data, const Local& local) {
  std::string out;
  write_head(out, local);
  // The group is written only if the offer bundled this mid. Refused sections are left out of it,
  // so it names a single mid.
  const bool bundled = std::ranges::find(offer.bundle, data.mid) != offer.bundle.end();
  if (bundled) out += fmt::format("a=group:BUNDLE {}\r\n", data.mid);
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const auto& m = offer.sections[i];
    if (i == data.section) {
      // Passing on the offer's own protocol gives an offer in the older form an answer in the same
      // form.
      write_data_section(out, m.proto, data.mid, local);
      continue;
    }
    // The separator depends on the formats so that a section without them does not end its m= line
    // in a stray space.
    out += fmt::format("m={} 0 {}{}{}\r\nc=IN IP4 0.0.0.0\r\n", m.media, m.proto, m.formats.empty() ? "" : " ",
                       m.formats);
    if (m.mid) out += fmt::format("a=mid:{}\r\n", *m.mid);
    // A refused section still names its formats: some stacks match them before they notice
    // the port 0.
    out += "a=inactive\r\n";
    for (const auto& codec : m.codecs) out += fmt::format("a={}\r\n", codec);
  }
  return out;
}

std::string write_offer(const Local& local) {
  std::string out;
  write_head(out, local);
  // The group must name the same mid as the section written next, here the fixed "0".
  out += "a=group:BUNDLE 0\r\n";
  write_data_section(out, "UDP/DTLS/SCTP", "0", local);
  return out;
}

}  // namespace corvat::webrtc::sdp
