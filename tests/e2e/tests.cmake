# End-to-end tests: the real GTK shell and the real binary under Xvfb.
#  - tests/e2e/*_probe.cpp: helper programs that link the GTK shell;
#  - tests/e2e/*_gtk_test.cpp: GoogleTest cases for the GTK backend's text
#    helpers (they need the backend's library, not a display);
#  - tests/e2e/*.test.sh: one CTest test each, run with the build's paths in
#    MERIVANE_BIN, MERIVANE_E2E_BIN_DIR and MERIVANE_SOURCE_DIR. Where the
#    system allows, each runs in namespaces of its own (its own loopback and
#    /tmp: port 9222, the X display and its D-Bus session are its alone), so
#    two run at a time; elsewhere they take the "xvfb" lock, and scripts whose
#    name contains "port9222" bind the dashboard port and take its lock too.
file(GLOB E2E_PROBES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_probe.cpp)
foreach(src ${E2E_PROBES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE merivane_gtk)
  target_compile_options(${name} PRIVATE ${MERIVANE_TEST_CODE_OPTIONS})
endforeach()

file(GLOB E2E_GTK_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_gtk_test.cpp)
foreach(src ${E2E_GTK_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE merivane_gtk merivane_headless GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${MERIVANE_TEST_CODE_OPTIONS})
  # Helpers the tests start (stand-in servers) live beside them.
  target_compile_definitions(${name} PRIVATE MERIVANE_E2E_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endforeach()

file(GLOB E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.sh)
foreach(script ${E2E_SCRIPTS})
  get_filename_component(file ${script} NAME)
  string(REPLACE ".test.sh" "" name ${file})
  # With isolation each script has its own loopback, /tmp, display and
  # session bus, so two run at a time (seen to pass, release runs included,
  # beside two busy builds on two cores); MERIVANE_E2E_TWO_AT_ONCE=OFF keeps
  # them one at a time.
  if(MERIVANE_TESTS_ISOLATED AND MERIVANE_E2E_TWO_AT_ONCE)
    add_test(NAME e2e_${name} COMMAND ${MERIVANE_ISOLATED} --private-tmp bash ${script})
    set(locks "")
  else()
    add_test(NAME e2e_${name} COMMAND bash ${script})
    # One display server at a time: "xvfb-run -a" can pick the same display
    # number for two tests started together.
    set(locks xvfb)
    # The installer's runs need no display: they may run beside the others.
    if(name STREQUAL "install_script" OR name STREQUAL "desktop_links")
      set(locks "")
    endif()
    if(name MATCHES "port9222")
      list(APPEND locks port9222)
    endif()
  endif()
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK "${locks}"
    ENVIRONMENT "MERIVANE_BIN=$<TARGET_FILE:merivane>;MERIVANE_E2E_BIN_DIR=${CMAKE_CURRENT_BINARY_DIR};MERIVANE_RELEASE_BUILD_DIR=${PROJECT_BINARY_DIR}-e2e-release;MERIVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()

# The release loop and going back each build two releases in a build tree of
# their own (kept between runs) and wait out their launches' update delays;
# the administrator update's and the update choices' runs build a release in
# that same tree. Whichever
# comes first pays for the build (a lock of their own keeps them apart).
foreach(release_test e2e_update_loop_port9222 e2e_admin_update_port9222 e2e_going_back_port9222
                     e2e_update_choices_port9222)
  if(TEST ${release_test})
    get_test_property(${release_test} RESOURCE_LOCK _locks)
    if(NOT _locks)
      set(_locks "")
    endif()
    list(APPEND _locks release_build)
    # Together they are the suite's longest chain (about ten minutes, one
    # after another): a fresh tree, with no timings of an earlier run, starts
    # them first so the rest fills the other slot beside them.
    set_tests_properties(${release_test} PROPERTIES TIMEOUT 1800 RESOURCE_LOCK "${_locks}" COST 1000)
  endif()
endforeach()
