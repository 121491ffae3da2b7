/* Branch-speculation defences: the states boot selection chooses for
 * Spectre v1/v2, Retbleed, SRSO, ITS and VMSCAPE, the SPEC_CTRL and
 * PRED_CMD values, and the switches the context-switch path tests. */
#pragma once

#include <arch/msr-index.h>
#include <korvu/jump_label.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

/* SPEC_CTRL (MSR 0x48) bits and PRED_CMD (MSR 0x49) commands. */
#define SPEC_CTRL_IBRS (1ULL << 0)
#define SPEC_CTRL_STIBP (1ULL << 1)
#define SPEC_CTRL_SSBD (1ULL << 2)
#define SPEC_CTRL_RRSBA_DIS_S (1ULL << 6)
#define SPEC_CTRL_BHI_DIS_S (1ULL << 10)
#define SPEC_CTRL_MITIGATIONS_MASK 0x447ULL
#define PRED_CMD_IBPB 0x1ULL
#define PRED_CMD_SBPB 0x80ULL

enum spectre_v1_mitigation {
	SPECTRE_V1_MITIGATION_NONE = 0,
	SPECTRE_V1_MITIGATION_AUTO = 1,
};

enum spectre_v2_mitigation {
	SPECTRE_V2_NONE = 0,
	SPECTRE_V2_RETPOLINE = 1,
	SPECTRE_V2_LFENCE = 2,
	SPECTRE_V2_EIBRS = 3,
	SPECTRE_V2_EIBRS_RETPOLINE = 4,
	SPECTRE_V2_EIBRS_LFENCE = 5,
	SPECTRE_V2_IBRS = 6,
};

enum spectre_v2_mitigation_cmd {
	SPECTRE_V2_CMD_NONE = 0,
	SPECTRE_V2_CMD_AUTO = 1,
	SPECTRE_V2_CMD_FORCE = 2,
	SPECTRE_V2_CMD_RETPOLINE = 3,
	SPECTRE_V2_CMD_RETPOLINE_GENERIC = 4,
	SPECTRE_V2_CMD_RETPOLINE_LFENCE = 5,
	SPECTRE_V2_CMD_EIBRS = 6,
	SPECTRE_V2_CMD_EIBRS_RETPOLINE = 7,
	SPECTRE_V2_CMD_EIBRS_LFENCE = 8,
	SPECTRE_V2_CMD_IBRS = 9,
};

enum spectre_v2_user_mitigation {
	SPECTRE_V2_USER_NONE = 0,
	SPECTRE_V2_USER_STRICT = 1,
	SPECTRE_V2_USER_STRICT_PREFERRED = 2,
	SPECTRE_V2_USER_PRCTL = 3,
	SPECTRE_V2_USER_SECCOMP = 4,
};

enum spectre_v2_user_cmd {
	SPECTRE_V2_USER_CMD_NONE = 0,
	SPECTRE_V2_USER_CMD_AUTO = 1,
	SPECTRE_V2_USER_CMD_FORCE = 2,
	SPECTRE_V2_USER_CMD_PRCTL = 3,
	SPECTRE_V2_USER_CMD_PRCTL_IBPB = 4,
	SPECTRE_V2_USER_CMD_SECCOMP = 5,
	SPECTRE_V2_USER_CMD_SECCOMP_IBPB = 6,
};

enum bhi_mitigations {
	BHI_MITIGATION_OFF = 0,
	BHI_MITIGATION_ON = 1,
	BHI_MITIGATION_VMEXIT_ONLY = 2,
};

enum retbleed_mitigation_cmd {
	RETBLEED_CMD_OFF = 0,
	RETBLEED_CMD_AUTO = 1,
	RETBLEED_CMD_UNRET = 2,
	RETBLEED_CMD_IBPB = 3,
	RETBLEED_CMD_STUFF = 4,
};

enum retbleed_mitigation {
	RETBLEED_MITIGATION_NONE = 0,
	RETBLEED_MITIGATION_UNRET = 1,
	RETBLEED_MITIGATION_IBPB = 2,
	RETBLEED_MITIGATION_IBRS = 3,
	RETBLEED_MITIGATION_EIBRS = 4,
	RETBLEED_MITIGATION_STUFF = 5,
};

enum srso_mitigation_cmd {
	SRSO_CMD_OFF = 0,
	SRSO_CMD_MICROCODE = 1,
	SRSO_CMD_SAFE_RET = 2,
	SRSO_CMD_IBPB = 3,
	SRSO_CMD_IBPB_ON_VMEXIT = 4,
};

