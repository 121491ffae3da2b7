/* Until kexec_file_load: no image is ever loaded from files, so no image
 * is in file mode, there are no file-load buffers to release and the
 * debug switch of a file load is never on. */
#include <korvu/crash_core.h>
#include <korvu/kexec.h>

extern "C" {

void kimage_file_post_load_cleanup(struct kimage *image) {}

bool kexec_file_dbg_print_enabled(void) { return false; }

} // extern "C"
