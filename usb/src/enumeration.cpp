// Attached devices as sysfs describes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/usb/device.hpp"

namespace corvat::usb {
namespace {

constexpr std::string_view enum_target = "varnel::platform::linux_usbfs::enumeration";

// Takes the whole of s or nothing: from_chars reports a value too large for T as an error, and
// stopping before the end counts as failure too. With a uint8_t in base 10, "12" gives 12, while
// "256", "12x" and "" give nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base) {
  // from_chars accepts no leading plus, so one is dropped first; a lone "+" is then empty and
  // gives nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

template <typename T>
std::optional<T> parse_hex(std::string_view s) {
  // The prefix is optional here, but from_chars would stop at the x even in base 16, so it has to
  // go first. "0x0a" and "0a" both give 10.
  if (s.starts_with("0x")) s.remove_prefix(2);
  return parse_number<T>(s, 16);
}

// Keeps two failures apart: an attribute that cannot be read passes on its I/O error, while one
// that reads but does not parse gives an error holding the path and the text found.
template <typename T, typename Parse>
std::expected<T, SysfsError> read_parsed(const std::filesystem::path& dir, std::string_view attr, Parse parse) {
  auto text = read_sysfs_string(dir, attr);
  if (!text) return std::unexpected(text.error());
  if (auto value = parse(std::string_view(*text))) return *value;
  return std::unexpected(SysfsError::parse(dir / attr, *text));
}

// Matches exact text, either a name or a rate. Other text, such as "20000", gives nullopt, which
// probe_device stores as an absent speed instead of failing.
std::optional<UsbSpeed> parse_speed(std::string_view s) {
  if (s == "low" || s == "1.5") return UsbSpeed::Low;
  if (s == "full" || s == "12") return UsbSpeed::Full;
  if (s == "high" || s == "480") return UsbSpeed::High;
  if (s == "super" || s == "5000") return UsbSpeed::Super;
  if (s == "super+" || s == "10000") return UsbSpeed::SuperPlus;
  return std::nullopt;
}

// Drops the reason for a failed read, so a missing attribute and an unreadable one both become
// nullopt. An attribute that exists but is blank still gives an empty string.
std::optional<std::string> optional_string(const std::filesystem::path& dir, std::string_view attr) {
  auto s = read_sysfs_string(dir, attr);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Best effort: a directory that cannot be listed gives an empty vector, and an error part way
// through keeps what was found so far, so interfaces never make probe_device fail.
std::vector<UsbInterfaceInfo> probe_interfaces(const std::filesystem::path& dir) {
  std::vector<UsbInterfaceInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    // symlink_status does not follow links: the driver and subsystem links are not interfaces.
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    // Interface directories carry a colon, as in "1-2:1.0". Devices below a hub, such as "1-2.1",
    // have none and are left out.
    if (name.find(':') == std::string::npos) continue;
    const auto& p = entry.path();
    auto number = read_sysfs_hex_u8(p, "bInterfaceNumber");
    auto cls = read_sysfs_hex_u8(p, "bInterfaceClass");
    auto sub = read_sysfs_hex_u8(p, "bInterfaceSubClass");
    auto proto = read_sysfs_hex_u8(p, "bInterfaceProtocol");
    // An interface missing one of its four numbers is dropped whole, so the entries in the result
    // are complete except for the optional name.
    if (!number || !cls || !sub || !proto) continue;
    out.push_back({*number, *cls, *sub, *proto, optional_string(p, "interface")});
  }
  // Directory order is unspecified, so sorting by number gives callers a steady order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.interface_number < b.interface_number; });
  return out;
}

}  // namespace

// Reads to end of file in chunks and trims the result, since sysfs ends its values with a newline
// that would make the number parsers fail.
std::expected<std::string, SysfsError> read_sysfs_string(const std::filesystem::path& dir, std::string_view attr) {
  const auto path = dir / attr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysfsError::io(path, errno));
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(SysfsError::io(path, e));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::string(base::trim(text));
}

std::expected<std::uint8_t, SysfsError> read_sysfs_u8(const std::filesystem::path& dir, std::string_view attr) {
  return read_parsed<std::uint8_t>(dir, attr, [](std::string_view s) { return parse_number<std::uint8_t>(s, 10); });
}

std::expected<std::uint8_t, SysfsError> read_sysfs_hex_u8(const std::filesystem::path& dir, std::string_view attr) {
  return read_parsed<std::uint8_t>(dir, attr, [](std::string_view s) { return parse_hex<std::uint8_t>(s); });
}

std::expected<std::uint16_t, SysfsError> read_sysfs_hex_u16(const std::filesystem::path& dir, std::string_view attr) {
  return read_parsed<std::uint16_t>(dir, attr, [](std::string_view s) { return parse_hex<std::uint16_t>(s); });
}

