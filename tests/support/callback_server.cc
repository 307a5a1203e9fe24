/*
 * Serves each call with one self-deleting reactor driven by gRPC's callbacks, so an open call
 * blocks no thread. The service counts the call and creates its reactor, which at once starts
 * reading the request. When the read ends, the reactor either sends the answer with OK or leaves
 * the call open, in which case cancellation finishes it. The server's destructor relies on that
 * last path to end held calls.
 */
#include "tests/support/callback_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>

#include "tests/support/reactor_turn.h"

namespace tolvek_test {

namespace {

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Owns copies of what it uses: the library may run OnCancel and OnDone
  // after the server is gone.
  Reactor(std::optional<std::string> answer, std::shared_ptr<std::atomic<int>> cancelled)
      : answer_(std::move(answer)), cancelled_(std::move(cancelled)) {
    tolvek_protocol::handing_over(this);
    StartRead(&in_);
  }
  void OnReadDone(bool /*ok*/) override {
    ReactorTurn turn(this);
    if (!answer_) return;  // held until cancelled
    grpc::Slice slice(*answer_);
    out_ = grpc::ByteBuffer(&slice, 1);
    tolvek_protocol::handing_over(this);
    // `out_` is a member because the write is still in progress when this callback returns.
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnCancel() override {
    ReactorTurn turn(this);
    cancelled_->fetch_add(1);
    tolvek_protocol::handing_over(this);
    // Only a held call is finished here. With an answer, `OnReadDone` finishes the call, and a
    // reactor may be finished only once.
    if (!answer_) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    tolvek_protocol::taken_over(this);
    // OnDone is the last callback of a reactor, so nothing can use the object afterwards.
    delete this;
  }

 private:
  const std::optional<std::string> answer_;
  const std::shared_ptr<std::atomic<int>> cancelled_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

}  // namespace

class CallbackServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(CallbackServer* owner) : owner_(owner) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* /*ctx*/) override {
    owner_->started_.fetch_add(1);
    // The reactor gets its own copy of the answer and a share of the cancel counter, never a
    // pointer to the server.
    return new Reactor(owner_->answer_, owner_->cancelled_);
  }

 private:
  CallbackServer* owner_;
};

CallbackServer::CallbackServer(std::optional<std::string> answer)
    : answer_(std::move(answer)), service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port; `port` holds the chosen number once the server has
  // started.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) {
    std::fprintf(stderr, "callback server: cannot listen\n");
    std::abort();
  }
  endpoint_ = "127.0.0.1:" + std::to_string(port);
}

CallbackServer::~CallbackServer() {
  // A deadline of now cancels calls still open. Without one, shutdown would wait for held calls,
  // which end only by cancellation.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace tolvek_test
