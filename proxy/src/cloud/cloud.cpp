// The cloud settings turned into one running uplink task, or none. Start-up and every saved
// configuration change come through `apply`; only the settings that change where and as
// whom the proxy connects replace the task.
#include "cloud.hpp"

#include "cloud_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/text.hpp"
#include "corvat/broker-protocol/hub_url.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::proxy::cloud {
namespace {

namespace asio = boost::asio;

// Components, as an operator thinks of a path: "/a/b/" and "/a/b" are one file.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  return parts;
}

bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return path_components(*a) == path_components(*b);
}

// Where the uplink connects and as whom.
bool same_connection(const config::CloudConfig& a, const config::CloudConfig& b) {
  return a.broker_url == b.broker_url && a.hub_public_key == b.hub_public_key &&
         a.insecure_open_mode.value_or(false) == b.insecure_open_mode.value_or(false) &&
         same_path(a.identity_file, b.identity_file) && a.identity_key == b.identity_key;
}

// What the hub is told of the proxy: its name goes in the hello alone, so only a new
// connection tells the hub a new one.
bool same_hello(const config::CloudConfig& a, const config::CloudConfig& b) { return a.proxy_name == b.proxy_name; }

bool blank(const std::optional<std::string>& text) {
  return !text || base::trim(*text).empty();
}

// The public key of a seed file, read without creating or changing anything (and without
// waiting on whatever else the operator's path may name).
std::optional<std::string> seed_file_public_key(const std::filesystem::path& path) {
  auto key = identity::load(path);
  if (!key) return std::nullopt;
  return key->public_key_hex();
}

std::expected<identity::SigningKey, std::string> resolve_identity(const config::CloudConfig& config,
                                                                  const Environment& env) {
  auto load = [](const std::filesystem::path& path) -> std::expected<identity::SigningKey, std::string> {
    auto key = identity::load_or_generate(path);
    if (!key) return std::unexpected(fmt::format("load identity {}: {}", path.string(), key.error().message));
    return std::move(*key);
  };
  const auto source = identity::in_force(config);
  switch (source.source) {
    case identity::InForce::Source::seed_file: return load(source.file);
    case identity::InForce::Source::embedded: {
      auto key = identity::from_hex(*config.identity_key);
      if (!key) return std::unexpected(std::move(key.error().message));
      return std::move(*key);
    }
    case identity::InForce::Source::default_file: break;
  }
  return load(env.default_identity_file ? env.default_identity_file() : config::default_identity_file());
}

// The seed file the uplink's identity comes from; none for an embedded seed.
std::optional<std::filesystem::path> seed_file_of(const config::CloudConfig& config, const Environment& env) {
  const auto source = identity::in_force(config);
  switch (source.source) {
    case identity::InForce::Source::seed_file: return source.file;
    case identity::InForce::Source::embedded: return std::nullopt;
    case identity::InForce::Source::default_file: break;
  }
  return env.default_identity_file ? env.default_identity_file() : config::default_identity_file();
}

Uplink& process_uplink() {
  // Never destroyed: the task it holds runs on the runtime, which outlives static teardown.
  static Uplink* uplink = new Uplink(Environment::system());
  return *uplink;
}

}  // namespace

std::shared_ptr<const Environment> Environment::system() {
  auto env = std::make_shared<Environment>();
  env->answer = [](std::string session_id, std::string sdp, std::vector<webrtc::IceServer> servers,
                   std::optional<signaling::OnEnded> on_ended, bool read_only) {
    signaling::AnswerOptions options;
    options.relayed_session_id = std::move(session_id);
    return signaling::answer_offer(std::move(sdp), std::move(servers), std::move(on_ended), read_only,
                                   /*broker_relayed=*/true, std::move(options));
  };
  return env;
}

Uplink::~Uplink() {
  if (task_) task_->abort();
  if (noted_seed_) identity::drop_key_in_use(*noted_seed_);
}

bool Uplink::running() const {
  std::lock_guard lock(mutex_);
  return task_.has_value();
}

void Uplink::apply(const config::CloudConfig& config, std::optional<asio::any_io_executor> executor) {
  std::lock_guard lock(mutex_);
  if (task_ && applied_ && same_connection(*applied_, config)) {
    if (same_hello(*applied_, config)) {
      CORVAT_DEBUG(cloud_log_target, "cloud config changed but not connection-affecting; uplink kept running");
      applied_ = config;
      return;
    }
    CORVAT_INFO(cloud_log_target, "cloud uplink: the proxy name changed; connecting again to tell the hub");
  }
  // The old task stops at its next wait; its connection goes without a close handshake.
  if (task_) task_->abort();
  task_.reset();
  if (noted_seed_) identity::drop_key_in_use(*noted_seed_);
  noted_seed_.reset();
  proxy_id_.reset();
  applied_ = config;
  start(config, std::move(executor));
}

