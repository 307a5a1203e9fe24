/*
 * Serves arbitrary gRPC method paths with blocking handlers on top of the callback API. For each
 * call CreateReactor builds a shared CallState, a Reactor that gRPC drives, and a thread that
 * waits for the request, records the call and runs the handler. The reactor callbacks set flags in
 * the state under its mutex and notify its condition variable, which is how the handler side
 * learns of reads, writes and cancellation. To stop, the server first cancels the calls, then
 * joins the handler threads, and only then is released.
 */
#include "tests/support/test_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>

#include "tests/support/call_state.h"
#include "tests/support/reactor_turn.h"

// The gRPC library keeps the algorithms a peer accepts (its
// grpc-accept-encoding header) out of the metadata it hands to servers; it
// exports this accessor for its own tests, as a bit set indexed by
// grpc_compression_algorithm.
uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace tolvek_test {

namespace {

std::string dump(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped reads as an empty request.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(std::shared_ptr<CallState> state) : state_(std::move(state)) {
    // The state must point to the reactor before StartRead, because OnReadDone may run on another
    // thread as soon as the read is started.
    state_->reactor = this;
    tolvek_protocol::handing_over(this);
    StartRead(&state_->in);
  }
  void OnReadDone(bool ok) override {
    ReactorTurn turn(this);
    std::lock_guard lk(state_->mu);
    state_->read_done = true;
    state_->read_ok = ok;
    state_->cv.notify_all();
  }
  void OnWriteDone(bool ok) override {
    ReactorTurn turn(this);
    std::lock_guard lk(state_->mu);
    // Sends the rest of a batch from the callback without waking the handler thread. With three
    // messages and `batch_next` at 1, this completion writes message 1, the next writes message 2,
    // and the one after that falls through. `write_pending` stays true until then, or until a
    // write fails or the call is cancelled.
    if (ok && state_->batch && state_->batch_next < state_->batch->size() && !state_->cancelled) {
      grpc::Slice slice((*state_->batch)[state_->batch_next++]);
      // The buffer lives in the shared state because gRPC needs it until the next OnWriteDone; a
      // local one would be gone by then.
      state_->out = grpc::ByteBuffer(&slice, 1);
      tolvek_protocol::handing_over(this);
      StartWrite(&state_->out);
      return;
    }
    state_->write_pending = false;
    if (!ok) state_->write_failed = true;
    state_->cv.notify_all();
  }
  void OnSendInitialMetadataDone(bool /*ok*/) override {
    ReactorTurn turn(this);
    std::lock_guard lk(state_->mu);
    state_->headers_pending = false;
    state_->cv.notify_all();
  }
  void OnCancel() override {
    ReactorTurn turn(this);
    std::lock_guard lk(state_->mu);
    state_->cancelled = true;
    state_->cv.notify_all();
  }
  void OnDone() override {
    tolvek_protocol::taken_over(this);
    // OnDone is the last callback of a reactor, so it can delete itself. The handler thread holds
    // its own reference to the state and may outlive it.
    delete this;
  }

 private:
  std::shared_ptr<CallState> state_;
};

}  // namespace

class TestServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(TestServer* owner) : owner_(owner) {}

  // Runs on a gRPC thread and must not block, so it only copies what the log needs and leaves the
  // waiting to the handler thread.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto state = std::make_shared<CallState>();
    state->method = ctx->method();
    const auto& md = ctx->client_metadata();
    // A client may send the header more than once, hence the range. The values are copied because
    // the metadata belongs to the call's context.
    for (auto [it, end] = md.equal_range("authorization"); it != end; ++it)
      state->authorization.emplace_back(it->second.data(), it->second.size());
    const uint32_t accepted = grpc_call_test_only_get_encodings_accepted_by_peer(ctx->c_call());
    for (int a = 0; a < GRPC_COMPRESS_ALGORITHMS_COUNT; ++a) {
      const char* name = nullptr;
      // Bit `a` stands for algorithm number `a`: a set of 5 (binary 101) selects the algorithms 0
      // and 2.
      if ((accepted >> a & 1u) != 0 &&
          grpc_compression_algorithm_name(static_cast<grpc_compression_algorithm>(a), &name) != 0) {
        state->accept_encoding.emplace_back(name);
      }
    }
    state->context = ctx;
    auto* reactor = new Reactor(state);
    spawn(std::move(state));
    return reactor;
  }

  // Joins every handler thread (after the gRPC server has shut down).
  void join_all() {
    std::vector<Worker> workers;
    {
      std::lock_guard lk(mu_);
      // The list is taken out under the lock and joined outside it, so a slow handler does not
      // keep `mu_` locked.
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void spawn(std::shared_ptr<CallState> state) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, state, done] {
      run(state);
      // Set as the thread's last step, so joining a worker whose flag is true takes hardly any
      // time.
      done->store(true);
    });
    std::lock_guard lk(mu_);
    // Reap the threads of finished calls so long tests do not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    workers_.push_back(Worker{std::move(t), std::move(done)});
  }

  void run(const std::shared_ptr<CallState>& state) {
    {
      std::unique_lock lk(state->mu);
      // Waits for the read to end either way or for a cancellation. Without a message the request
      // stays empty, and the call is still recorded and handled.
      state->cv.wait(lk, [&] { return state->read_done || state->cancelled; });
      if (state->read_done && state->read_ok) state->request = dump(state->in);
    }
    Call call(state);
    owner_->record(call);
    // Read without a lock from many threads: the map is filled before the server starts and not
    // changed afterwards.
    auto it = owner_->handlers_.find(call.method());
    if (it == owner_->handlers_.end()) {
      call.finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no handler for " + call.method()));
      return;
    }
    it->second(call);
    // Runs after every handler that returns, so a handler that is done need not send the OK status
    // itself.
    call.finish(grpc::Status::OK);
  }

  TestServer* owner_;
  std::mutex mu_;
  std::vector<Worker> workers_;
};

