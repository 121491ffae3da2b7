// Shared between the files of the mitigation code: the selection steps in
// their boot order and the few facts about the rest of the system they
// consult.
#pragma once

#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/speculation-ctrl.h>
#include <korvu/cpu.h>
#include <korvu/jump_label.h>
#include <korvu/sched/smt.h>
#include <korvu/bpf.h>

extern "C" {
/* The LS_CFG value and its store-bypass bit, found by the AMD set-up. */
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;
}

static inline bool unprivileged_ebpf_enabled(void) { return sysctl_unprivileged_bpf_disabled == 0; }

static inline bool vendor_amd_or_hygon(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON;
}

/* A value the command line gave matches a table entry only when the
 * lengths agree: "retpoline" is no prefix of "retpoline,amd". */
bool match_option(const char *arg, int arglen, const char *opt);

/* The report strings, indexed by state. */
extern const char *const spectre_v1_strings[];
extern const char *const spectre_v2_strings[];
extern const char *const spectre_v2_user_strings[];
extern const char *const retbleed_strings[];
extern const char *const srso_strings[];
extern const char *const its_strings[];
extern const char *const vmscape_strings[];
extern const char *const ssb_strings[];
extern const char *const l1tf_vmx_states[];
extern const char *const mds_strings[];
extern const char *const taa_strings[];
extern const char *const mmio_strings[];
extern const char *const rfds_strings[];
extern const char *const srbds_strings[];
extern const char *const gds_strings[];
extern const char *const tsa_strings[];

/* The selection steps, in the order cpu_select_mitigations runs them. */
void spectre_v1_select_mitigation(void);
void spectre_v2_select_mitigation(void);
void retbleed_select_mitigation(void);
void spectre_v2_user_select_mitigation(void);
void ssb_select_mitigation(void);
void l1tf_select_mitigation(void);
void md_clear_select_mitigation(void);
void srbds_select_mitigation(void);
void l1d_flush_select_mitigation(void);
void srso_select_mitigation(void);
void gds_select_mitigation(void);
void its_select_mitigation(void);
void tsa_select_mitigation(void);
void vmscape_select_mitigation(void);

/* Per-family flags set by the boot options. */
extern bool mds_nosmt, taa_nosmt, mmio_nosmt, srbds_off;