enum srso_mitigation {
	SRSO_MITIGATION_NONE = 0,
	SRSO_MITIGATION_UCODE_NEEDED = 1,
	SRSO_MITIGATION_SAFE_RET_UCODE_NEEDED = 2,
	SRSO_MITIGATION_MICROCODE = 3,
	SRSO_MITIGATION_SAFE_RET = 4,
	SRSO_MITIGATION_IBPB = 5,
	SRSO_MITIGATION_IBPB_ON_VMEXIT = 6,
	SRSO_MITIGATION_BP_SPEC_REDUCE = 7,
};

enum its_mitigation_cmd {
	ITS_CMD_OFF = 0,
	ITS_CMD_ON = 1,
	ITS_CMD_VMEXIT = 2,
	ITS_CMD_RSB_STUFF = 3,
};

enum its_mitigation {
	ITS_MITIGATION_OFF = 0,
	ITS_MITIGATION_VMEXIT_ONLY = 1,
	ITS_MITIGATION_ALIGNED_THUNKS = 2,
	ITS_MITIGATION_RETPOLINE_STUFF = 3,
};

enum vmscape_mitigations {
	VMSCAPE_MITIGATION_NONE = 0,
	VMSCAPE_MITIGATION_AUTO = 1,
	VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER = 2,
	VMSCAPE_MITIGATION_IBPB_ON_VMEXIT = 3,
};

/* The eIBRS states, and the states that run with IBRS in any form. */
static inline bool spectre_v2_in_eibrs_mode(enum spectre_v2_mitigation mode)
{
	return mode == SPECTRE_V2_EIBRS || mode == SPECTRE_V2_EIBRS_RETPOLINE ||
	       mode == SPECTRE_V2_EIBRS_LFENCE;
}

static inline bool spectre_v2_in_ibrs_mode(enum spectre_v2_mitigation mode)
{
	return spectre_v2_in_eibrs_mode(mode) || mode == SPECTRE_V2_IBRS;
}

extern "C" {
/* Written during boot selection only, except x86_spec_ctrl_base, which
 * cpu_bugs_smt_update also changes under spec_ctrl_mutex. */
extern u64 x86_spec_ctrl_base;
extern u64 x86_pred_cmd;
extern u64 x86_arch_cap_msr;
DECLARE_PER_CPU(u64, x86_spec_ctrl_current);
extern void (*x86_return_thunk)(void);
extern bool rrsba_disabled;
extern bool spectre_v2_bad_module;

extern enum spectre_v1_mitigation spectre_v1_mitigation;
extern enum spectre_v2_mitigation spectre_v2_enabled;
extern enum spectre_v2_mitigation_cmd spectre_v2_cmd;
extern enum spectre_v2_user_mitigation spectre_v2_user_stibp;
extern enum spectre_v2_user_mitigation spectre_v2_user_ibpb;
extern enum bhi_mitigations bhi_mitigation;
extern enum retbleed_mitigation_cmd retbleed_cmd;
extern int retbleed_nosmt;
extern enum retbleed_mitigation retbleed_mitigation;
extern enum srso_mitigation_cmd srso_cmd;
extern enum srso_mitigation srso_mitigation;
extern enum its_mitigation_cmd its_cmd;
extern enum its_mitigation its_mitigation;
extern enum vmscape_mitigations vmscape_mitigation;

/* Tested on the context-switch, idle and BPF paths. */
extern struct static_key_false switch_mm_cond_ibpb;
extern struct static_key_false switch_mm_always_ibpb;
extern struct static_key_false switch_to_cond_stibp;
extern struct static_key_false switch_mm_cond_l1d_flush;
extern struct static_key_false cpu_buf_idle_clear;
extern struct static_key_false mmio_stale_data_clear;
extern struct static_key_false bpf_pred_flush_enabled;
/* The barrier BPF programs run; the IBPB once selection picks it. */
extern void (*bpf_arch_pred_flush)(void);

/* The return thunks selection may install. */
void __x86_return_thunk(void);
void retbleed_return_thunk(void);
void call_depth_return_thunk(void);
void srso_return_thunk(void);
void srso_alias_return_thunk(void);
void its_return_thunk(void);
void srso_safe_ret(void);
void srso_alias_safe_ret(void);

/* The per-register indirect thunks, in register-encoding order: 32 bytes
 * an entry (64 for the ITS ones). */
extern u8 __x86_indirect_thunk_array[];
extern u8 __x86_indirect_call_thunk_array[];
extern u8 __x86_indirect_jump_thunk_array[];
extern u8 __x86_indirect_its_thunk_array[];

void set_return_thunk(void (*thunk)(void));
void spec_ctrl_disable_kernel_rrsba(void);
bool retpoline_module_ok(bool has_retpoline);
void unpriv_ebpf_notify(int new_state);
void bpf_arch_ibpb(void);
void __warn_thunk(void);
struct pt_regs;
void handle_interrupted_saferet(struct pt_regs *regs);
bool gds_ucode_mitigated(void);
/* Issues the prediction barrier chosen at boot on this processor. */
void indirect_branch_prediction_barrier(void);
}
