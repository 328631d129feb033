# The package checks: scripts/deb.sh builds the .deb (in a build tree of its
# own beside this one, kept between runs), then lintian, the desktop-entry and
# AppStream validators and a look at what the package and the release folder
# hold. Without lintian the test is skipped and says why.
add_test(NAME package_checks COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_checks.sh)
set_tests_properties(package_checks PROPERTIES TIMEOUT 1800 LABELS package SKIP_RETURN_CODE 77 COST 300
  ENVIRONMENT "MERIVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};MERIVANE_BUILD_DIR=${PROJECT_BINARY_DIR}")
