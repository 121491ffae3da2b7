// Provisional: services the processor start and stop paths call, until
// their subsystems exist. Each is the smallest honest form under its real
// name and yields to the real definition:
// - microcode loading on an application processor, APERF/MPERF sampling,
//   the store-bypass sibling set-up, the MTRR snapshot, the SMP patching
//   of lock prefixes, the SEV-SNP wake-up,
//   the para-virtual lock set-up and the trusted-boot hand-off do nothing
//   (none of them exists for the boot processor either);
// - there is no idle driver, so it never parks a dead processor;
// - there is no ITMT support, so its switch is off.
#include "smpboot_provisional.h"

#include <korvu/compiler.h>
#include <korvu/errno.h>

extern "C" {

__weak void load_ucode_ap(void) {}
__weak void ap_init_aperfmperf(void) {}
__weak void speculative_store_bypass_ht_init(void) {}
__weak void mtrr_save_state(void) {}
__weak void alternatives_enable_smp(void) {}
__weak void snp_set_wakeup_secondary_cpu(void) {}
__weak void native_pv_lock_init(void) {}
__weak void tboot_shutdown(int shutdown_type) {}
__weak int cpuidle_play_dead(void) { return -ENODEV; }
__weak unsigned int sysctl_sched_itmt_enabled;

} // extern "C"
