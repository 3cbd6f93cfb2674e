// The fake USB kernel: usbfs requests answered by device models, completions signalled
// through eventfds.
#include "corvat/testing/fake_usb.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace corvat::testing {

// Builds the 18-byte device descriptor followed by a single configuration holding the interfaces
// and their endpoints. Values of two bytes go low byte first, so vendor 0x2192 becomes 0x92, 0x21.
std::vector<std::uint8_t> build_descriptors(std::uint16_t vendor, std::uint16_t product,
                                            const std::vector<FakeInterface>& interfaces) {
  std::vector<std::uint8_t> d = {18,   1,    0x00, 0x02, 0,    0,    0,    64,   static_cast<std::uint8_t>(vendor),
                                 static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product),
                                 static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 1, 2, 3, 1};
  std::vector<std::uint8_t> config = {9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80, 250};
  for (const auto& i : interfaces) {
    const std::uint8_t iface[] = {9, 4, i.number, 0, static_cast<std::uint8_t>(i.endpoints.size()), i.class_code, 0, 0, 0};
    config.insert(config.end(), std::begin(iface), std::end(iface));
    for (const auto& e : i.endpoints) {
      const std::uint8_t ep[] = {7, 5, e.address, e.attributes, static_cast<std::uint8_t>(e.max_packet),
                                 static_cast<std::uint8_t>(e.max_packet >> 8), 1};
      config.insert(config.end(), std::begin(ep), std::end(ep));
    }
  }
  // The total length is known only once everything has been appended, so it is filled in last. One
  // interface with two endpoints gives 9 + 9 + 7 + 7 = 32, stored as 32, 0.
  config[2] = static_cast<std::uint8_t>(config.size());
  config[3] = static_cast<std::uint8_t>(config.size() >> 8);
  d.insert(d.end(), config.begin(), config.end());
  return d;
}

// A device keeps its place in devices_ after being unplugged, so the index returned by add_device
// stays valid and goes on naming the same device.
struct FakeUsbKernel::Device {
  FakeUsbDeviceSpec spec;
  std::shared_ptr<FakeUsbModel> model;
  bool unplugged = false;
  // A positive errno value that open_node negates; zero lets the open succeed.
  int open_error = 0;
  std::vector<unsigned> claimed_elsewhere;
  std::vector<const usb::Urb*> discarded;
  std::filesystem::path sysfs_dir;
};

// One opened node. A transfer waits in in_flight until it is completed, discarded or cut off by an
// unplug, then moves to reaped until the caller collects it. The Urb objects belong to the caller
// and must stay alive while they are in either list.
struct FakeUsbKernel::Open {
  std::size_t device;
  int fd;
  std::vector<usb::Urb*> in_flight;  // vectors: a steady stream allocates nothing
  std::vector<usb::Urb*> reaped;
  std::vector<unsigned> claimed;
};

namespace {
void write_attr(const std::filesystem::path& dir, const char* name, const std::string& value) {
  write_file(dir / name, value + "\n");
}
}  // namespace

FakeUsbKernel::FakeUsbKernel() { std::filesystem::create_directories(root_ / "bus/usb/devices"); }

FakeUsbKernel::~FakeUsbKernel() {
  for (auto& [fd, open] : opens_) ::close(fd);
}

std::filesystem::path FakeUsbKernel::sysfs_devices_dir() const { return root_ / "bus/usb/devices/"; }

