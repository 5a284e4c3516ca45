# The MMdnn IR message: protoc (from grpcio-tools in the build environment)
# compiles schema/mmdnn_graph.proto into a descriptor set, which
# zorvane_kfm.mmdnn_ir loads into the installed protobuf runtime.
set(MMDNN_IR_DESCRIPTOR ${CMAKE_BINARY_DIR}/generated/mmdnn_graph.desc)
add_custom_command(
  OUTPUT ${MMDNN_IR_DESCRIPTOR}
  COMMAND ${Python_EXECUTABLE} -m grpc_tools.protoc -I ${CMAKE_SOURCE_DIR}/schema
          --descriptor_set_out=${MMDNN_IR_DESCRIPTOR} mmdnn_graph.proto
  DEPENDS ${CMAKE_SOURCE_DIR}/schema/mmdnn_graph.proto
  COMMENT "protoc mmdnn_graph.proto")
add_custom_target(mmdnn_ir_descriptor ALL DEPENDS ${MMDNN_IR_DESCRIPTOR})
install(FILES ${MMDNN_IR_DESCRIPTOR} DESTINATION zorvane_kfm)
