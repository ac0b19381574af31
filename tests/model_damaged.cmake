# parvel-cut refuses a damaged copy of the real model where it looks for it first.
add_test(NAME model_damaged
         COMMAND ${CMAKE_COMMAND} "-DCUT=$<TARGET_FILE:parvel-cut>"
                 "-DMODEL=${PARVEL_BUILD_MODEL_DIR}/${PARVEL_MODEL_NAME}"
                 "-DIMAGE=${PARVEL_FIXTURES_DIR}/coffee.jpg"
                 "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/model-damaged-check"
                 -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/damaged-model-check.cmake")
set_tests_properties(model_damaged PROPERTIES LABELS model)
