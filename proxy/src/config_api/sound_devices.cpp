// The sound devices from the ALSA name hints, until the sound-card engine lists them.
#include "sound_devices.hpp"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>

#include "corvat/base/log.hpp"

namespace corvat::proxy::sound_devices {

std::vector<std::string> names(bool capture) {
  constexpr std::string_view audio_target = "corvat_audio::device";
  void** hints = nullptr;
  if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) {
    CORVAT_WARN(audio_target, "Failed to enumerate {} devices: {}", capture ? "input" : "output", snd_strerror(rc));
    return {};
  }
  std::vector<std::string> found;
  for (void** hint = hints; *hint; ++hint) {
    std::unique_ptr<char, decltype(&std::free)> name(snd_device_name_get_hint(*hint, "NAME"), &std::free);
    std::unique_ptr<char, decltype(&std::free)> direction(snd_device_name_get_hint(*hint, "IOID"), &std::free);
    if (!name) continue;
    // No IOID means the device works both ways.
    if (direction && std::string_view(direction.get()) != (capture ? "Input" : "Output")) continue;
    found.emplace_back(name.get());
  }
  snd_device_name_free_hint(hints);
  return found;
}

}  // namespace corvat::proxy::sound_devices
