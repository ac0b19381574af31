# The segmentation tests: where the model is looked for, and which tests need it.
target_compile_definitions(tst_segment PRIVATE
    PARVEL_MODEL_NAME="${PARVEL_MODEL_NAME}"
    PARVEL_BUILD_MODEL_DIR="${PARVEL_BUILD_MODEL_DIR}"
    PARVEL_INSTALL_MODEL_DIR="${PARVEL_INSTALL_MODEL_DIR}")
set_tests_properties(segment_model PROPERTIES LABELS model)

# The model download refuses doctored packages (no network: npm is stood in for).
add_test(NAME fetch_model
         COMMAND ${CMAKE_COMMAND} "-DSCRIPT=${PROJECT_SOURCE_DIR}/scripts/fetch-model.cmake"
                 "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/fetch-model-check"
                 -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/fetch-model-check.cmake")
