# End to end under Xvfb with a tray (label "e2e"): the real app, model, compositor, clipboard
# and windows, driven with xdotool and xclip. See e2e/run.sh.
add_executable(parvel-e2e-helper e2e/helper.cpp)
# The shell's screenshot tool lays the drop zone out as the app's does.
target_link_libraries(parvel-e2e-helper PRIVATE parvel_test_support parvel_shell)
add_test(NAME e2e
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh" $<TARGET_FILE:parvel>
                 $<TARGET_FILE:parvel-e2e-helper> "${PARVEL_FIXTURES_DIR}/coffee.jpg" 240 150)
# The same with the tray at the bottom of the screen, where the panel opens above the icon.
add_test(NAME e2e_bottom_tray
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh" $<TARGET_FILE:parvel>
                 $<TARGET_FILE:parvel-e2e-helper> "${PARVEL_FIXTURES_DIR}/coffee.jpg" 240 150
                 bottom)
set_tests_properties(e2e e2e_bottom_tray PROPERTIES LABELS e2e TIMEOUT 300)

# Pasting what another application put on a real X11 clipboard.
add_test(NAME e2e_paste COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/e2e/paste.sh"
                                $<TARGET_FILE:parvel-e2e-helper>)
set_tests_properties(e2e_paste PROPERTIES LABELS e2e TIMEOUT 120)
