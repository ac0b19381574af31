# The segmentation tests: where the model is looked for, and which tests need it.
target_compile_definitions(tst_segment PRIVATE
    PARVEL_MODEL_NAME="${PARVEL_MODEL_NAME}"
    PARVEL_BUILD_MODEL_DIR="${PARVEL_BUILD_MODEL_DIR}"
    PARVEL_INSTALL_MODEL_DIR="${PARVEL_INSTALL_MODEL_DIR}")
set_tests_properties(segment_model PROPERTIES LABELS model)