// Writes the attribute tree first and registers the device last, so it can't be opened before its
// files exist. The real directory sits under devices/usbN and is linked from bus/usb/devices.
// Creating the link throws if the name is already present, so two plugged devices can't share one.
std::size_t FakeUsbKernel::add_device(FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbModel> model) {
  // Filled in here when the spec has none, which is why read_descriptors can dereference it
  // without a check.
  if (!spec.descriptors) spec.descriptors = build_descriptors(spec.vendor_id, spec.product_id, spec.interfaces);
  auto device = std::make_unique<Device>();
  const auto dir = root_ / fmt::format("devices/usb{}", spec.busnum) / spec.name;
  std::filesystem::create_directories(dir);
  write_attr(dir, "busnum", std::to_string(spec.busnum));
  write_attr(dir, "devnum", std::to_string(spec.devnum));
  write_attr(dir, "devpath", spec.devpath);
  write_attr(dir, "idVendor", fmt::format("{:04x}", spec.vendor_id));
  write_attr(dir, "idProduct", fmt::format("{:04x}", spec.product_id));
  write_attr(dir, "bcdDevice", "0100");
  write_attr(dir, "version", " 2.00");
  write_attr(dir, "bDeviceClass", "00");
  write_attr(dir, "bDeviceSubClass", "00");
  write_attr(dir, "bDeviceProtocol", "00");
  write_attr(dir, "speed", "480");
  write_attr(dir, "bConfigurationValue", spec.configuration_value);
  if (spec.manufacturer) write_attr(dir, "manufacturer", *spec.manufacturer);
  if (spec.product) write_attr(dir, "product", *spec.product);
  if (spec.serial) write_attr(dir, "serial", *spec.serial);
  for (const auto& i : spec.interfaces) {
    const auto idir = dir / fmt::format("{}:1.{}", spec.name, i.number);
    std::filesystem::create_directories(idir);
    write_attr(idir, "bInterfaceNumber", fmt::format("{:02x}", i.number));
    write_attr(idir, "bInterfaceClass", fmt::format("{:02x}", i.class_code));
    write_attr(idir, "bInterfaceSubClass", "00");
    write_attr(idir, "bInterfaceProtocol", "00");
    if (i.name) write_attr(idir, "interface", *i.name);
  }
  std::filesystem::create_symlink(dir, root_ / "bus/usb/devices" / spec.name);
  device->sysfs_dir = dir;
  // The paths and attributes above read from spec, so it may be moved only now.
  device->spec = std::move(spec);
  device->model = std::move(model);
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return devices_.size() - 1;
}

// Removes only the link that enumeration follows, then hands every waiting transfer back with
// -ESHUTDOWN. Descriptors already open stay valid until they are closed.
void FakeUsbKernel::unplug(std::size_t index) {
  std::lock_guard lock(mutex_);
  Device& device = *devices_.at(index);
  device.unplugged = true;
  std::error_code ec;
  std::filesystem::remove(root_ / "bus/usb/devices" / device.spec.name, ec);
  for (auto& [fd, open] : opens_) {
    if (open->device != index) continue;
    while (!open->in_flight.empty()) {
      usb::Urb* urb = open->in_flight.front();
      open->in_flight.erase(open->in_flight.begin());
      urb->status = -ESHUTDOWN;
      urb->actual_length = 0;
      open->reaped.push_back(urb);
    }
    // A vanished device's node stays ready for good, so the reaper sees ENODEV.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

void FakeUsbKernel::set_open_error(std::size_t device, int err) {
  std::lock_guard lock(mutex_);
  devices_.at(device)->open_error = err;
}

void FakeUsbKernel::set_claimed_elsewhere(std::size_t device, unsigned interface) {
  std::lock_guard lock(mutex_);
  devices_.at(device)->claimed_elsewhere.push_back(interface);
}

FakeUsbKernel::Open* FakeUsbKernel::find_open(int fd) {
  auto it = opens_.find(fd);
  return it == opens_.end() ? nullptr : it->second.get();
}

// Keeps the eventfd readable exactly while something waits to be reaped: it is written when the
// list stops being empty, and reap_urb_ndelay reads it back to zero when the last entry leaves.
// The caller must hold mutex_.
void FakeUsbKernel::push_reaped(Open& open, usb::Urb* urb) {
  const bool was_empty = open.reaped.empty();
  open.reaped.push_back(urb);
  if (was_empty) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(open.fd, &one, sizeof one);
  }
}

// Offers waiting transfers on one endpoint to fill, oldest first within each open node, and
// finishes those it accepts, up to max. When fill returns false the transfer stays in flight. The
// function runs with mutex_ held, so it must not call back into the kernel.
std::size_t FakeUsbKernel::complete(std::size_t device, std::uint8_t endpoint, std::size_t max,
                                    const std::function<bool(usb::Urb&)>& fill) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  for (auto& [fd, open] : opens_) {
    if (open->device != device) continue;
    for (auto it = open->in_flight.begin(); it != open->in_flight.end() && done < max;) {
      if ((*it)->endpoint != endpoint) {
        ++it;
        continue;
      }
      usb::Urb* urb = *it;
      if (!fill(*urb)) {
        ++it;
        continue;
      }
      it = open->in_flight.erase(it);
      push_reaped(*open, urb);
      ++done;
    }
  }
  return done;
}

std::size_t FakeUsbKernel::in_flight(std::size_t device, std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [fd, open] : opens_) {
    if (open->device != device) continue;
    n += static_cast<std::size_t>(std::count_if(open->in_flight.begin(), open->in_flight.end(),
                                                [&](const usb::Urb* u) { return u->endpoint == endpoint; }));
  }
  return n;
}

std::vector<const usb::Urb*> FakeUsbKernel::discarded(std::size_t device) const {
  std::lock_guard lock(mutex_);
  return devices_.at(device)->discarded;
}

