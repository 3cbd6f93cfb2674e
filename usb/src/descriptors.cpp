/*
 * Cuts a raw descriptor buffer into configurations, groups and single descriptors, each a
 * sub-range of the input bytes. A configuration is taken whole by its total length; within it a
 * group is one descriptor plus those that belong to it, and calling the search again on the
 * shortened `rest` gives the next group. Lengths come from the device, so they are checked before
 * the position moves, and a bad one ends the walk.
 */
#include "corvat/usb/descriptors.hpp"

#include "corvat/base/log.hpp"

namespace corvat::usb {
namespace {
constexpr std::string_view target = "varnel::descriptors";
}

std::optional<Bytes> DescriptorIter::next() {
  if (rest_.size() < 2) return std::nullopt;
  const std::size_t length = rest_[0];
  if (length < 2) {
    CORVAT_WARN(target, "descriptor with bLength {} can't point to next descriptor", length);
    rest_ = {};
    return std::nullopt;
  }
  if (length > rest_.size()) {
    CORVAT_WARN(target, "descriptor with bLength {} exceeds remaining buffer length {}", length, rest_.size());
    rest_ = {};
    return std::nullopt;
  }
  Bytes d = rest_.first(length);
  rest_ = rest_.subspan(length);
  return d;
}

// With a 9-byte interface descriptor, two 7-byte endpoints and then another interface, the first
// call returns 23 bytes and leaves `rest` at the second interface.
std::optional<Bytes> find_descriptor_group(Bytes& rest, std::uint8_t type, std::uint8_t min_length) {
  DescriptorIter it(rest);
  for (;;) {
    const Bytes before = it.remaining();
    auto d = it.next();
    if (!d) {
      rest = it.remaining();
      return std::nullopt;
    }
    if ((*d)[1] != type) continue;
    if ((*d)[0] < min_length) {
      CORVAT_WARN(target, "ignoring descriptor of type {} and length {} because the minimum length is {}", type,
                  (*d)[0], min_length);
      continue;
    }
    // The group runs until a descriptor of the same type, a bLength of 2 or less, or one that
    // does not fit.
    std::size_t end = d->size();
    // Two bytes must remain, because both the length and the type byte are read.
    while (end + 2 <= before.size()) {
      const std::size_t length = before[end];
      if (length <= 2 || end + length > before.size() || before[end + 1] == type) break;
      end += length;
    }
    rest = before.subspan(end);
    return before.first(end);
  }
}

// A returned total is at least 9 and fits the buffer, so callers may index the fixed header
// fields. Empty input is the normal end and logs nothing.
std::optional<std::size_t> validate_config_descriptor(Bytes rest) {
  if (rest.empty()) return std::nullopt;
  if (rest.size() < 9) {
    CORVAT_WARN(target, "config descriptor buffer is {} bytes, need {}", rest.size(), 9);
    return std::nullopt;
  }
  if (rest[0] < 9) {
    CORVAT_WARN(target, "invalid config descriptor bLength");
    return std::nullopt;
  }
  if (rest[1] != descriptor_configuration) {
    CORVAT_WARN(target, "config bDescriptorType is {}, not a configuration descriptor", rest[1]);
    return std::nullopt;
  }
  const std::size_t total = read_u16_le(rest, 2);
  if (total < rest[0] || total > rest.size()) {
    CORVAT_WARN(target, "invalid config descriptor wTotalLen of {} (buffer size is {})", total, rest.size());
    return std::nullopt;
  }
  return total;
}

std::optional<Bytes> ConfigIter::next() {
  auto length = validate_config_descriptor(rest_);
  if (!length) {
    rest_ = {};
    return std::nullopt;
  }
  Bytes config = rest_.first(*length);
  rest_ = rest_.subspan(*length);
  return config;
}

}  // namespace corvat::usb
