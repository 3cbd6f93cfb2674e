// A simulated Icom network radio on a loopback address, written from the wire format.
// Its control port answers the are-you-there / are-you-ready handshake, a login (token
// granted for the right user and password, refused otherwise), and after the token
// confirmation sends one capabilities reply and the stream status with its CI-V and audio
// ports. It records every control request it receives.
// Its CI-V port answers a frequency read (command 0x03) with its frequency and any other
// command addressed to it with OK (0xFB); its audio port sends 960 samples every 20 ms once
// the client is up there, and records the transmit audio it gets. It can lose the first CI-V
// requests, send no audio, go silent and answer again, or come back on the same port after it
// was destroyed.
//
//   testing::IcomNetSim sim({.address = "127.26.1.1", .user = "op", .password = "pw"});
//   ... connect the client to sim.address(), sim.control_port() ...
//   auto seen = sim.requests();                     // datagrams of type 0 with a payload
//
// `IcomNetControlModel` is the same radio without a socket, for in-process fakes:
//
//   IcomNetControlModel radio(config);
//   for (auto& reply : radio.answer(datagram)) send(reply);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvat::testing {

struct IcomNetSimConfig {
  std::string address = "127.0.0.1";
  std::string user;
  std::string password;
  std::string radio_name = "IC-705";
  std::uint8_t civ_addr = 0xA4;
  std::uint16_t common_cap = 0x8010;
  std::uint16_t tx_sample_caps = 2;
  // 0: the simulator's own CI-V / audio port, served; otherwise reported as given and not served.
  std::uint16_t civ_port = 0;
  std::uint16_t audio_port = 0;
  std::uint64_t frequency = 14'074'000;  // what a CI-V frequency read returns
  std::int16_t audio_sample = 0x1000;    // every sample of the receive audio
  bool answer_login = true;
  bool status_before_caps = false;  // a radio that reports its status first
  bool answer_confirm = true;       // send capabilities (and status) after the token confirmation
  std::string in_use_by = {};       // another client holds the radio: a connection-info reply says so
  std::uint16_t control_port = 0;   // 0: any free port; a fixed one lets a radio come back where it was
  std::size_t drop_civ = 0;         // the first CI-V data packets received are lost on the way
  bool send_audio = true;           // false: a radio with no sound input, only pings on its audio port
  bool keyed = false;               // transmitting from the start (a rig left keyed behind its server)
};

// The control port's answers, datagram by datagram.
class IcomNetControlModel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  explicit IcomNetControlModel(IcomNetSimConfig config) : config_(std::move(config)) {}
  // The datagrams the radio sends back for one it received.
  std::vector<Bytes> answer(const Bytes& d);
  const IcomNetSimConfig& config() const noexcept { return config_; }

  static constexpr std::uint32_t token = 0x5EED1234;
  static constexpr std::uint32_t radio_id = 0x0A0B0C0D;

 private:
  IcomNetSimConfig config_;
  std::uint16_t seq_ = 1;
};

class IcomNetSim {
 public:
  explicit IcomNetSim(IcomNetSimConfig config);
  ~IcomNetSim();
  IcomNetSim(const IcomNetSim&) = delete;
  IcomNetSim& operator=(const IcomNetSim&) = delete;

  std::uint16_t control_port() const noexcept { return control_.port; }
  std::uint16_t civ_port() const noexcept { return civ_.port; }
  std::uint16_t audio_port() const noexcept { return audio_.port; }
  const std::string& address() const noexcept { return config_.address; }
  // Control requests received (type 0, longer than 16 bytes), in order.
  std::vector<std::vector<std::uint8_t>> requests() const;
  // Every datagram's type received, in order.
  std::vector<std::uint16_t> types() const;
  // Sends a datagram to the client's control socket (after it has spoken).
  void send(const std::vector<std::uint8_t>& datagram);
  // CI-V frames that arrived in data packets on the CI-V port, in order.
  std::vector<std::vector<std::uint8_t>> civ_frames() const;
  // Transmit audio packets that arrived on the audio port, whole, in order.
  std::vector<std::vector<std::uint8_t>> tx_audio() const;
  // Stops answering anything (a radio gone silent), and answers again.
  void go_silent() { silent_ = true; }
  void resume() { silent_ = false; }
  // The transmit state, as the CI-V PTT command (0x1C 0x00) last set it.
  bool keyed() const noexcept { return keyed_; }

  static constexpr std::uint32_t token = IcomNetControlModel::token;
  static constexpr std::uint32_t radio_id = IcomNetControlModel::radio_id;

 private:
  // One UDP port of the radio and the client that last spoke to it.
  struct Port {
    int fd = -1;
    std::uint16_t port = 0;
    bool have_client = false;
    std::vector<std::uint8_t> client_addr;  // sockaddr_in bytes
    std::uint32_t client_id = 0;
  };
  void run(std::stop_token stop);
  void reply(Port& port, std::vector<std::uint8_t> d);
  void send_on(Port& port, const std::vector<std::uint8_t>& d);
  // Reads one datagram of a port, if any is waiting; records the client.
  bool take(Port& port, std::vector<std::uint8_t>& d);
  void answer_civ(const std::vector<std::uint8_t>& d);
  void answer_audio(const std::vector<std::uint8_t>& d);
  void send_audio();

  IcomNetSimConfig config_;
  IcomNetControlModel model_;
  Port control_;
  Port civ_;
  Port audio_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<std::uint16_t> types_;
  std::vector<std::vector<std::uint8_t>> civ_frames_;
  std::vector<std::vector<std::uint8_t>> tx_audio_;
  std::size_t civ_dropped_ = 0;
  std::uint16_t civ_seq_ = 1;
  std::uint16_t civ_counter_ = 0;
  std::uint16_t audio_seq_ = 1;
  bool audio_up_ = false;
  std::atomic<bool> silent_{false};
  std::atomic<bool> keyed_{false};
  std::jthread thread_;
};

}  // namespace corvat::testing
