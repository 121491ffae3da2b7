/* Until nsfs: no namespace file exists, so no open file is one. */
#include <korvu/compiler.h>
#include <korvu/proc_ns.h>

extern "C" {

__weak bool proc_ns_file(const struct file *file) { return false; }

} // extern "C"
