/*
 * Resolves configured composites, which combine a transmit, a receive-audio and a spectrum radio,
 * into entries with concrete sources. Role texts are looked up among the CAT, RTL and manual-host
 * entries, then read as a literal IPv4 or MAC address. Each composite passes a chain of checks,
 * and the first that fails decides its error. The results stay in configuration order, one per
 * composite, which lets composite_problems attach indexes while resolve_composites keeps the
 * accepted entries and logs the rest. RoleSource::key is the identity used throughout to tell
 * whether two roles mean the same radio.
 */
#include "corvat/config/composite.hpp"

#include <algorithm>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "warning_summary.hpp"

namespace corvat::config {
namespace {

constexpr std::string_view composite_log_target = "corvat_proxy::config";

// Merges several lambdas into one visitor for std::visit. A new source alternative without a
// matching lambda then fails to compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

CompositeError reject(CompositeError::Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

// The prefix keeps a CAT entry and an RTL entry with equal ids apart. A manual host named by its
// id and the same host named by its IPv4 address both give "hermes-addr:" plus that address, so
// they count as one radio.
std::string RoleSource::key() const {
  return std::visit(Overloaded{
                        [](const Cat& c) { return "cat:" + c.entry.id; },
                        [](const Rtl& r) { return "rtl:" + r.entry.id; },
                        [](const Hermes& h) -> std::string {
                          // The MAC takes precedence when both are set, so the key does not change
                          // with the address.
                          if (h.mac) return "hermes-mac:" + h.mac->hex();
                          if (h.addr) return "hermes-addr:" + h.addr->to_string();
                          return "hermes:unknown";
                        },
                    },
                    source);
}

std::string RoleSource::display_name() const {
  return std::visit(Overloaded{
                        [](const Cat& c) -> std::string {
                          // A name of nothing but blanks counts as unset and falls back to the
                          // model label.
                          if (c.entry.name) {
                            const std::string_view n = base::trim(*c.entry.name);
                            if (!n.empty()) return std::string(n);
                          }
                          return std::string(c.entry.model.label());
                        },
                        [](const Rtl& r) { return r.entry.display_name(); },
                        [](const Hermes& h) { return h.name; },
                    },
                    source);
}

std::string CompositeEntry::display_name() const {
  if (name) {
    const std::string_view n = base::trim(*name);
    if (!n.empty()) return std::string(n);
  }
  // The receive-audio radio does not appear in the derived name, even when it is a third radio.
  return tx.display_name() + " + " + spectrum.display_name();
}

// Keeps one child per radio however many roles it fills. With tx and rx_audio on "cat:ic705" and
// spectrum on "rtl:sdr", three calls leave two children, the first holding both tx and rx_audio.
// Flags are only ever added, so the order of calls affects the order of the children but not their
// roles.
void CompositeChild::add_or_merge(std::vector<CompositeChild>& children, const RoleSource& source,
                                  std::string_view control_key, bool tx, bool rx_audio, bool spectrum) {
  const std::string key = source.key();
  // Control is derived from the key rather than passed in; if control_key names a radio that fills
  // no other role, no child gets the flag.
  const bool is_control = key == control_key;
  for (CompositeChild& child : children) {
    if (child.source.key() != key) continue;
    child.tx = child.tx || tx;
    child.rx_audio = child.rx_audio || rx_audio;
    child.spectrum = child.spectrum || spectrum;
    child.control = child.control || is_control;
    return;
  }
  children.push_back(CompositeChild{source.clone(), tx, rx_audio, spectrum, is_control});
}

namespace persist {

std::optional<RoleSource> find_role_source(const std::vector<TraditionalCfg>& cat_entries,
                                           const std::vector<RtlEntry>& rtl_entries,
                                           const std::vector<ManualHostEntry>& manual_hosts,
                                           std::string_view role) {
  const std::string key = slugify(role);
  for (const auto& c : cat_entries) {
    if (c.id == key) return RoleSource{RoleSource::Cat{c.clone()}};
  }
  for (const auto& r : rtl_entries) {
    if (r.id == key) return RoleSource{RoleSource::Rtl{r.clone()}};
  }
  for (const auto& h : manual_hosts) {
    if (h.key == key) return RoleSource{RoleSource::Hermes{h.name.value_or(h.addr.to_string()), h.addr, {}}};
  }
  // parse_ipv4 accepts nothing around the address, so the blanks must go first.
  const std::string_view t = base::trim(role);
  if (const auto addr = parse_ipv4(t)) return RoleSource{RoleSource::Hermes{std::string(t), addr, {}}};
  if (const auto mac = MacAddress::parse(role)) return RoleSource{RoleSource::Hermes{std::string(t), {}, mac}};
  return std::nullopt;
}

// Returns exactly one result per configured composite, in the same order; every rejecting branch
// must push its error before continuing, or later indexes would shift.
std::vector<std::expected<CompositeEntry, CompositeError>> composites_from_config(
    const std::vector<config::CompositeConfig>& composites, const std::vector<TraditionalCfg>& cat_entries,
    const std::vector<RtlEntry>& rtl_entries, const std::vector<ManualHostEntry>& manual_hosts) {
  using Kind = CompositeError::Kind;

  // Every id a role could mean, duplicates kept: two radios deriving one id make a
  // role that names it ambiguous even though the lookup would pick the first.
  std::vector<std::string> ids;
  for (const auto& c : cat_entries) ids.push_back(c.id);
  for (const auto& r : rtl_entries) ids.push_back(r.id);
  for (const auto& h : manual_hosts) ids.push_back(h.key);

  const auto find = [&](std::string_view role) {
    return find_role_source(cat_entries, rtl_entries, manual_hosts, role);
  };

  std::vector<std::expected<CompositeEntry, CompositeError>> out;
  out.reserve(composites.size());
  for (std::size_t i = 0; i < composites.size(); ++i) {
    const config::CompositeConfig& cfg = composites[i];
    const auto trimmed_name = trimmed_non_empty(cfg.name);
    // The fallback number counts from zero, so the first unnamed composite is "composite #0".
    const std::string label = trimmed_name.value_or(fmt::format("composite #{}", i));

    const auto tx_id = trimmed_non_empty(cfg.roles.tx);
    const auto rx_id = trimmed_non_empty(cfg.roles.rx_audio);
    const auto sp_id = trimmed_non_empty(cfg.roles.spectrum);
    // Must precede the lookups, which dereference all three ids.
    if (!tx_id || !rx_id || !sp_id) {
      out.push_back(std::unexpected(
          reject(Kind::MissingRole, fmt::format("composite '{}' is missing a tx/rx_audio/spectrum role", label))));
      continue;
    }

    auto tx = find(*tx_id);
    auto rx = find(*rx_id);
    auto sp = find(*sp_id);
    if (!tx || !rx || !sp) {
      out.push_back(std::unexpected(reject(
          Kind::UnknownRadio, fmt::format("composite '{}' references an unknown radio (tx={} rx_audio={} spectrum={})",
                                          label, base::quoted(*tx_id), base::quoted(*rx_id), base::quoted(*sp_id)))));
      continue;
    }

    // Only the tx role is restricted; an RTL source is fine for rx_audio and spectrum.
    if (tx->is_rtl()) {
      out.push_back(std::unexpected(reject(
          Kind::ReceiveOnlyTx,
          fmt::format("composite '{}': the tx source is an RTL-SDR, which is receive-only. Use a transceiver (CAT or "
                      "Hermes) as the tx source.",
                      label))));
      continue;
    }

    std::optional<CompositeError> ambiguous;
    // Stops at the first ambiguous role, in the order tx, rx_audio, spectrum. A role given as a
    // literal address normally matches no id, so its count is 0 and it passes.
    for (const auto& [role, id] : {std::pair{"tx", &*tx_id}, {"rx_audio", &*rx_id}, {"spectrum", &*sp_id}}) {
      const std::string slug = slugify(*id);
      if (std::ranges::count(ids, slug) > 1) {
        ambiguous = reject(Kind::AmbiguousId,
                           fmt::format("composite '{}': the {} role id '{}' is ambiguous — more than one configured "
                                       "radio derives that id. Give the radios explicit `id`s to disambiguate.",
                                       label, role, *id));
        break;
      }
    }
    if (ambiguous) {
      out.push_back(std::unexpected(std::move(*ambiguous)));
      continue;
    }

    const std::string tx_key = tx->key();
    // One radio for all three roles passes, as does a spectrum radio shared only with rx_audio.
    // Keys are compared instead of role texts, because different spellings can name the same
    // radio.
    if (sp->key() == tx_key && rx->key() != tx_key) {
      out.push_back(std::unexpected(reject(
          Kind::SharedVfo,
          fmt::format("composite '{}': spectrum source is the same radio as tx while rx_audio is a different radio — "
                      "a single VFO can't serve both the TX frequency and an independent panadapter. Use a dedicated "
                      "spectrum source.",
                      label))));
      continue;
    }

    // Control stays with the tx radio when the role is unset or cannot be resolved. The key is
    // taken before tx is moved into the entry below.
    std::string control_key = tx_key;
    if (const auto control_id = trimmed_non_empty(cfg.roles.control)) {
      if (const auto control = find(*control_id)) control_key = control->key();
    }

    const auto& tr = cfg.tracking;
    const auto& seq = cfg.tx_sequencing;
    out.push_back(CompositeEntry{
        .name = trimmed_name,
        .tx = std::move(*tx),
        .rx_audio = std::move(*rx),
        .spectrum = std::move(*sp),
        .control_key = std::move(control_key),
        .spectrum_follows = tr.spectrum_follows.value_or(SpectrumFollows::Rx),
        .rx_offset_hz = tr.rx_offset_hz.value_or(0),
        .rx_cal_ppm = tr.rx_cal_ppm.value_or(0.0),
        .spectrum_offset_hz = tr.spectrum_offset_hz.value_or(0),
        .spectrum_cal_ppm = tr.spectrum_cal_ppm.value_or(0.0),
        .pre_tx_delay_ms = seq.pre_tx_delay_ms.value_or(0),
        .hang_ms = seq.hang_ms.value_or(0),
        .rx_mute_on_tx = seq.rx_mute_on_tx.value_or(true),
        .spectrum_freeze_on_tx = seq.spectrum_freeze_on_tx.value_or(true),
    });
  }
  return out;
}

}  // namespace persist

std::vector<CompositeError> composite_problems(const ProxyConfig& cfg) {
  const auto cats = persist::cat_entries_from_config(cfg.traditional);
  const auto rtls = persist::rtl_entries_from_config(cfg.rtl);
  const auto hosts = manual_hosts(cfg.discovery.hosts);
  std::vector<CompositeError> out;
  auto results = persist::composites_from_config(cfg.composite, cats, rtls, hosts);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) continue;
    out.push_back(std::move(results[i].error()));
    // Restores the link to the configuration: if only the third composite fails, the single error
    // carries index 2.
    out.back().composite = i;
  }
  return out;
}

std::vector<CompositeEntry> resolve_composites(const ProxyConfig& cfg) {
  const auto cats = persist::cat_entries_from_config(cfg.traditional);
  const auto rtls = persist::rtl_entries_from_config(cfg.rtl);
  const auto hosts = manual_hosts(cfg.discovery.hosts);
  std::vector<CompositeEntry> accepted;
  WarningSummary warnings(composite_log_target, "composites skipped");
  for (auto& result : persist::composites_from_config(cfg.composite, cats, rtls, hosts)) {
    // One bad composite does not hold back the others; warnings.next() is asked only about
    // rejected ones and decides whether each gets its own log line.
    if (result) {
      accepted.push_back(std::move(*result));
    } else if (warnings.next()) {
      CORVAT_WARN(composite_log_target, "config: {} — skipping", result.error().message);
    }
  }
  return accepted;
}

}  // namespace corvat::config
