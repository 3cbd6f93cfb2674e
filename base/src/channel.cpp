/*
 * Maps a channel error to a string literal, so the returned view stays valid for the whole
 * program.
 */
#include "corvat/base/channel.hpp"

namespace corvat::base {

std::string_view to_string(ChannelError error) noexcept {
  switch (error) {
    case ChannelError::full: return "channel full";
    case ChannelError::empty: return "channel empty";
    case ChannelError::closed: return "channel closed";
    case ChannelError::timed_out: return "timed out";
  }
  return "channel error";
}

}  // namespace corvat::base
