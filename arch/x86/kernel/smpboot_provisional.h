/* Services the processor start and stop paths call that are not in this
 * tree yet; smpboot_provisional.cpp holds their stand-ins. Each moves to
 * its own subsystem's header when that subsystem arrives. */
#pragma once

#include <korvu/types.h>

/* tboot_shutdown: hand the processor to the trusted-boot module, waiting
 * for a STARTUP message. */
#define TB_SHUTDOWN_WFS 5

extern "C" {
void load_ucode_ap(void);
void ap_init_aperfmperf(void);
void speculative_store_bypass_ht_init(void);
void mtrr_save_state(void);
void alternatives_enable_smp(void);
void snp_set_wakeup_secondary_cpu(void);
void native_pv_lock_init(void);
void tboot_shutdown(int shutdown_type);
int cpuidle_play_dead(void);
extern unsigned int sysctl_sched_itmt_enabled;
}
