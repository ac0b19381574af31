# parvel-cut is run as a user runs it; its cutouts need the real model.
target_compile_definitions(tst_cli PRIVATE PARVEL_CUT="$<TARGET_FILE:parvel-cut>")
add_dependencies(tst_cli parvel-cut)
set_tests_properties(cli PROPERTIES LABELS model)
