/*
 * Serves any method through one generic callback service, with no generated stubs. For each call
 * gRPC asks the Service for a Reactor, which reads one message, records the call, copies the
 * method's reply, then writes its messages one at a time and finishes with the status. The scripts
 * and records live in the Service behind its mutex, shared by gRPC's threads and the tests' calls
 * to script() and calls().
 */
#include "common/scripted_grpc_server.h"

#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace tolvek_test {

class ScriptedGrpcServer::Service final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  mutable std::mutex mutex;
  std::map<std::string, ScriptedReply> scripts;
  std::vector<RecordedCall> calls;
};

namespace {

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(ScriptedGrpcServer::Service* service, grpc::GenericCallbackServerContext* context)
      : service_(service), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    RecordedCall call;
    call.method = context_->method();
    // When no message arrives, the call is still recorded, with an empty request.
    if (ok) {
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      for (const auto& s : slices) call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    auto range = context_->client_metadata().equal_range("authorization");
    for (auto it = range.first; it != range.second; ++it) {
      call.authorization.emplace_back(it->second.data(), it->second.size());
    }
    {
      std::lock_guard lock(service_->mutex);
      // Recorded before any reply goes out, so a client that has its answer finds the call in
      // calls().
      service_->calls.push_back(call);
      auto found = service_->scripts.find(call.method);
      if (found != service_->scripts.end()) {
        // A copy, so scripting the method again does not change a call under way, and the delay is
        // spent without the lock.
        reply_ = found->second;
      } else {
        reply_.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
      }
    }
    if (reply_.hang) return;
    if (reply_.delay.count() > 0) std::this_thread::sleep_for(reply_.delay);
    write_next();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    write_next();
  }

  void OnCancel() override {
    // Limited to hanging calls: the others are finished by write_next or OnWriteDone, and a
    // reactor may be finished only once.
    if (reply_.hang) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  void write_next() {
    if (next_ >= reply_.messages.size()) {
      Finish(reply_.status);
      return;
    }
    // gRPC takes one write at a time and needs response_ intact until OnWriteDone, which comes
    // back here. With two messages, the third call finds next_ at 2 and finishes.
    const std::string& bytes = reply_.messages[next_++];
    grpc::Slice slice(bytes);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&response_);
  }

  ScriptedGrpcServer::Service* service_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  ScriptedReply reply_;
  std::size_t next_ = 0;
};

}  // namespace

grpc::ServerGenericBidiReactor* ScriptedGrpcServer::Service::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new Reactor(this, context);
}

ScriptedGrpcServer::ScriptedGrpcServer(std::string address, std::optional<ServerTls> tls)
    : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  builder.AddListeningPort(address, credentials, &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // Large enough for the client's own receive limit to be the one tested.
  builder.SetMaxSendMessageSize(128 * 1024 * 1024);
  // port_ is filled in by this call, so the endpoint text has to be built after it.
  server_ = builder.BuildAndStart();
  if (address.rfind("unix:", 0) == 0) {
    endpoint_ = address;
  } else {
    endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
  }
}

ScriptedGrpcServer::~ScriptedGrpcServer() {
  // Calls still open after one second are cancelled, which ends hanging ones through OnCancel.
  // Wait then returns before the Service they use is destroyed.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

void ScriptedGrpcServer::script(const std::string& method, ScriptedReply reply) {
  std::lock_guard lock(service_->mutex);
  service_->scripts[method] = std::move(reply);
}

std::vector<RecordedCall> ScriptedGrpcServer::calls() const {
  std::lock_guard lock(service_->mutex);
  return service_->calls;
}

}  // namespace tolvek_test
