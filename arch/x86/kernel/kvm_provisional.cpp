/* Until KVM guests: no host pauses this guest knowingly, so a stall is
 * never excused as a guest pause. */
#include <korvu/compiler.h>
#include <korvu/kvm_para.h>

extern "C" {

__weak bool kvm_check_and_clear_guest_paused(void) { return false; }

} // extern "C"
