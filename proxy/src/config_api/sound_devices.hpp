// The names of the host's sound devices, as the settings pages offer them for a CAT
// radio's audio input and output.
//
// The configuration API reaches it only through its view sources (config_api_internal.hpp),
// so the sound-card engine can take the list over without the API changing. The scan
// blocks: tasks call it through base::run_blocking.
#pragma once

#include <string>
#include <vector>

namespace corvat::proxy::sound_devices {

// Capture (true) or playback (false) devices, in the order the sound system reports them;
// empty, with a warning logged, when the sound system cannot list them.
std::vector<std::string> names(bool capture);

}  // namespace corvat::proxy::sound_devices
