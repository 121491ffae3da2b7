// Tracing on the host: there is no tracing core whose recording a warning
// could stop.
extern "C" {

void trace_stop_on_warning(void) {}

} // extern "C"
