// Bulk IN streaming through the USB library over the fake kernel: the RTL-SDR's path from the
// kernel's completed URBs to the reader's hands (event thread, reap, wake-up, resubmit).
//
// BM_BulkStream: as fast as the host can go, 16 KiB transfers (8192 complex 8-bit samples),
// 15 in flight; counters give samples per second, CPU per Msps (the whole process: reader,
// event thread and the fake kernel's completions) and heap allocations per transfer.
// BM_BulkPaced3200ksps: the dongle's real pace; cpu_pct is the share of one core the whole process
// uses, lib_cpu_pct that of the reader and the event thread alone (the fake's pacing thread wakes
// every 500 µs and is not part of the library).
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <new>

#include <benchmark/benchmark.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/fake_usb.hpp"
#include "corvat/usb/device.hpp"
#include "corvat/usb/transfer.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

// CPU time of one thread of this process, by its kernel thread id.
double thread_cpu_seconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // per-thread sched clock
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t thread_named(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  pid_t found = 0;
  while (auto* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return found;
}

// The library's share: the reading thread and the event thread (not the fake device's pacer).
double library_cpu_seconds() { return thread_cpu_seconds(::gettid()) + thread_cpu_seconds(thread_named("varnel-events")); }

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr std::uint32_t transfer_bytes = 16384;
constexpr int in_flight = 15;

struct Stream {
  std::shared_ptr<corvat::testing::FakeUsbKernel> kernel = std::make_shared<corvat::testing::FakeUsbKernel>();
  corvat::testing::InstalledFakeUsb use{kernel};
  std::shared_ptr<corvat::testing::FakeBulkSource> source = std::make_shared<corvat::testing::FakeBulkSource>(0x81);
  std::size_t id;
  std::shared_ptr<corvat::usb::UsbInterface> iface;
  std::optional<corvat::usb::UsbEndpoint> ep;

  Stream() {
    corvat::base::log::set_filter("warn");
    corvat::testing::FakeUsbDeviceSpec spec;
    spec.vendor_id = 0x0bda;
    spec.product_id = 0x2838;
    spec.interfaces = {corvat::testing::FakeInterface(0, {{0x81, 2, 512}})};
    source->fill_pattern = false;  // the library's cost, not the fake's memset
    id = kernel->add_device(spec, source);
    auto device = *(*corvat::usb::list_devices())[0].open();
    iface = *device->detach_and_claim_interface(0);
    ep.emplace(*iface->endpoint(0x81, corvat::usb::TransferType::Bulk));
    for (int i = 0; i < in_flight; ++i) ep->submit(ep->allocate(transfer_bytes));
  }

  std::uint64_t step() {
    auto done = ep->wait_next_complete(std::chrono::seconds(1));
    if (!done) return 0;
    const std::uint64_t n = done->buffer.len();
    ep->submit(std::move(done->buffer));
    return n;
  }
};

void BM_BulkStream(benchmark::State& state) {
  Stream stream;
  for (int i = 0; i < 1000; ++i) stream.step();  // warm up: records and buffers settle
  std::uint64_t bytes = 0;
  const auto allocations_before = allocations.load();
  const double cpu_before = cpu_seconds();
  for (auto _ : state) bytes += stream.step();
  const double cpu = cpu_seconds() - cpu_before;
  const double samples = static_cast<double>(bytes) / 2.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["cpu_s_per_Msps"] = cpu / (samples / 1e6);
  state.counters["cpu_pct_at_3.2Msps"] = 100.0 * 3.2 * cpu / (samples / 1e6);
  state.counters["allocs_per_transfer"] =
      static_cast<double>(allocations.load() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BulkStream)->MinTime(2.0)->UseRealTime();

void BM_BulkPaced3200ksps(benchmark::State& state) {
  Stream stream;
  stream.source->start_paced(*stream.kernel, stream.id, 6'400'000.0, 2 * transfer_bytes);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    const double lib_before = library_cpu_seconds();
    std::uint64_t bytes = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) bytes += stream.step();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_pct"] = 100.0 * (cpu_seconds() - cpu_before) / wall;
    state.counters["lib_cpu_pct"] = 100.0 * (library_cpu_seconds() - lib_before) / wall;
    state.counters["Msps"] = static_cast<double>(bytes) / 2.0 / wall / 1e6;
  }
  state.counters["lost_bytes"] = static_cast<double>(stream.source->lost_bytes());
  stream.source->stop();
}
BENCHMARK(BM_BulkPaced3200ksps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
