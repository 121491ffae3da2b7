/* Until delay accounting: no statistics are kept, so a thrashing wait
 * records nothing. */
#include <korvu/compiler.h>
#include <korvu/delayacct.h>

extern "C" {

__weak void delayacct_thrashing_start(bool *in_thrashing) {}

__weak void delayacct_thrashing_end(bool *in_thrashing) {}

} // extern "C"
