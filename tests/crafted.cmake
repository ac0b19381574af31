# The hostile files of tst_crafted, made at build time by tools/make-crafted.
set(crafted_dir "${CMAKE_CURRENT_BINARY_DIR}/crafted")
add_custom_command(
    OUTPUT "${crafted_dir}/.made"
    COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:make-crafted>
            "${crafted_dir}" "${PROJECT_SOURCE_DIR}/fuzz/seeds/arithmetic.jpg"
    COMMAND "${CMAKE_COMMAND}" -E touch "${crafted_dir}/.made"
    DEPENDS make-crafted "${PROJECT_SOURCE_DIR}/fuzz/seeds/arithmetic.jpg"
    COMMENT "Making the crafted files"
    VERBATIM)
add_custom_target(parvel-crafted-files DEPENDS "${crafted_dir}/.made")
add_dependencies(tst_crafted parvel-crafted-files parvel-cut)
target_compile_definitions(tst_crafted PRIVATE PARVEL_CRAFTED_DIR="${crafted_dir}"
                                               PARVEL_CUT="$<TARGET_FILE:parvel-cut>")
# Its bounds are of time: it runs alone, not beside the rest of the suite's processes.
set_tests_properties(crafted PROPERTIES RUN_SERIAL TRUE)