void Uplink::start(const config::CloudConfig& config, std::optional<asio::any_io_executor> executor) {
  if (blank(config.broker_url)) {
    CORVAT_INFO(cloud_log_target, "cloud uplink disabled (no broker_url configured)");
    return;
  }
  const std::string& url = *config.broker_url;
  std::optional<identity::PublicKey> hub_key;
  if (config.hub_public_key) {
    auto key = identity::parse_hub_key(*config.hub_public_key);
    if (!key) {
      CORVAT_ERROR(cloud_log_target, "invalid hub-public-key ({}); cloud uplink disabled", key.error());
      return;
    }
    hub_key = *key;
  } else if (config.insecure_open_mode.value_or(false) || broker_protocol::is_loopback_hub(url)) {
    CORVAT_WARN(cloud_log_target,
                "cloud uplink WITHOUT hub-token verification (open mode): every relayed client gets full transmit "
                "access — set hub_public_key to enforce roles");
  } else {
    CORVAT_ERROR(cloud_log_target,
                 "cloud uplink disabled: broker_url is non-loopback ({}) but hub-public-key is not set, so hub session "
                 "tokens can't be verified and every client would get full transmit access. Set hub_public_key to "
                 "enforce roles, or enable insecure_open_mode (dev/trusted-hub only).",
                 base::loggable(url));
    return;
  }
  auto identity = resolve_identity(config, *env_);
  if (!identity) {
    CORVAT_ERROR(cloud_log_target, "proxy identity: {}; cloud uplink disabled", base::loggable(identity.error()));
    return;
  }
  proxy_id_ = identity->public_key_hex();
  if (!executor) {
    // The key goes out of scope here and its secret half is wiped with it.
    CORVAT_DEBUG(cloud_log_target, "cloud::apply found no asynchronous runtime; the uplink is not spawned");
    return;
  }
  CORVAT_INFO(cloud_log_target, "cloud uplink enabled: hub={} proxy_id (public key)={}{}", base::loggable(url), *proxy_id_,
              hub_key ? " [verifying hub session tokens]" : "");
  UplinkSettings settings{.url = url,
                          .name = config.proxy_name,
                          .identity = std::make_shared<const identity::SigningKey>(std::move(*identity)),
                          .hub_key = hub_key};
  task_ = base::spawn(*executor, uplink_loop(std::move(settings), env_));
  // The configurator shows the key the uplink signs with, also once its seed file is replaced.
  if (auto seed = seed_file_of(config, *env_)) {
    identity::note_key_in_use(*seed, *proxy_id_);
    noted_seed_ = std::move(*seed);
  }
}

// The key the uplink loaded, while these settings name the identity it was started with: a
// seed file replaced on disk since is not what it signs with.
std::optional<std::string> Uplink::running_key(const config::CloudConfig& config) const {
  std::lock_guard lock(mutex_);
  if (!proxy_id_ || !applied_) return std::nullopt;
  if (applied_->identity_key != config.identity_key || applied_->identity_file != config.identity_file)
    return std::nullopt;
  return proxy_id_;
}

// The identity the uplink signs with (identity::in_force), never created here: a seed file
// still to be made is the one the uplink made for itself, if it did.
std::optional<std::string> Uplink::identity_public_key(const config::CloudConfig& config) const {
  if (auto running = running_key(config)) return running;
  const auto source = identity::in_force(config);
  if (source.source == identity::InForce::Source::embedded) {
    auto key = identity::from_hex(*config.identity_key);
    if (!key) return std::nullopt;
    return key->public_key_hex();
  }
  if (source.source == identity::InForce::Source::seed_file) {
    std::error_code ec;
    if (std::filesystem::exists(source.file, ec)) return seed_file_public_key(source.file);
  }
  std::lock_guard lock(mutex_);
  return proxy_id_;
}

std::optional<std::string> Uplink::identity_file_note(const config::CloudConfig& config) const {
  const auto running = running_key(config);
  if (!running) return std::nullopt;
  const auto file = seed_file_of(config, *env_);
  if (!file) return std::nullopt;
  return identity::seed_file_note(*file, *running);
}

void apply(const config::CloudConfig& config) { process_uplink().apply(config, base::Runtime::current_executor()); }

void radios_changed() { process_uplink().radios_changed(); }

std::optional<std::string> identity_public_key(const config::CloudConfig& config) {
  return process_uplink().identity_public_key(config);
}

std::optional<std::string> identity_file_note(const config::CloudConfig& config) {
  return process_uplink().identity_file_note(config);
}

}  // namespace corvat::proxy::cloud
