// What the configuration API's files share: the log target, the documents' readers, the
// view and update builders over a given configuration, and the change check.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config_api_documents.hpp"
#include "file_sight.hpp"
#include "corvat/http/json_body.hpp"
#include "corvat/proxy/config_api.hpp"
#include "host_scan.hpp"

namespace corvat::proxy::config_api {

inline constexpr std::string_view log_target = "corvat_proxy::config_api";

// What the view shows in place of a stored password. Posting it back keeps the stored
// password; the secret itself never leaves the proxy.
inline constexpr std::string_view stored_password_placeholder = "********";

// ---- request bodies

http::Response failure_response(const Failure& failure);
http::Response rejection_response(const Rejection& rejection);

// ---- the view

struct ViewSources {
  std::function<std::expected<std::vector<SerialPortInfo>, std::string>()> serial_ports;
  std::function<std::vector<std::string>(bool capture)> audio_devices;
  // The identity's public key for these cloud settings (none when there is none).
  std::function<std::optional<std::string>(const config::CloudConfig&)> identity_public_key;
  // When the seed file on disk no longer holds the key in force, the sentence that says so
  // (shown among the warnings); unset: nothing to say.
  std::function<std::optional<std::string>(const config::CloudConfig&)> identity_note;

  static ViewSources host();
  // The host's devices from a scan already made (see host_scan.hpp).
  static ViewSources scanned(const host_scan::HostDevices& devices);
};

// The view of `config` (a copy of the live configuration).
ConfigView build_view(const config::ProxyConfig& config, const ViewSources& sources);
// The view of the live configuration, with the host's devices.
ConfigView build_view();

std::vector<ModelOption> model_options();
std::vector<SelectableRadio> selectable_radios(const config::ProxyConfig& config);

// ---- the update

// The longest text a page's save may hold: the document bound, or the longest text of the
// settings in force when one is longer (a page shows it back and may save it unchanged).
std::size_t text_bound(const config::ProxyConfig& in_force);
// What the settings in force hold beyond what a page's save can hold, said once in the view:
// one sentence per list over its bound.
std::vector<std::string> oversized_lists(const config::ProxyConfig& in_force);

// The new configuration: `live` with every section the update names replaced, texts
// trimmed, stored passwords kept where the placeholder came back. Refusals are 400.
// Nothing is saved or applied here.
// `configured` is the file's own content, which stands behind the sections the command
// line holds.
std::expected<config::ProxyConfig, Failure> build_update(ConfigUpdate update,
                                                                  const config::ProxyConfig& live,
                                                                  const CommandLineEntries& command_line,
                                                                  const config::ProxyConfig& configured);

// What goes into the file for the live configuration `next`: the values the command
// line holds come from `configured` (the file's own content) instead.
config::ProxyConfig file_document(const config::ProxyConfig& next,
                                           const CommandLineEntries& command_line,
                                           const config::ProxyConfig& configured);

// What runs from the file `file`: the values the command line holds stay as `live` has
// them. The inverse of file_document.
config::ProxyConfig live_from_file(const config::ProxyConfig& file, const config::ProxyConfig& live,
                                   const CommandLineEntries& command_line);

// The refusal of an update that changes a value the command line holds, or none.
std::optional<std::string> held_change(const config::ProxyConfig& next, const config::ProxyConfig& live,
                                       const CommandLineEntries& command_line);

// The largest configuration file a save may write (the loader's bound unless a test
// lowers it).
void set_file_size_limit_for_tests(std::size_t bytes);

// builds, checks, saves and applies; the caller holds CONFIG_WRITE_LOCK. `stamp` is the one of
// the view the update was made on (view_stamp()); an update sent without one is taken as it
// always was.
std::expected<void, Failure> validate_update(ConfigUpdate update, const std::optional<std::string>& stamp = std::nullopt);

// The stamp of the file the settings in force come from, for the view; none before the proxy
// has read or written one. Read it before the settings: it is recorded after they are in force.
std::optional<std::string> view_stamp();

// A look at the file when another writer (`corvat-proxy configure`, an editor) saved it since
// this process read or wrote it: its bytes differ from those recorded, or it is gone; none
// otherwise. Parses nothing. `recorded`: the stamp this process held at that look.
struct FileChange {
  FileSight sight;
  config::FileStamp recorded;
};
std::optional<FileChange> file_saved_meanwhile();

// What became of a file another writer changed: put in force, or not loadable (why, in the
// loader's first line; the proxy runs as it was), or still changing on disk (nothing put in
// force), or empty while the one in force is not (nothing put in force: a writer's truncate
// held longer than the hold looks just like that).
struct FileTaken {
  bool taken = false;
  std::optional<std::string> unloadable{};
  bool changing = false;
  bool empty = false;
};

// Puts the file as `second` saw it (a look that held still since `first`) into force, as a
// save that finds it does (the proxy runs on it from now on), so that the view shows what the
// file holds. Nothing when what this process recorded is no longer what it was at `first`: a
// save from here, or another take-in of a newer file, came in between, and these bytes are
// older than what is in force. The caller holds CONFIG_WRITE_LOCK and ends the sessions whose
// radios it changed.
FileTaken take_file_seen(const FileChange& first, const FileSight& second);

// What a view says of it, if anything.
std::optional<std::string> view_note(const FileTaken& taken);

// The answer to a save or identity action refused because the file changed on disk
// (Failure::file_changed), once the take-in said what became of the file: 409, nothing saved.
Failure refused_for_changed_file(const FileTaken& taken);

// What is wrong with a hub key: "cloud.hub_public_key: not a key the cloud uplink can use (…)",
// with identity::parse_hub_key's reason.
std::string hub_key_problem(std::string_view why);

// Puts the settings in force into every running session, whatever path put them in force (a
// save, an identity action, a file another writer saved): ends, one after another, each session
// whose radio they removed, hid or changed (a rename alone aside), each told why, and puts the
// receive-only bands now in force into the others (dsp::judge_change). Judged against what is
// in force, not against what a request changed: a session a path left untold is reached by
// the next. Reports how many it closed. The caller holds CONFIG_WRITE_LOCK.
boost::asio::awaitable<std::size_t> force_disconnect_configured_sessions();

// ---- identity and autodetect

// The identity's public key for these cloud settings: an embedded seed's, else an
// existing seed file's, else the one the uplink loaded for itself. Never creates one.
std::optional<std::string> identity_public_key(const config::CloudConfig& cloud);

// "generate" embeds a new identity seed, "clear" removes it; either way a seed file
// setting goes too. The caller holds CONFIG_WRITE_LOCK.
std::expected<IdentityStatus, Failure> change_identity(const std::string& action);

// Probes the candidate ports one after another within the time budget.
boost::asio::awaitable<std::vector<AutodetectEntry>> run_autodetect(const AutodetectEnv& env);

// What the loader named in the file the proxy runs on, as of its last load (start-up, or a
// file another writer saved meanwhile); none after a save from here.
std::vector<std::string> file_warnings();

// The configuration file's path: CONFIG_PATH, else the default.
std::filesystem::path config_file_path();

}  // namespace corvat::proxy::config_api
