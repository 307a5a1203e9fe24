# tolvek_protocol_proto: the C++ messages and gRPC service stubs generated from
# tolvek.proto at build time with protoc and grpc_cpp_plugin. Include them as
# "protocol/tolvek.pb.h" and "protocol/tolvek.grpc.pb.h". Generated code gets
# no project warnings, and consumers see its headers as system headers.

find_package(PkgConfig REQUIRED)
pkg_check_modules(TOLVEK_GRPC REQUIRED IMPORTED_TARGET grpc++ protobuf)
find_program(TOLVEK_PROTOC protoc REQUIRED)
find_program(TOLVEK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(tolvek_proto_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(tolvek_proto_src ${CMAKE_CURRENT_SOURCE_DIR}/tolvek.proto)
set(tolvek_proto_gen
    ${tolvek_proto_out}/protocol/tolvek.pb.cc
    ${tolvek_proto_out}/protocol/tolvek.pb.h
    ${tolvek_proto_out}/protocol/tolvek.grpc.pb.cc
    ${tolvek_proto_out}/protocol/tolvek.grpc.pb.h)

add_custom_command(
  OUTPUT ${tolvek_proto_gen}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tolvek_proto_out}
  COMMAND ${TOLVEK_PROTOC} --proto_path=${PROJECT_SOURCE_DIR}/src
          --cpp_out=${tolvek_proto_out} --grpc_out=${tolvek_proto_out}
          --plugin=protoc-gen-grpc=${TOLVEK_GRPC_CPP_PLUGIN}
          ${tolvek_proto_src}
  DEPENDS ${tolvek_proto_src} ${TOLVEK_PROTOC} ${TOLVEK_GRPC_CPP_PLUGIN}
  COMMENT "Generating C++ messages and gRPC stubs from tolvek.proto"
  VERBATIM)

add_library(tolvek_protocol_proto STATIC ${tolvek_proto_gen})
target_include_directories(tolvek_protocol_proto SYSTEM PUBLIC ${tolvek_proto_out})
target_link_libraries(tolvek_protocol_proto PUBLIC PkgConfig::TOLVEK_GRPC Threads::Threads)
