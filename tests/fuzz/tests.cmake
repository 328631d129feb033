# The fuzz targets are deliberately not CTest tests. They need their own
# instrumented build (clang or GCC with AddressSanitizer, see
# tests/fuzz/CMakeLists.txt), which the normal test build is not, and a
# time-boxed run is a different kind of check from a unit test. `make test`
# runs tests/fuzz/run_fuzzers.sh before CTest; `make fuzz` runs it alone.

# Which compiler the fuzzing script takes is a plain check, though: clang
# whenever a clang here can build a fuzz target.
add_test(NAME fuzz_compiler_choice COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/compiler_choice.test.sh)
set_tests_properties(fuzz_compiler_choice PROPERTIES TIMEOUT 120 LABELS unit)
