# The fuzz targets are deliberately not CTest tests. They need their own
# instrumented build (clang or GCC with AddressSanitizer, see
# tests/fuzz/CMakeLists.txt), which the normal test build is not, and a
# time-boxed run is a different kind of check from a unit test. `make test`
# runs tests/fuzz/run_fuzzers.sh before CTest; `make fuzz` runs it alone.
