#include "protocol/message_bytes.h"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace tolvek_protocol {

namespace {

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

}  // namespace tolvek_protocol