std::vector<unsigned> FakeUsbKernel::claimed(std::size_t device) const {
  std::lock_guard lock(mutex_);
  std::vector<unsigned> out;
  for (const auto& [fd, open] : opens_)
    if (open->device == device) out.insert(out.end(), open->claimed.begin(), open->claimed.end());
  return out;
}

std::size_t FakeUsbKernel::open_count(std::size_t device) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(opens_.begin(), opens_.end(), [&](const auto& o) { return o.second->device == device; }));
}

int FakeUsbKernel::open_node(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& d = *devices_[i];
    // Skipping unplugged devices lets a later device with the same bus and device numbers be
    // found. Bus 1, device 9 is "/dev/bus/usb/001/009".
    if (path != fmt::format("/dev/bus/usb/{:03}/{:03}", d.spec.busnum, d.spec.devnum) || d.unplugged) continue;
    // Errors are negative here because a non-negative result is the descriptor itself; most other
    // calls return a positive errno.
    if (d.open_error != 0) return -d.open_error;
    // Each open gets its own eventfd, which serves both as the handle and as the completion signal
    // that can be polled.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -errno;
    opens_[fd] = std::make_unique<Open>(Open{i, fd, {}, {}, {}});
    return fd;
  }
  return -ENOENT;
}

void FakeUsbKernel::close_fd(int fd) {
  std::lock_guard lock(mutex_);
  // The claims and transfer lists go with the entry, so transfers still in flight are dropped
  // without being completed.
  opens_.erase(fd);
  ::close(fd);
}

std::expected<std::vector<std::uint8_t>, int> FakeUsbKernel::read_descriptors(int fd) {
  std::lock_guard lock(mutex_);
  Open* open = find_open(fd);
  if (open == nullptr) return std::unexpected(EBADF);
  return *devices_[open->device]->spec.descriptors;
}

// The buffer starts with the 8-byte setup packet and the data follows it. The outer optional must
// hold a value; the inner one is either the data or a positive errno.
void FakeUsbKernel::answer_control(usb::Urb& urb, const FakeUsbModel::ControlReply& reply) {
  auto* bytes = static_cast<std::uint8_t*>(urb.buffer);
  const std::uint16_t length = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
  if (!reply->has_value()) {
    urb.status = -reply->error();
    urb.actual_length = 0;
    return;
  }
  urb.status = 0;
  if (bytes[0] & 0x80) {
    // The shorter side wins: a request for 64 bytes answered with 18 reports an actual length of
    // 18.
    const std::size_t n = std::min<std::size_t>(length, (*reply)->size());
    if (n > 0) std::memcpy(bytes + 8, (*reply)->data(), n);
    urb.actual_length = static_cast<std::int32_t>(n);
  } else {
    urb.actual_length = length;
  }
}

// A result of 0 means only that the transfer was accepted; a stall or other failure is reported in
// urb->status when it is reaped.
int FakeUsbKernel::submit_urb(int fd, usb::Urb* urb) {
  std::shared_ptr<FakeUsbModel> model;
  {
    // The lock is dropped before the model is called, because a model may call complete() from
    // there, as Flex1500Sim does, and would deadlock on mutex_. The copied shared_ptr keeps the
    // model alive meanwhile.
    std::lock_guard lock(mutex_);
    Open* open = find_open(fd);
    if (open == nullptr) return EBADF;
    Device& d = *devices_[open->device];
    if (d.unplugged) return ENODEV;
    model = d.model;
  }
  bool done;
  if (urb->ep_type == usb::urb_type_control) {
    auto* bytes = static_cast<std::uint8_t*>(urb->buffer);
    const SetupPacket setup{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8)),
                            static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8)),
                            static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8))};
    auto reply = model->control(setup, setup.in() ? std::span<const std::uint8_t>{}
                                                   : std::span<const std::uint8_t>(bytes + 8, setup.length));
    // An empty reply means the model hasn't answered, so the request stays in flight like any
    // unfinished transfer.
    done = reply.has_value();
    if (done) answer_control(*urb, reply);
  } else {
    done = model->transfer(*urb);
  }
  std::lock_guard lock(mutex_);
  // Looked up again because the node may have been closed while the lock was released, which would
  // leave the earlier pointer dangling.
  Open* open = find_open(fd);
  if (open == nullptr) return EBADF;
  if (done) {
    push_reaped(*open, urb);
  } else {
    open->in_flight.push_back(urb);
  }
  return 0;
}

