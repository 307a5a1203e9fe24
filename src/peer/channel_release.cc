#include "peer/channel_release.h"

#include <utility>

#include "protocol/completion_driver.h"
#include "protocol/handover.h"

namespace tolvek_peer {

namespace {

// Keeps a connecting channel until the library completes its watch (the
// state left CONNECTING, or the grace passed); the library owns it until
// then, and it frees itself, with the channel, on the driver's thread.
class SettlingChannel final : public tolvek_protocol::CompletionOp {
 public:
  explicit SettlingChannel(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  void complete(bool /*ok*/) override { delete this; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// Owns the channel for the handles given out; its destructor runs where the
// last handle went.
class ReleaseOnSettle {
 public:
  explicit ReleaseOnSettle(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
  ReleaseOnSettle(const ReleaseOnSettle&) = delete;
  ReleaseOnSettle& operator=(const ReleaseOnSettle&) = delete;

  ~ReleaseOnSettle() {
    if (channel_->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_CONNECTING) return;
    // Held here too until the call returns: the watch may complete, and its
    // tag go, before it does. A state that changed since is reported at once.
    const std::shared_ptr<grpc::Channel> channel = std::move(channel_);
    tolvek_protocol::CompletionOp* tag = new SettlingChannel(channel);
    tolvek_protocol::handing_over(tag);
    channel->NotifyOnStateChange(GRPC_CHANNEL_CONNECTING, std::chrono::system_clock::now() + kSettleGrace,
                                 tolvek_protocol::CompletionDriver::global().queue(), tag);
  }

  grpc::Channel* get() const { return channel_.get(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

std::shared_ptr<grpc::Channel> settled_release(std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return channel;
  auto owner = std::make_shared<ReleaseOnSettle>(std::move(channel));
  grpc::Channel* raw = owner->get();
  return std::shared_ptr<grpc::Channel>(std::move(owner), raw);
}

}  // namespace tolvek_peer
