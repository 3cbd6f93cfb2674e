#include "strand_gate.hpp"

#include <vector>

#include <boost/asio/execution_context.hpp>

namespace corvat::webrtc {
namespace {

// Shuts the gates opened on one execution context when the context shuts down. Services shut
// down in the reverse order of their making, and this one is made after the scheduler and the
// strands' own service: every gate is shut while both still stand.
class GateService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit GateService(boost::asio::execution_context& context) : service(context) {}

  void enlist(const std::shared_ptr<StrandGate>& gate) {
    {
      std::lock_guard lock(mutex_);
      if (!shut_down_) {
        std::erase_if(gates_, [](const std::weak_ptr<StrandGate>& g) { return g.expired(); });
        gates_.push_back(gate);
        return;
      }
    }
    gate->shut();
  }

  void shutdown() override {
    std::vector<std::weak_ptr<StrandGate>> gates;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      gates.swap(gates_);
    }
    for (const auto& weak : gates)
      if (auto gate = weak.lock()) gate->shut();
  }

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<StrandGate>> gates_;
};

}  // namespace

std::shared_ptr<StrandGate> StrandGate::open(boost::asio::any_io_executor executor) {
  auto gate = std::make_shared<StrandGate>(boost::asio::make_strand(std::move(executor)));
  auto& context = boost::asio::query(gate->strand(), boost::asio::execution::context);
  boost::asio::use_service<GateService>(context).enlist(gate);
  return gate;
}

}  // namespace corvat::webrtc
