/*
 * Checks how a remote session description is read and answered, purely as text with no network. A
 * description goes through parse, which judges its syntax, then remote_data, which finds the
 * data-channel section and judges whether it can be used, and then write_answer, which joins both
 * results with a Local holding our side's values. Either of the first two steps can refuse with an
 * error text, and the tests pin down which one does. They share nothing but the constant browser
 * offer, so their order does not matter.
 */
#include "sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvat::webrtc::sdp::sdp_test {
namespace {

// A browser's offer with audio, video and a data channel (trickle, an mDNS host candidate and a
// server-reflexive one).
constexpr const char* browser_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 0f2e8a36-5b37-4a34-9a1e-0b6f0a4ac1c4.local 54321 typ host generation 0\r\n"
    "a=candidate:2 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 0.0.0.0 rport 0 generation 0\r\n"
    "a=ice-ufrag:wxyz\r\n"
    "a=ice-pwd:zyxwvutsrqponmlkjihgfe\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsTheDataSectionOfABrowserOffer) {
  auto offer = parse(browser_offer);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(offer->sections.size(), 3u);
  auto data = remote_data(*offer);
  ASSERT_TRUE(data.has_value()) << data.error();
  // Sections count from zero in the order of their m= lines: audio 0, video 1, application 2.
  EXPECT_EQ(data->section, 2u);
  EXPECT_EQ(data->mid, "2");
  EXPECT_EQ(data->ice_ufrag, "wxyz") << "the section's own credentials, not the audio section's";
  EXPECT_EQ(data->fingerprint.algorithm, "sha-256");
  // Fatal on purpose, because the next two checks index bytes 0 and 31 of the digest.
  ASSERT_EQ(data->fingerprint.digest.size(), 32u);
  EXPECT_EQ(data->fingerprint.digest[0], 0x01);
  EXPECT_EQ(data->fingerprint.digest[31], 0x20);
  EXPECT_EQ(data->setup, Setup::actpass);
  EXPECT_EQ(data->sctp_port, 5000);
  EXPECT_EQ(data->max_message_size, 262144u);
  ASSERT_EQ(data->candidates.size(), 1u) << "the .local candidate is left out";
  EXPECT_NE(data->candidates[0].find("203.0.113.7"), std::string::npos);
}

TEST(Sdp, AnswerRefusesMediaAndKeepsTheDataSectionInPlace) {
  const auto offer = *parse(browser_offer);
  const auto data = *remote_data(offer);
  // The fingerprint is two bytes long on purpose: write_answer copies it as it stands, and the
  // read-back at the end of the test relies on its being too short. The candidate carries no "a=",
  // which the writer adds.
  Local local{.ice_ufrag = "LOCL", .ice_pwd = "localpasswordlocalpass", .fingerprint = "sha-256 AA:BB",
              .setup = Setup::active, .sctp_port = 5000, .max_message_size = 262144,
              .candidates = {"candidate:1 1 UDP 2015363327 10.77.0.2 40623 typ host"}, .session_id = 42};
  const std::string answer = write_answer(offer, data, local);
  // The 42 is the session_id given in Local, not the long id in the offer's own o= line.
  EXPECT_TRUE(answer.starts_with("v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\n"));
  EXPECT_NE(answer.find("a=group:BUNDLE 2\r\n"), std::string::npos) << "only accepted mids are bundled";
  // Port 0 is how SDP refuses a section. The refused line still has to be there with its formats,
  // since an answer's sections are matched to the offer's by position.
  const auto audio = answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\n");
  const auto video = answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n");
  const auto app = answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  ASSERT_NE(audio, std::string::npos);
  ASSERT_NE(video, std::string::npos);
  ASSERT_NE(app, std::string::npos);
  EXPECT_LT(audio, video);
  EXPECT_LT(video, app) << "sections keep the offer's order";
  // Searching from the application line onwards keeps a match in the audio or video section from
  // passing for one in the data section.
  const std::string tail = answer.substr(app);
  for (const char* line : {"a=mid:2\r\n", "a=ice-ufrag:LOCL\r\n", "a=fingerprint:sha-256 AA:BB\r\n", "a=setup:active\r\n",
                           "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n",
                           "a=candidate:1 1 UDP 2015363327 10.77.0.2 40623 typ host\r\n", "a=end-of-candidates\r\n"})
    EXPECT_NE(tail.find(line), std::string::npos) << line;
  // The offer does carry this option, so the check shows that it is not echoed back.
  EXPECT_EQ(tail.find("ice-options:trickle"), std::string::npos) << "we do not trickle";

  // Our own parser reads the answer back.
  auto back = parse(answer);
  // AA:BB is well-formed hex, so parse accepts it; the length is checked against the hash in
  // remote_data, which is where the refusal has to come from.
  ASSERT_TRUE(back.has_value()) << back.error();
  auto back_data = remote_data(*back);
  ASSERT_FALSE(back_data.has_value()) << "AA:BB is not a whole sha-256 digest";
}

