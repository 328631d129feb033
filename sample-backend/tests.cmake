# The sample back end's own tests (Python standard library only). Included
# from tests/page/tests.cmake. The dashboard tests listen on free ports; the
# one test of the real dashboard address takes the shared port lock.
find_package(Python3 3.11 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(_backend_tests ${PROJECT_SOURCE_DIR}/sample-backend/tests)
  add_test(NAME sample_backend
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_backend
           WORKING_DIRECTORY ${_backend_tests})
  add_test(NAME sample_backend_port9222
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_default_port
           WORKING_DIRECTORY ${_backend_tests})
  set_tests_properties(sample_backend sample_backend_port9222 PROPERTIES
                       TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  set_tests_properties(sample_backend_port9222 PROPERTIES RESOURCE_LOCK port9222)
else()
  message(WARNING "python3 (3.11 or newer) not found: the sample back end tests are not registered")
endif()
