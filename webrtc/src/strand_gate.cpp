#include "strand_gate.hpp"

#include <mutex>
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

  const std::shared_ptr<StrandGate::Shutdown>& shared() const { return shutdown_; }

  void enlist(const std::shared_ptr<StrandGate>& gate) {
    {
      std::lock_guard lock(shutdown_->mutex);
      if (!shutdown_->begun) {
        std::erase_if(gates_, [](const std::weak_ptr<StrandGate>& g) { return g.expired(); });
        gates_.push_back(gate);
        return;
      }
    }
    gate->shut();
  }

  // A gate going as this runs may have left `gates_` out of reach already: it lets go of its
  // strand before `begun` is set (this waits for it) or leaves it alone after.
  void shutdown() override {
    std::vector<std::weak_ptr<StrandGate>> gates;
    {
      std::lock_guard lock(shutdown_->mutex);
      shutdown_->begun = true;
      gates.swap(gates_);
    }
    for (const auto& weak : gates)
      if (auto gate = weak.lock()) gate->shut();
  }

 private:
  std::shared_ptr<StrandGate::Shutdown> shutdown_ = std::make_shared<StrandGate::Shutdown>();
  std::vector<std::weak_ptr<StrandGate>> gates_;
};

// Strands and I/O objects whose gate went as their context shut down: their service may be
// freed, so they are kept, never destroyed (a reference reachable to the end, not a leak).
std::mutex abandoned_mutex;
std::vector<StrandGate::Strand*>* abandoned = new std::vector<StrandGate::Strand*>;
std::vector<std::shared_ptr<void>>* abandoned_objects = new std::vector<std::shared_ptr<void>>;

}  // namespace

std::shared_ptr<StrandGate> StrandGate::open(boost::asio::any_io_executor executor) {
  auto strand = boost::asio::make_strand(std::move(executor));
  auto& service = boost::asio::use_service<GateService>(boost::asio::query(strand, boost::asio::execution::context));
  auto gate = std::make_shared<StrandGate>(std::move(strand), service.shared());
  service.enlist(gate);
  return gate;
}

StrandGate::~StrandGate() {
  std::lock_guard lock(mutex_);
  if (!strand_ || !shutdown_) return;
  std::lock_guard down(shutdown_->mutex);
  if (!shutdown_->begun) {
    strand_.reset();
    return;
  }
  std::lock_guard keep(abandoned_mutex);
  abandoned->push_back(new Strand(std::move(*strand_)));
}

void StrandGate::let_go_erased(std::shared_ptr<void> object) {
  if (!shutdown_) return;  // a gate of no context's: the object goes here
  std::lock_guard down(shutdown_->mutex);
  if (!shutdown_->begun) {
    object.reset();
    return;
  }
  std::lock_guard keep(abandoned_mutex);
  abandoned_objects->push_back(std::move(object));
}

}  // namespace corvat::webrtc