TestServer::TestServer(ListenOn listen, std::map<std::string, Handler> handlers)
    : handlers_(std::move(handlers)), service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (listen.tls) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({listen.tls->private_key_pem, listen.tls->cert_chain_pem});
    creds = grpc::SslServerCredentials(opts);
  }
  int port = 0;
  builder.AddListeningPort(listen.address, creds, &port);
  builder.RegisterCallbackGenericService(service_.get());
  // Calls can arrive from this point on, which is why the handlers and the service are set up in
  // the initializer list.
  server_ = builder.BuildAndStart();
  if (!server_) {
    std::fprintf(stderr, "test server: cannot listen on %s\n", listen.address.c_str());
    std::abort();
  }
  const bool unix_socket = listen.address.rfind("unix:", 0) == 0;
  port_ = unix_socket ? 0 : port;
  if (unix_socket) {
    endpoint_ = listen.address;
  } else {
    const auto colon = listen.address.rfind(':');
    endpoint_ = listen.address.substr(0, colon) + ":" + std::to_string(port);
  }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (!server_) return;
  // A deadline of now cancels every call in flight at once; the handlers
  // see the cancellation, finish, and Shutdown returns.
  server_->Shutdown(std::chrono::system_clock::now());
  // Handlers use the service, the map and the log, so their threads must end before any of these
  // is destroyed.
  service_->join_all();
  server_->Wait();
  // The null pointer makes a second stop() return at once, as when the destructor follows an
  // explicit stop.
  server_.reset();
}

void TestServer::record(const Call& call) {
  std::lock_guard lk(log_mu_);
  log_.push_back(RecordedCall{call.method(), call.request(), call.authorization(), call.accept_encoding()});
}

std::vector<RecordedCall> TestServer::calls() const {
  std::lock_guard lk(log_mu_);
  // Returns a copy, so the caller can look through it while further calls are being recorded.
  return log_;
}

std::vector<RecordedCall> TestServer::calls(const std::string& method) const {
  std::lock_guard lk(log_mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : log_)
    if (c.method == method) out.push_back(c);
  return out;
}

void TestServer::clear_calls() {
  std::lock_guard lk(log_mu_);
  log_.clear();
}

}  // namespace tolvek_test