// Identity, version and class attributes are required, and the first one that fails ends the probe
// with its error. The port chain, speed, strings and interfaces are optional and stay unset or
// empty when they cannot be had.
std::expected<UsbDeviceInfo, SysfsError> probe_device(const std::filesystem::path& dir) {
  CORVAT_DEBUG(enum_target, "Probing device {}", dir.string());
  UsbDeviceInfo info;
  info.path = dir;
  auto busnum = read_sysfs_u8(dir, "busnum");
  if (!busnum) return std::unexpected(busnum.error());
  auto devnum = read_sysfs_u8(dir, "devnum");
  if (!devnum) return std::unexpected(devnum.error());
  info.busnum = *busnum;
  info.device_address = *devnum;
  // A devpath of "0" marks a root hub, which sits on no port, so its chain is left as it was.
  if (auto devpath = read_sysfs_string(dir, "devpath"); devpath && *devpath != "0") {
    std::vector<std::uint8_t> chain;
    bool ok = true;
    std::string_view rest = *devpath;
    for (;;) {
      const auto dot = rest.find('.');
      // When no dot is left, dot is npos and substr takes all the rest, so "1.4.2" gives 1, 4 and
      // 2 in three rounds. An empty part, as in "1..2", fails to parse.
      auto part = parse_number<std::uint8_t>(rest.substr(0, dot), 10);
      // parse_number lets a plus through, so port numbers written with one are turned away here.
      if (!part || rest.substr(0, dot).starts_with('+')) {
        ok = false;
        break;
      }
      chain.push_back(*part);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // The chain is stored only when every part parsed; a malformed devpath leaves no half-built
    // chain behind and does not fail the probe.
    if (ok) info.port_chain = std::move(chain);
  }
  info.bus_id = fmt::format("{:03}", info.busnum);
  auto vendor = read_sysfs_hex_u16(dir, "idVendor");
  if (!vendor) return std::unexpected(vendor.error());
  auto product = read_sysfs_hex_u16(dir, "idProduct");
  if (!product) return std::unexpected(product.error());
  auto bcd = read_sysfs_hex_u16(dir, "bcdDevice");
  if (!bcd) return std::unexpected(bcd.error());
  info.vendor_id = *vendor;
  info.product_id = *product;
  info.device_version = *bcd;
  auto version = read_parsed<std::uint16_t>(dir, "version", [](std::string_view s) -> std::optional<std::uint16_t> {
    std::uint16_t value = 0;
    for (;;) {
      const auto dot = s.find('.');
      auto part = parse_number<std::uint16_t>(s.substr(0, dot), 16);
      if (!part) return std::nullopt;
      // Each dotted part is read as hex and shifted in as the next lower byte: "2.10" gives 0x02,
      // then 0x02 << 8 | 0x10 = 0x0210.
      value = static_cast<std::uint16_t>((value << 8) | *part);
      if (dot == std::string_view::npos) return value;
      s.remove_prefix(dot + 1);
    }
  });
  if (!version) return std::unexpected(version.error());
  info.usb_version = *version;
  auto cls = read_sysfs_hex_u8(dir, "bDeviceClass");
  if (!cls) return std::unexpected(cls.error());
  auto sub = read_sysfs_hex_u8(dir, "bDeviceSubClass");
  if (!sub) return std::unexpected(sub.error());
  auto proto = read_sysfs_hex_u8(dir, "bDeviceProtocol");
  if (!proto) return std::unexpected(proto.error());
  info.class_code = *cls;
  info.subclass = *sub;
  info.protocol = *proto;
  if (auto speed = read_sysfs_string(dir, "speed")) info.speed = parse_speed(*speed);
  info.manufacturer_string = optional_string(dir, "manufacturer");
  info.product_string = optional_string(dir, "product");
  info.serial_number = optional_string(dir, "serial");
  info.interfaces = probe_interfaces(dir);
  return info;
}

std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() {
  const auto root = current_platform()->sysfs_devices_dir();
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    const int e = ec.value();
    if (e == ENOENT) return std::unexpected(UsbError("/sys/bus/usb/devices/ not found", UsbErrorKind::Other, e));
    if (e == EACCES || e == EPERM)
      return std::unexpected(UsbError("/sys/bus/usb/devices/ permission denied", UsbErrorKind::PermissionDenied, e));
    return std::unexpected(UsbError("failed to open /sys/bus/usb/devices/", UsbErrorKind::Other, e));
  }
  std::vector<UsbDeviceInfo> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Keeps names such as "1-1.2". Root hubs like "usb1" fail on their letters, and interfaces
    // like "1-1:1.0" on the colon.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }))
      continue;
    std::error_code canon_ec;
    const auto canonical = std::filesystem::canonical(root / name, canon_ec);
    // An entry whose link no longer resolves, for instance because the device was just unplugged,
    // is passed over without a log line.
    if (canon_ec) continue;
    auto info = probe_device(canonical);
    // One device that fails to probe costs only its own entry; the rest of the list is still
    // returned.
    if (!info) {
      CORVAT_WARN(enum_target, "{}; ignoring device", info.error().to_string());
      continue;
    }
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace corvat::usb
