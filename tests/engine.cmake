# The inference engine's tests build small ONNX models of their own; one runs the real model.
target_link_libraries(tst_network PRIVATE onnx_proto protobuf::libprotobuf)
target_link_libraries(tst_engine_model PRIVATE onnx_proto protobuf::libprotobuf)
set_tests_properties(engine_model PROPERTIES LABELS model)
