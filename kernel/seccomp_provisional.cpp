/* Until seccomp: no filter can be installed, so every call is allowed. */
#include <korvu/compiler.h>
#include <korvu/seccomp.h>

extern "C" {

/* No filters exist: every call is allowed. */
__weak long __secure_computing(const void *sd) { return 0; }

} // extern "C"
