# The inference engine on the real model; it builds small ONNX models of its own.
target_link_libraries(tst_engine_model PRIVATE onnx_proto protobuf::libprotobuf)
set_tests_properties(engine_model PROPERTIES LABELS model)
