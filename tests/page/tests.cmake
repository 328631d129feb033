# Page tests: ui/index.html in headless Chromium with a mock page bridge,
# driven by playwright-core (`node --test` in tests/page). Their Node modules
# come from `npm ci` in tests/page; without them the test fails and says so.
find_program(MERIVANE_NODE node)
set(_page_dir ${PROJECT_SOURCE_DIR}/tests/page)
if(MERIVANE_NODE)
  add_test(NAME page_tests
           COMMAND sh -c "if [ ! -d node_modules/playwright-core ]; then echo 'page tests: tests/page/node_modules is missing; run: (cd tests/page && npm ci)' >&2; exit 1; fi; exec \"$0\" --test" ${MERIVANE_NODE}
           WORKING_DIRECTORY ${_page_dir})
  # One of the longest tests: started early beside the others.
  set_tests_properties(page_tests PROPERTIES TIMEOUT 600 LABELS page COST 300)
else()
  message(WARNING "node not found: the page tests are not registered")
endif()

include(${PROJECT_SOURCE_DIR}/sample-backend/tests.cmake)
