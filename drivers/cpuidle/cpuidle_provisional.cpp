/* Until cpuidle: there is no idle driver, so it never parks a dead
 * processor. */
#include <korvu/compiler.h>
#include <korvu/cpuidle.h>
#include <korvu/errno.h>

extern "C" {

__weak int cpuidle_play_dead(void) { return -ENODEV; }

} // extern "C"