int FakeUsbKernel::reap_urb_ndelay(int fd, usb::Urb** urb) {
  std::lock_guard lock(mutex_);
  Open* open = find_open(fd);
  if (open == nullptr) return EBADF;
  const bool unplugged = devices_[open->device]->unplugged;
  // Transfers cut off by an unplug are handed out first; ENODEV appears only once the list is
  // empty.
  if (open->reaped.empty()) return unplugged ? ENODEV : EAGAIN;
  *urb = open->reaped.front();
  open->reaped.erase(open->reaped.begin());
  // Reading resets the eventfd so that polling stops reporting it. After an unplug it is left
  // readable, so the reaper wakes again and gets ENODEV.
  if (open->reaped.empty() && !unplugged) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
  }
  return 0;
}

int FakeUsbKernel::discard_urb(int fd, usb::Urb* urb) {
  std::lock_guard lock(mutex_);
  Open* open = find_open(fd);
  if (open == nullptr) return EBADF;
  Device& d = *devices_[open->device];
  if (d.unplugged) return ENODEV;
  // Logged before the search, so discarding a transfer that has already finished is recorded as
  // well, although it returns EINVAL.
  d.discarded.push_back(urb);
  auto it = std::find(open->in_flight.begin(), open->in_flight.end(), urb);
  if (it == open->in_flight.end()) return EINVAL;
  if (hold_discards_.load()) return 0;  // given back later, through `complete`
  open->in_flight.erase(it);
  // A cancelled transfer still has to be reaped: it comes back with -ENOENT and no data.
  urb->status = -ENOENT;
  urb->actual_length = 0;
  push_reaped(*open, urb);
  return 0;
}

int FakeUsbKernel::disconnect_claim(int fd, unsigned interface) {
  std::lock_guard lock(mutex_);
  Open* open = find_open(fd);
  if (open == nullptr) return EBADF;
  Device& d = *devices_[open->device];
  if (d.unplugged) return ENODEV;
  const bool exists = std::any_of(d.spec.interfaces.begin(), d.spec.interfaces.end(),
                                  [&](const FakeInterface& i) { return i.number == interface; });
  if (!exists) return EINVAL;
  if (std::find(d.claimed_elsewhere.begin(), d.claimed_elsewhere.end(), interface) != d.claimed_elsewhere.end())
    return EBUSY;
  // All open nodes are searched, this one included, so claiming an interface twice through the
  // same descriptor also gives EBUSY.
  for (const auto& [ofd, other] : opens_) {
    if (other->device == open->device &&
        std::find(other->claimed.begin(), other->claimed.end(), interface) != other->claimed.end())
      return EBUSY;
  }
  open->claimed.push_back(interface);
  return 0;
}

int FakeUsbKernel::release_interface(int fd, unsigned interface) {
  std::lock_guard lock(mutex_);
  Open* open = find_open(fd);
  if (open == nullptr) return EBADF;
  auto it = std::find(open->claimed.begin(), open->claimed.end(), interface);
  if (it == open->claimed.end()) return EINVAL;
  // The claim is dropped even when the device is gone; ENODEV only tells the caller about the
  // unplug.
  open->claimed.erase(it);
  return devices_[open->device]->unplugged ? ENODEV : 0;
}

int FakeUsbKernel::reconnect_drivers(int fd, unsigned) {
  std::lock_guard lock(mutex_);
  return find_open(fd) == nullptr ? EBADF : 0;
}

// The synchronous form: it returns the byte count, or a negative errno on failure. Unlike a
// control Urb, request.data holds only the data, with no setup packet in front.
int FakeUsbKernel::control(int fd, const usb::ControlRequest& request) {
  std::shared_ptr<FakeUsbModel> model;
  {
    std::lock_guard lock(mutex_);
    Open* open = find_open(fd);
    if (open == nullptr) return -EBADF;
    Device& d = *devices_[open->device];
    if (d.unplugged) return -ENODEV;
    model = d.model;
  }
  // As in submit_urb, the model runs without the kernel's lock.
  const SetupPacket setup{request.request_type, request.request, request.value, request.index, request.length};
  auto* data = static_cast<std::uint8_t*>(request.data);
  auto reply = model->control(setup, setup.in() ? std::span<const std::uint8_t>{}
                                                 : std::span<const std::uint8_t>(data, request.length));
  // A model that gives no reply is reported as a timeout at once, without any waiting.
  if (!reply) return -ETIMEDOUT;
  if (!reply->has_value()) return -reply->error();
  if (!setup.in()) return request.length;
  const std::size_t n = std::min<std::size_t>(request.length, (*reply)->size());
  if (n > 0) std::memcpy(data, (*reply)->data(), n);
  return static_cast<int>(n);
}