TEST(Sdp, TextsThatAreNotDescriptionsAndDescriptionsThatCannotBeUsed) {
  // One input and the step that must refuse it: with parses false the error comes from parse, with
  // parses true from remote_data. error_part needs to be just a piece of the message.
  struct Case {
    const char* name;
    std::string text;
    bool parses;
    std::string error_part;
  };
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  // Not hex and without colons, so parse itself rejects it, unlike the short but well-formed
  // digest in the last row.
  const std::string fp = "a=fingerprint:sha-256 " + std::string(31 * 3, 'x') + "\r\n";
  std::string good_fp = "a=fingerprint:sha-256 ";
  // Joins 32 pairs with 31 colons, the length of a sha-256 digest; the first pair gets no colon
  // before it.
  for (int i = 0; i < 32; ++i) good_fp += (i ? ":" : "") + std::string("AB");
  good_fp += "\r\n";
  // The rows that parse leave out or spoil one thing and keep the rest valid. "audio only", for
  // instance, has credentials and a whole fingerprint, so the missing data section is the one
  // reason left to refuse it.
  const Case cases[] = {
      {"empty", "", false, "empty description"},
      {"not sdp", "hello world", false, "line 1"},
      {"json", "{\"type\":\"offer\"}", false, "expected <type>=<value>"},
      {"no version first", "o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n", false, "begins with v=0"},
      {"bad media line", head + "m=application\r\n", false, "malformed media line"},
      {"bad port", head + "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n", false, "malformed port"},
      {"bad fingerprint", head + app + fp, false, "malformed fingerprint"},
      {"bad setup", head + app + "a=setup:sideways\r\n", false, "unknown setup role"},
      {"audio only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + creds + good_fp, true, "no data-channel"},
      {"data disabled", head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds + good_fp, true, "port 0"},
      {"no credentials", head + app + good_fp, true, "no ICE credentials"},
      {"no fingerprint", head + app + creds, true, "no DTLS fingerprint"},
      {"unknown hash", head + app + creds + "a=fingerprint:md5 AB:CD\r\n", true, "unsupported fingerprint hash 'md5'"},
      {"short digest", head + app + creds + "a=fingerprint:sha-256 AB:CD\r\n", true, "sha-256 fingerprint of 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    // A mismatch here ends the whole test, so later rows are not tried; a wrong message below lets
    // the loop go on.
    ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error());
    // A row marked as parsing must be one that remote_data refuses, because its error is read
    // without asking first.
    const std::string error = parsed ? remote_data(*parsed).error() : parsed.error();
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(Sdp, SessionLevelValuesAndTheOlderSctpmapForm) {
  // Lines end in a bare LF here, and the credentials, fingerprint and setup stand before the m=
  // line, so the data section has to inherit them. The upper-case SHA-1 must come out in lower
  // case.
  std::string text = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:sess\na=ice-pwd:sesspwd\n"
                     "a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"
                     "a=setup:active\nm=application 9 DTLS/SCTP 5000\na=sctpmap:5001 webrtc-datachannel 1024\n";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto data = remote_data(*parsed);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->ice_ufrag, "sess");
  EXPECT_EQ(data->fingerprint.algorithm, "sha-1");
  EXPECT_EQ(data->setup, Setup::active);
  // The m= line says 5000 and the sctpmap 5001, and the sctpmap's number is the one expected.
  EXPECT_EQ(data->sctp_port, 5001);
  EXPECT_EQ(data->mid, "0") << "no a=mid: the section's index";
  // The 1024 that ends the sctpmap line must not be taken for a message size.
  EXPECT_EQ(data->max_message_size, 65536u) << "the default when none is stated";
  Local local;
  local.ice_ufrag = "u";
  local.ice_pwd = "p";
  local.fingerprint = "sha-256 AA";
  // The offer says active, so our side takes the passive role.
  local.setup = Setup::passive;
  const auto answer = write_answer(*parsed, *data, local);
  EXPECT_NE(answer.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << answer;
  // The older form is answered in kind, with 5000 as the port rather than the offered 5001, and
  // with CRLF endings although the offer had none.
  EXPECT_NE(answer.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=setup:passive\r\n"), std::string::npos);
}

}  // namespace
}  // namespace corvat::webrtc::sdp::sdp_test
