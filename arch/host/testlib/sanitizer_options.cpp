// The sanitizers' run-time settings of every host test program, read by
// the sanitizer library before main.
//
// handle_sigill: an undefined-behaviour check that fails executes a trap
// instruction (the host build traps rather than linking the reporting
// library), and the report of that signal gives the stack and the file
// and line of the check.
extern "C" const char *__asan_default_options();

extern "C" const char *__asan_default_options()
{
	return "handle_sigill=1";
}
