// Admitting a relayed offer: with a hub key every offer must carry a token the hub signed
// for this proxy and this session, unexpired; without one (open mode) a token is refused
// rather than trusted, since nothing here could check it. Either way one session id opens
// one live session.
#include <algorithm>

#include "cloud_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::proxy::cloud {
namespace {

using Verdict = std::expected<bool, std::string>;  // read_only, or the refusal

// Only these two roles may transmit; every other spelling listens.
bool full_access(std::string_view role) { return role == "owner" || role == "operator"; }

Verdict check_token(const from_hub::Offer& offer, const AdmissionContext& context, const identity::PublicKey& hub_key) {
  if (!offer.session_token) return std::unexpected(std::string("missing session token"));
  const SignedSessionToken& token = *offer.session_token;
  if (token.claims.proxy_id != context.proxy_id) return std::unexpected(std::string("token not issued for this proxy"));
  if (token.claims.session_id != offer.session_id) return std::unexpected(std::string("token session id mismatch"));
  const auto since_epoch = context.wall_clock().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return std::unexpected(std::string("system clock is before the UNIX epoch; cannot verify token expiry"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  if (token.claims.exp < now) return std::unexpected(std::string("token expired"));
  auto bytes = base::hex_decode(token.signature);
  if (!bytes) return std::unexpected(std::string("bad signature hex"));
  if (bytes->size() != identity::signature_size) return std::unexpected(std::string("bad signature length"));
  identity::Signature signature{};
  std::ranges::copy(*bytes, signature.begin());
  const std::string signed_form = token.claims.serialize();
  const auto* message = reinterpret_cast<const std::uint8_t*>(signed_form.data());
  // Strict: a non-canonical S and small-order R or hub key are refused.
  if (!identity::verify(hub_key, {message, signed_form.size()}, signature))
    return std::unexpected(std::string("signature verification failed"));
  return !full_access(token.claims.role);
}

// Writes a refusal's line: a hub can send refused offers as fast as it likes, so after the
// first line at most one a second says how many came meanwhile.
template <class Make>
void log_refusal(const AdmissionContext& context, Make&& make) {
  if (!context.refusals) {
    CORVAT_WARN(cloud_log_target, "{}", make());
    return;
  }
  context.refusals->write(*context.clock, context.executor, base::log::Level::warn, cloud_log_target, make);
}

std::optional<bool> refuse(const from_hub::Offer& offer, std::string message, Outgoing& outgoing) {
  (void)outgoing.try_send(to_hub::SessionError{.session_id = offer.session_id, .message = std::move(message)});
  return std::nullopt;
}

}  // namespace

LiveSessions::Claim::~Claim() {
  std::lock_guard lock(table_->mutex_);
  if (auto found = std::ranges::find(table_->ids_, id_); found != table_->ids_.end()) table_->ids_.erase(found);
}

std::shared_ptr<LiveSessions::Claim> LiveSessions::claim(const std::shared_ptr<LiveSessions>& table,
                                                         const std::string& session_id) {
  std::lock_guard lock(table->mutex_);
  if (std::ranges::find(table->ids_, session_id) != table->ids_.end()) return nullptr;
  table->ids_.push_back(session_id);
  return std::make_shared<Claim>(table, session_id);
}

std::optional<bool> admit_offer(const from_hub::Offer& offer, const AdmissionContext& context, Outgoing& outgoing) {
  if (!context.hub_key) {
    if (!offer.session_token) return false;
    log_refusal(context, [&] {
      return fmt::format(
          "rejecting session {}: hub sent a session token but no --hub-public-key is configured to verify it; "
          "refusing to grant unverified access (set --hub-public-key to enforce roles)",
          base::loggable(offer.session_id));
    });
    return refuse(offer, "proxy not configured to verify hub authorization", outgoing);
  }
  auto verdict = check_token(offer, context, *context.hub_key);
  if (!verdict) {
    log_refusal(context, [&] {
      return fmt::format("rejecting session {}: {}", base::loggable(offer.session_id), verdict.error());
    });
    return refuse(offer, std::move(verdict.error()), outgoing);
  }
  CORVAT_INFO(cloud_log_target, "session {}: role '{}' (read_only={})", base::loggable(offer.session_id),
              base::loggable(offer.session_token->claims.role), *verdict);
  return *verdict;
}

std::shared_ptr<LiveSessions::Claim> claim_session_id(const from_hub::Offer& offer, const AdmissionContext& context,
                                                      const std::shared_ptr<LiveSessions>& live, Outgoing& outgoing) {
  auto claim = LiveSessions::claim(live, offer.session_id);
  if (claim) return claim;
  log_refusal(context, [&] {
    return fmt::format("rejecting session {}: {}", base::loggable(offer.session_id), live_session_refusal);
  });
  refuse(offer, std::string(live_session_refusal), outgoing);
  return nullptr;
}

}  // namespace corvat::proxy::cloud
