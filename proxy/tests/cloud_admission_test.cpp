// Admitting relayed offers by hub-signed session tokens, with strict Ed25519.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <string>

#include "cloud/cloud_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::proxy::cloud::cloud_admission_test {
namespace {

using std::chrono::system_clock;

// Signs session claims with a freshly made Ed25519 key, passes them to admit_offer inside an
// offer, and checks both results: the returned read-only flag, empty on refusal, and the messages
// queued for the hub. Rig joins the steps, building claims, signing their serialized text and
// admitting the offer under a fixed clock. This constant is both that clock and the default
// expiry, so default claims sit on the last second that is still accepted. The tests cover the
// order of the checks, roles, running without a key, clock and queue limits, and altered
// signatures.
constexpr std::uint64_t now_s = 1'800'000'000;

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each instance makes its own random key pair, so a second Hub produces well-formed signatures
// that the first one's key does not verify.
struct Hub {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  Hub() {
    // Has to run before the key pair is made. It returns 1 when the library is already
    // initialized, so a later Hub passes the check as well.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret.data());
  }
  identity::PublicKey key() const {
    identity::PublicKey k{};
    std::ranges::copy(public_key, k.begin());
    return k;
  }
  std::array<std::uint8_t, 64> sign(std::string_view text) const {
    std::array<std::uint8_t, 64> signature{};
    // Writes only the 64-byte signature: R in the first 32 bytes, S in the last 32. StrictEd25519
    // relies on that split. The length output is not requested, since it is fixed.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret.data());
    return signature;
  }
};

// One admission with a fresh queue; what it decided and what it queued.
struct Admitted {
  // Empty means refused, false means admitted with full access, true means admitted as read-only.
  std::optional<bool> read_only;
  std::vector<ProxyToServer> queued;
};

struct Rig {
  Hub hub;
  std::string proxy_id = identity::SigningKey::from_seed(identity::Seed{7}).public_key_hex();
  // A member so that a test can replace the clock before calling admit.
  std::function<system_clock::time_point()> wall = [] { return system_clock::time_point(std::chrono::seconds(now_s)); };

  Admitted admit(const from_hub::Offer& offer, std::optional<identity::PublicKey> key) {
    // A new channel for each call, so queued holds only what this one offer caused.
    auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
    Admitted out;
    out.read_only = admit_offer(offer, AdmissionContext{.proxy_id = proxy_id, .hub_key = key, .wall_clock = wall}, tx);
    while (auto queued = rx.try_recv()) out.queued.push_back(std::move(*queued));
    return out;
  }

