/*
 * Stands in for an audio system with a scripted list of devices. A successful build gives the
 * caller a stream and files a control block in the host's inputs or outputs; both sides share that
 * block, so a test can reach the callbacks, see whether the stream plays or still exists, and mark
 * it lost. No callback is called from here.
 */
#include "corvat/testing/fake_audio_host.hpp"

#include <fmt/format.h>

namespace corvat::testing {

namespace {
class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamControl> c) : control_(std::move(c)) {}
  // The host's list also holds the control block, so it outlives the stream and can still report
  // that the stream is gone.
  ~FakeStream() override { control_->alive = false; }
  std::expected<void, std::string> play() override {
    control_->playing = true;
    return {};
  }
  bool device_lost() const noexcept override { return control_->lost.load(); }

 private:
  std::shared_ptr<FakeStreamControl> control_;
};
}  // namespace

// The returned pointer refers into devices_list, so it lasts only until that list is changed. Null
// means the device is no longer listed.
const FakeDevice* FakeHost::find(const AudioDevice& device) const {
  // Devices are told apart by name and directions, as a facility's handles are.
  for (const auto& d : devices_list)
    if (d.device.name == device.name && d.device.capture == device.capture && d.device.playback == device.playback)
      return &d;
  return nullptr;
}

std::expected<std::vector<AudioDevice>, std::string> FakeHost::devices() {
  // The scripted error affects enumeration only; the other queries still work from the list.
  if (enumerate_error) return std::unexpected(*enumerate_error);
  std::vector<AudioDevice> out;
  for (const auto& d : devices_list) out.push_back(d.device);
  return out;
}

std::optional<AudioDevice> FakeHost::default_device(bool capture) {
  const auto& name = capture ? default_input_name : default_output_name;
  if (!name) return std::nullopt;
  // The direction must match as well as the name, since one name may be listed separately for
  // capture and playback. A default that names an unlisted device gives nullopt.
  for (const auto& d : devices_list)
    if (d.device.name == *name && (capture ? d.device.capture : d.device.playback)) return d.device;
  return std::nullopt;
}

std::expected<DeviceConfig, std::string> FakeHost::default_config(const AudioDevice& device, bool capture) {
  const FakeDevice* d = find(device);
  if (!d) return std::unexpected(std::string("device gone"));
  return capture ? d->default_input : d->default_output;
}

std::expected<std::vector<DeviceConfigRange>, std::string> FakeHost::supported_configs(const AudioDevice& device,
                                                                                       bool capture) {
  const FakeDevice* d = find(device);
  if (!d) return std::unexpected(std::string("device gone"));
  return capture ? d->input_configs : d->output_configs;
}

// Exactly one of the two data callbacks should be set: the stream is filed under inputs if capture
// is set and under outputs otherwise.
std::expected<std::unique_ptr<Stream>, std::string> FakeHost::build(const AudioDevice& device, StreamSettings settings,
                                                                    CaptureCallback capture, PlaybackCallback playback,
                                                                    ErrorCallback error) {
  const FakeDevice* d = find(device);
  // A missing device and refused settings give the same message, for example "48000 Hz, 2 ch not
  // accepted".
  if (!d || !d->accepts(settings))
    return std::unexpected(fmt::format("{} Hz, {} ch not accepted", settings.rate, settings.channels));
  auto control = std::make_shared<FakeStreamControl>();
  control->device = device.name;
  control->settings = settings;
  control->capture = std::move(capture);
  control->playback = std::move(playback);
  control->error = std::move(error);
  (control->capture ? inputs : outputs).push_back(control);
  return std::make_unique<FakeStream>(control);
}

std::expected<std::unique_ptr<Stream>, std::string> FakeHost::build_input_stream(const AudioDevice& device,
                                                                                 StreamSettings settings,
                                                                                 CaptureCallback data,
                                                                                 ErrorCallback error) {
  // Noted before the build, so refused settings show up as attempts too.
  input_attempts.push_back(settings);
  return build(device, settings, std::move(data), {}, std::move(error));
}

std::expected<std::unique_ptr<Stream>, std::string> FakeHost::build_output_stream(const AudioDevice& device,
                                                                                  StreamSettings settings,
                                                                                  PlaybackCallback data,
                                                                                  ErrorCallback error) {
  return build(device, settings, {}, std::move(data), std::move(error));
}

}  // namespace corvat::testing
