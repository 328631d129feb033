// GCC's comparison tracing also reports floating-point comparisons, which the
// libFuzzer runtime has no hooks for. They carry nothing the fuzzers need, so
// they are accepted and dropped.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