  // A signature passed in is used exactly as given, which lets tests supply malformed text;
  // otherwise the claims are signed with the rig's hub key. The offer's own session id is "S"
  // whatever the claims say, which is how a mismatch is made.
  from_hub::Offer offer(SessionClaims claims, std::optional<std::string> signature = std::nullopt) {
    // Must happen before the next statement moves claims away.
    if (!signature) signature = base::hex_encode(hub.sign(claims.serialize()));
    return from_hub::Offer{.session_id = "S", .sdp = "v=0", .ice_servers = {},
                           .session_token = SignedSessionToken{std::move(claims), std::move(*signature)}};
  }
  SessionClaims claims(std::string role = "owner", std::uint64_t exp = now_s) const {
    return SessionClaims{.proxy_id = proxy_id, .session_id = "S", .role = std::move(role), .exp = exp};
  }
};

ProxyToServer refusal(std::string message) { return to_hub::SessionError{.session_id = "S", .message = std::move(message)}; }

TEST(OfferAdmission, TokensCheckedInOrder) {
  Rig rig;
  base::log::Capture capture("corvat_proxy::cloud=debug");
  auto upper_id = rig.claims();
  upper_id.proxy_id = upper(upper_id.proxy_id);
  auto other_session = rig.claims();
  other_session.session_id = "T";
  // Wrong in two ways at once, so the refusal shows which check comes first: the proxy id is
  // compared before the expiry.
  auto expired_elsewhere = rig.claims("owner", now_s - 5);
  expired_elsewhere.proxy_id = std::string(64, '0');
  const std::string good = base::hex_encode(rig.hub.sign(rig.claims().serialize()));
  // The same claims signed in another key order, or with white space.
  const std::string reordered = base::hex_encode(
      rig.hub.sign(fmt::format(R"({{"session_id":"S","proxy_id":"{}","role":"owner","exp":{}}})", rig.proxy_id, now_s)));
  // Like the one above, this is a genuine signature by the hub key over equivalent JSON. Both are
  // refused because verification runs over the exact bytes of the claims' serialize(), so its key
  // order and spacing must match what the hub signs.
  const std::string spaced = base::hex_encode(
      rig.hub.sign(fmt::format(R"({{"proxy_id": "{}", "session_id": "S", "role": "owner", "exp": {}}})", rig.proxy_id, now_s)));

  struct Case {
    const char* name;
    from_hub::Offer offer;
    std::optional<std::string> refused;  // none: admitted
  };
  auto no_token = rig.offer(rig.claims());
  no_token.session_token.reset();
  // Signature text is checked in stages. 127 digits cannot pair up into bytes, so that is bad hex;
  // 126 and 130 digits decode to 63 and 65 bytes, so those are a bad length; only 64 bytes reach
  // verification. Expiry comes earlier still, as the badly signed expired token shows. Proxy ids
  // are compared with case, while signature hex may be in either case.
  const Case cases[] = {
      {"no token", no_token, "missing session token"},
      {"upper-case proxy id", rig.offer(upper_id), "token not issued for this proxy"},
      {"another session", rig.offer(other_session), "token session id mismatch"},
      {"expired, for another proxy", rig.offer(expired_elsewhere), "token not issued for this proxy"},
      {"expired a second ago", rig.offer(rig.claims("owner", now_s - 1)), "token expired"},
      {"expired, badly signed", rig.offer(rig.claims("owner", now_s - 1), std::string(128, '0')), "token expired"},
      {"expires this second", rig.offer(rig.claims("owner", now_s)), std::nullopt},
      {"127 digits", rig.offer(rig.claims(), good.substr(0, 127)), "bad signature hex"},
      {"not hex", rig.offer(rig.claims(), "zz" + good.substr(2)), "bad signature hex"},
      {"126 digits", rig.offer(rig.claims(), good.substr(0, 126)), "bad signature length"},
      {"130 digits", rig.offer(rig.claims(), good + "00"), "bad signature length"},
      {"upper-case signature", rig.offer(rig.claims(), upper(good)), std::nullopt},
      {"keys in another order", rig.offer(rig.claims(), reordered), "signature verification failed"},
      {"white space", rig.offer(rig.claims(), spaced), "signature verification failed"},
      {"another key's signature", rig.offer(rig.claims(), base::hex_encode(Hub().sign(rig.claims().serialize()))),
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    auto admitted = rig.admit(c.offer, rig.hub.key());
    if (c.refused) {
      EXPECT_FALSE(admitted.read_only) << c.name;
      // Compares the whole queue, so a refusal must send exactly one message.
      EXPECT_EQ(admitted.queued, std::vector{refusal(*c.refused)}) << c.name;
      EXPECT_TRUE(capture.contains("rejecting session S: " + *c.refused)) << c.name;
    } else {
      EXPECT_EQ(admitted.read_only, std::optional(false)) << c.name;
      EXPECT_TRUE(admitted.queued.empty()) << c.name;
    }
  }
}

TEST(OfferAdmission, RolesDecideReadOnly) {
  Rig rig;
  base::log::Capture capture("corvat_proxy::cloud=info");
  // Role names match exactly. A change of case, a trailing space or an unknown role does not
  // refuse the offer but lowers it to read-only.
  for (auto [role, read_only] : {std::pair{"owner", false}, {"operator", false}, {"Owner", true}, {"OPERATOR", true},
                                 {"listener", true}, {"", true}, {"owner ", true}}) {
    EXPECT_EQ(rig.admit(rig.offer(rig.claims(role)), rig.hub.key()).read_only, std::optional(read_only)) << role;
  }
  EXPECT_TRUE(capture.contains("session S: role 'listener' (read_only=true)"));
  EXPECT_TRUE(capture.contains("session S: role 'operator' (read_only=false)"));
}

TEST(OfferAdmission, OpenModeAdmitsOnlyOffersWithoutToken) {
  Rig rig;
  base::log::Capture capture("corvat_proxy::cloud=debug");
  auto plain = rig.offer(rig.claims());
  plain.session_token.reset();
  // No hub key means open mode: an offer without a token gets full access, and nothing is queued
  // or logged.
  auto admitted = rig.admit(plain, std::nullopt);
  EXPECT_EQ(admitted.read_only, std::optional(false));
  EXPECT_TRUE(admitted.queued.empty());
  EXPECT_TRUE(capture.records().empty());

  // With no key to check it, a token leads to refusal; it is not ignored, even when the role it
  // claims would only grant read-only access.
  auto refused = rig.admit(rig.offer(rig.claims("listener")), std::nullopt);
  EXPECT_FALSE(refused.read_only);
  EXPECT_EQ(refused.queued, std::vector{refusal("proxy not configured to verify hub authorization")});
  EXPECT_TRUE(capture.contains(
      "rejecting session S: hub sent a session token but no --hub-public-key is configured to verify it; refusing to "
      "grant unverified access (set --hub-public-key to enforce roles)"));
}

TEST(OfferAdmission, ClockBeforeTheEpochAndAFullQueue) {
  Rig rig;
  // One second before the epoch, where the time since the epoch is negative and cannot be compared
  // with the unsigned expiry.
  rig.wall = [] { return system_clock::time_point(-std::chrono::seconds(1)); };
  EXPECT_EQ(rig.admit(rig.offer(rig.claims()), rig.hub.key()).queued,
            std::vector{refusal("system clock is before the UNIX epoch; cannot verify token expiry")});

  // A full queue loses the refusal, and nothing waits for room.
  auto [tx, rx] = base::channel<ProxyToServer>(1);
  // Fills the only slot, so the refusal below finds no room.
  ASSERT_TRUE(tx.try_send(to_hub::Pong{}));
  auto no_token = rig.offer(rig.claims());
  no_token.session_token.reset();
  const std::optional<identity::PublicKey> key = rig.hub.key();
  // Called directly because Rig::admit would make a queue of its own.
  EXPECT_FALSE(admit_offer(no_token, AdmissionContext{.proxy_id = rig.proxy_id, .hub_key = key, .wall_clock = rig.wall}, tx));
  // The first receive takes the Pong; the second finds nothing, which shows the refusal was
  // dropped.
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
}

// Signatures a lax verifier accepts and a strict one must not.
TEST(OfferAdmission, StrictEd25519) {
  Rig rig;
  auto claims = rig.claims();
  auto signature = rig.hub.sign(claims.serialize());
  // Baseline: the unaltered signature is admitted, so the refusals below come from the changes
  // made to it.
  ASSERT_EQ(rig.admit(rig.offer(claims, base::hex_encode(signature)), rig.hub.key()).read_only, std::optional(false));

  // S + L (the group order) verifies the same equation, but is not the canonical S.
  constexpr std::array<std::uint8_t, 32> order{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto malleated = signature;
  unsigned carry = 0;
  // Adds the order to S, which starts at byte 32, least significant byte first. Each step stores
  // the low eight bits and carries the rest: 0xf0 + 0xed is 0x1dd, so 0xdd is stored and 1
  // carried.
  for (std::size_t i = 0; i < 32; ++i) {
    carry += malleated[32 + i] + order[i];
    malleated[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  // S is below L and 2L is below 2^254, so the sum fits in 32 bytes. A carry left over would mean
  // the value was cut short and no longer equal to S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(rig.admit(rig.offer(claims, base::hex_encode(malleated)), rig.hub.key()).queued,
            std::vector{refusal("signature verification failed")});

  // The neutral point as hub key and as R, with S = 0: [0]B = R + [k]A holds for every
  // message, so a verifier that takes small-order points would accept it for any claims.
  identity::PublicKey neutral{1};
  // First byte 1 and the rest zero: R is the encoding of the neutral point, and S is 0.
  std::string forged = base::hex_encode(std::array<std::uint8_t, 64>{1});
  EXPECT_EQ(rig.admit(rig.offer(claims, forged), neutral).queued, std::vector{refusal("signature verification failed")});
  // A small-order R under the real hub key.
  std::array<std::uint8_t, 64> small_r{};
  small_r[0] = 1;
  // Keeps the genuine S, so of the signature's two halves only R is replaced.
  std::copy(signature.begin() + 32, signature.end(), small_r.begin() + 32);
  EXPECT_EQ(rig.admit(rig.offer(claims, base::hex_encode(small_r)), rig.hub.key()).queued,
            std::vector{refusal("signature verification failed")});
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_admission_test
