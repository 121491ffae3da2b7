// Host builds: legacy asynchronous I/O lives in the image only, so no
// address space has contexts and its teardown has none to kill.
#include <korvu/aio.h>

extern "C" void exit_aio(struct mm_struct *mm) {}
