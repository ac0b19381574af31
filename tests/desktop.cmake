# What the desktop reads: the launcher, the autostart entry, the AppStream metainfo, the icon,
# the man page, and where cmake --install puts them.
set(build_share "${CMAKE_BINARY_DIR}/share")
set(desktop_env "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;DBUS_SESSION_BUS_ADDRESS=disabled:")
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(APPSTREAMCLI appstreamcli)

# desktop-file-validate exits 0 on warnings; those fail the test too. Hints do not: two main
# categories, Graphics and Utility, are meant.
# desktop-file-utils before 0.27 knows neither Version 1.5 nor its SingleMainWindow key, and
# calls both errors: those two are let through, anything else fails.
add_test(NAME desktop_entry
         COMMAND sh -c "\"$0\" \"$1\" 2>&1 | grep -v -e 'value \"1.5\" for key \"Version\"' \
                     -e 'key \"SingleMainWindow\" in group'; echo validated"
                 ${DESKTOP_FILE_VALIDATE} "${build_share}/applications/parvel.desktop")
set_tests_properties(desktop_entry PROPERTIES FAIL_REGULAR_EXPRESSION "error:;warning:"
                                              PASS_REGULAR_EXPRESSION "validated")

add_test(NAME metainfo COMMAND ${APPSTREAMCLI} validate --no-net --explain
                               "${build_share}/metainfo/${PARVEL_APPSTREAM_ID}.metainfo.xml")
set_tests_properties(metainfo PROPERTIES FAIL_REGULAR_EXPRESSION "(^|\n)[EW]:")

add_test(NAME man_page
         COMMAND "${CMAKE_COMMAND}" "-DPAGE=${build_share}/man/man1/parvel-cut.1"
                 "-DPROGRAM=$<TARGET_FILE:parvel-cut>"
                 -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/man-page-check.cmake")

add_test(NAME install_tree
         COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
                 "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-check"
                 "-DPREFIX=${CMAKE_INSTALL_PREFIX}" "-DBINDIR=${CMAKE_INSTALL_FULL_BINDIR}"
                 "-DDATADIR=${CMAKE_INSTALL_FULL_DATADIR}"
                 "-DMANDIR=${CMAKE_INSTALL_FULL_MANDIR}" "-DAPPSTREAM_ID=${PARVEL_APPSTREAM_ID}"
                 "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/install-check.cmake")

# The autostart helper is built into this test itself: it belongs to the app's shell, and
# needs no more than QtCore.
add_executable(autostart_test autostart_test.cpp
                              "${PROJECT_SOURCE_DIR}/src/app/platform/Autostart.cpp")
target_include_directories(autostart_test PRIVATE "${PROJECT_SOURCE_DIR}/src/app/platform")
target_link_libraries(autostart_test PRIVATE Qt6::Core Qt6::Test)
add_test(NAME autostart COMMAND autostart_test)

add_executable(app_icon_test app_icon_test.cpp)
target_link_libraries(app_icon_test PRIVATE Qt6::Gui Qt6::Test)
target_compile_definitions(app_icon_test PRIVATE PARVEL_BUILD_SHARE="${build_share}")
add_dependencies(app_icon_test parvel_icons_png)
add_test(NAME app_icon COMMAND app_icon_test)

set_tests_properties(autostart app_icon man_page install_tree PROPERTIES
                     ENVIRONMENT "${desktop_env}" TIMEOUT 300)

# The shell's test finds the app icon where the build installs it.
target_compile_definitions(tst_shell PRIVATE PARVEL_BUILD_SHARE="${build_share}")
add_dependencies(tst_shell parvel_icons_png)
