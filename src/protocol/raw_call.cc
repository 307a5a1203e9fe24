#include "protocol/raw_call.h"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace tolvek_protocol {

namespace {

// Tags of the one operation in flight; only their identity matters.
void* const kOpTag = reinterpret_cast<void*>(1);

// True when `message`, or a message inside it, holds an unknown field whose
// number the message's type declares: that field came with the wrong wire
// type.
bool has_mistyped_field(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (has_mistyped_field(reflection->GetRepeatedMessage(message, field, i))) return true;
      }
    } else if (has_mistyped_field(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

// The gRPC library answers whether a call's response was trailers-only (the
// status without response headers) only through its callback reactors; a
// reactor that never runs a call asks it about ours.
class TrailersOnlyProbe final : public grpc::internal::ClientReactor {
 public:
  void OnDone(const grpc::Status& /*status*/) override {}
};

}  // namespace

grpc::ByteBuffer serialize_request(const google::protobuf::MessageLite& message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

bool ended_trailers_only(grpc::ClientContext& context) {
  grpc_call* call = context.c_call();
  return call != nullptr && TrailersOnlyProbe().InternalTrailersOnly(call);
}

grpc::Status parse_message(grpc::ByteBuffer& bytes, google::protobuf::Message& message) {
  grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok() || !message.ParseFromZeroCopyStream(&reader) || has_mistyped_field(message)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse the response message.");
  }
  return grpc::Status::OK;
}

tolvek_core::Result<std::unique_ptr<RawCall>, grpc::Status> RawCall::start(
    const std::shared_ptr<grpc::Channel>& channel, std::string_view method,
    const TokenInterceptor& interceptor, const google::protobuf::MessageLite& request,
    const tolvek_runtime::CancelToken& cancel) {
  Metadata metadata;
  auto intercepted = interceptor.call(metadata);
  if (!intercepted.ok()) return tolvek_core::Err{std::move(intercepted).error()};

  std::unique_ptr<RawCall> call(new RawCall());
  for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
  grpc::GenericStub stub(channel);
  call->call_ = stub.PrepareCall(&call->context_, std::string(method), &call->queue_);
  call->started_ = true;
  // Registered before the call starts, so a token cancelled already cancels
  // the call at once.
  grpc::ClientContext* context = &call->context_;
  call->on_cancel_ = cancel.on_cancel([context] { context->TryCancel(); });

  call->call_->StartCall(kOpTag);
  if (!call->wait()) {
    call->start_failed_ = true;
    call->finish();
    return call;
  }
  // A failed write means the server already ended the call; reading on
  // collects whatever it sent and then its status.
  call->call_->WriteLast(serialize_request(request), grpc::WriteOptions(), kOpTag);
  call->wait();
  return call;
}

RawCall::~RawCall() {
  on_cancel_.reset();
  if (started_ && !finished_) {
    context_.TryCancel();
    settle_read();
    grpc::Status ignored;
    call_->Finish(&ignored, kOpTag);
    wait();
  }
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool RawCall::wait() {
  void* tag = nullptr;
  bool ok = false;
  if (!queue_.Next(&tag, &ok)) return false;  // never: the queue is shut down only above
  return ok;
}

void RawCall::finish() {
  grpc::Status status;
  call_->Finish(&status, kOpTag);
  wait();
  finished_ = true;
  if (!final_) final_ = remap_client_status(std::move(status));
}

bool RawCall::refused() {
  if (!finished_ || received_ || final_->ok()) return false;
  if (start_failed_) return true;
  return ended_trailers_only(context_);
}

void RawCall::fail(grpc::Status status) {
  if (finished_) return;
  final_ = std::move(status);
  context_.TryCancel();
  settle_read();
  finish();
}

tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> RawCall::next() {
  if (finished_) return outcome();
  if (!read_pending_) start_read();
  return complete_read(wait());
}

std::optional<tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status>> RawCall::next_ready() {
  if (finished_) return outcome();
  if (!read_pending_) start_read();
  // A deadline already past takes what the queue holds and waits for
  // nothing; an unfinished read stays in flight for the next call.
  void* tag = nullptr;
  bool ok = false;
  if (queue_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) != grpc::CompletionQueue::GOT_EVENT) {
    return std::nullopt;
  }
  return complete_read(ok);
}

void RawCall::start_read() {
  read_buffer_.Clear();
  call_->Read(&read_buffer_, kOpTag);
  read_pending_ = true;
}

tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> RawCall::complete_read(bool ok) {
  read_pending_ = false;
  if (!ok) {
    finish();
    return outcome();
  }
  received_ = true;
  if (read_buffer_.Length() <= kMaxReceiveMessageBytes) {
    return std::optional<grpc::ByteBuffer>(std::move(read_buffer_));
  }
  fail(message_too_large(read_buffer_.Length()));
  return outcome();
}

void RawCall::settle_read() {
  if (!read_pending_) return;
  wait();
  read_pending_ = false;
}

tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> RawCall::outcome() const {
  if (final_->ok()) return std::optional<grpc::ByteBuffer>();
  return tolvek_core::Err{*final_};
}

grpc::Status unary_call(const std::shared_ptr<grpc::Channel>& channel, std::string_view method,
                        const TokenInterceptor& interceptor, const google::protobuf::MessageLite& request,
                        google::protobuf::Message& response, const tolvek_runtime::CancelToken& cancel) {
  auto started = RawCall::start(channel, method, interceptor, request, cancel);
  if (!started.ok()) return std::move(started).error();
  RawCall& call = **started;
  auto first = call.next();
  if (!first.ok()) return std::move(first).error();
  if (!first->has_value()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
  }
  grpc::Status parsed = parse_message(**first, response);
  if (!parsed.ok()) {
    call.fail(parsed);
    return parsed;
  }
  // The call's own status still decides: a message followed by an error
  // status is that error. Further messages are not read as answers.
  while (true) {
    auto more = call.next();
    if (!more.ok()) return std::move(more).error();
    if (!more->has_value()) return grpc::Status::OK;
  }
}

}  // namespace tolvek_protocol