void* FakeUsbKernel::map(int, std::size_t length, int& err) {
  // Counted before the refusal, so refused attempts are included.
  ++map_attempts_;
  if (refuse_mapping_) {
    err = ENOMEM;
    return nullptr;
  }
  // mmap rejects a length of zero, so one byte is mapped instead; unmap makes the same
  // substitution and the two must agree.
  void* p = ::mmap(nullptr, length == 0 ? 1 : length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    err = errno;
    return nullptr;
  }
  return p;
}

int FakeUsbKernel::unmap(void* address, std::size_t length) {
  return ::munmap(address, length == 0 ? 1 : length) == 0 ? 0 : errno;
}

// An eventfd signals by becoming readable, hence the input event.
std::uint32_t FakeUsbKernel::completion_events() const { return EPOLLIN; }

// Gives up the caller's reference and polls every millisecond until the kernel is gone, returning
// false if another owner still holds it at the limit. A null kernel counts as released.
bool release_when_unused(std::shared_ptr<FakeUsbKernel> kernel, std::chrono::milliseconds limit) {
  if (!kernel) return true;
  // The flag is copied out first because the kernel may be destroyed by the reset; without the
  // reset, this function's own reference would keep the kernel alive and the wait would always run
  // out.
  const auto gone = kernel->gone_.gone;
  kernel.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone->load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

InstalledFakeUsb::InstalledFakeUsb(std::shared_ptr<FakeUsbKernel>& kernel) : kernel_(kernel) {
  platform_.emplace(kernel_);
}

InstalledFakeUsb::~InstalledFakeUsb() {
  // The platform was built on the kernel, so it goes first; otherwise it could still hold a
  // reference during the wait below.
  platform_.reset();
  if (!release_when_unused(std::move(kernel_))) {
    std::fprintf(stderr, "the fake USB kernel is still in use: its directory stays behind\n");
  }
}

// ---- bulk source ----

void FakeBulkSource::fill(usb::Urb& urb) {
  auto* data = static_cast<std::uint8_t*>(urb.buffer);
  const std::uint32_t n = static_cast<std::uint32_t>(urb.buffer_length);
  // The first four bytes carry a running number that lets a reader detect gaps. A shorter buffer
  // has no room for it but still uses one up.
  if (n >= 4) std::memcpy(data, &sequence_, 4);
  ++sequence_;
  if (fill_pattern) {
    for (std::uint32_t i = 4; i < n; ++i) data[i] = counter_++;
  }
  urb.status = 0;
  urb.actual_length = static_cast<std::int32_t>(n);
  delivered_ += n;
}

bool FakeBulkSource::transfer(usb::Urb& urb) {
  if (urb.endpoint != endpoint_) {
    urb.status = -EPIPE;
    return true;
  }
  // In paced mode the transfer stays in flight until the thread completes it.
  if (paced_) return false;
  fill(urb);
  return true;
}

// The thread keeps a reference to kernel, so stop() must be called before the kernel is destroyed.
void FakeBulkSource::start_paced(FakeUsbKernel& kernel, std::size_t device, double bytes_per_second,
                                 std::size_t fifo_bytes) {
  paced_ = true;
  thread_ = std::thread([this, &kernel, device, bytes_per_second, fifo_bytes] {
    const auto start = std::chrono::steady_clock::now();
    double queued = 0;  // bytes in the device FIFO
    auto last = start;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const auto now = std::chrono::steady_clock::now();
      // A real dongle fills its FIFO evenly; this thread can be held off by a loaded host and
      // would then deliver a burst the reader never had a chance to take. Such a gap (over 20 ms)
      // is skipped rather than counted as lost.
      const double elapsed = std::min(std::chrono::duration<double>(now - last).count(), 0.020);
      queued += elapsed * bytes_per_second;
      last = now;
      for (;;) {
        const std::size_t took = kernel.complete(device, endpoint_, 1, [&](usb::Urb& urb) {
          // A transfer is completed only when the FIFO can fill it whole; until then it stays in
          // flight.
          if (queued < urb.buffer_length) return false;
          fill(urb);
          queued -= urb.buffer_length;
          return true;
        });
        if (took == 0) break;
      }
      if (queued > static_cast<double>(fifo_bytes)) {
        // With a FIFO of 65,536 bytes and 70,000 queued, 4,464 are counted as lost and the level
        // returns to 65,536.
        lost_ += static_cast<std::uint64_t>(queued - static_cast<double>(fifo_bytes));
        queued = static_cast<double>(fifo_bytes);
      }
    }
  });
}

void FakeBulkSource::stop() {
  stop_ = true;
  // The check makes stop() harmless when no thread was started or it has already been joined.
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvat::testing
