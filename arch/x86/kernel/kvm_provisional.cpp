/* Until KVM guests: no host pauses this guest knowingly, so a stall is
 * never excused as a guest pause; KVM is never recognised, so its entry of
 * hypervisor detection answers "not this one" and installs nothing. */
#include <arch/hypervisor.h>
#include <korvu/compiler.h>
#include <korvu/kvm_para.h>

extern "C" {

__weak bool kvm_check_and_clear_guest_paused(void) { return false; }

static u32 kvm_detect(void) { return 0; }

const struct hypervisor_x86 x86_hyper_kvm = {
	.name = "KVM", .detect = kvm_detect, .type = X86_HYPER_KVM, .ignore_nopv = false};

} // extern "C"
