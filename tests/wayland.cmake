# End to end on Wayland (label "wayland"): sway's headless backend with swaybar as the tray,
# the real app, model and clipboard, driven over D-Bus and sway's IPC. See e2e/wayland.sh.
# It skips (77) where it cannot run, and says why.
find_package(PkgConfig)
if(PkgConfig_FOUND)
    pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
endif()
if(WAYLAND_CLIENT_FOUND)
    # The helper gives the headless seat its pointer.
    target_sources(parvel-e2e-helper PRIVATE e2e/VirtualPointer.cpp e2e/VirtualPointer.h)
    target_link_libraries(parvel-e2e-helper PRIVATE PkgConfig::WAYLAND_CLIENT)
    target_compile_definitions(parvel-e2e-helper PRIVATE PARVEL_E2E_WAYLAND)
    add_test(NAME wayland
             COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/e2e/wayland.sh" $<TARGET_FILE:parvel>
                     $<TARGET_FILE:parvel-e2e-helper> "${PARVEL_FIXTURES_DIR}/coffee.jpg" 240 150
                     "${PARVEL_BUILD_MODEL_DIR}/${PARVEL_MODEL_NAME}"
                     "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms")
else()
    add_test(NAME wayland COMMAND sh -c "echo 'wayland: skipped: the tests were built without \
wayland-client (Debian libwayland-dev)'; exit 77")
endif()
set_tests_properties(wayland PROPERTIES LABELS wayland SKIP_RETURN_CODE 77 TIMEOUT 120)
