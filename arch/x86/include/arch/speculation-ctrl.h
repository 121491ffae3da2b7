/* Store-bypass, L1TF and data-sampling defences, the SPEC_CTRL update
 * operations every processor runs, and per-task speculation control. */
#pragma once

#include <arch/nospec-branch.h>
#include <korvu/types.h>

/* Gives the mitigation code one vocabulary: an enum for the state of each defence, the register
   bits that detection and control work on, and the numbers used by the speculation prctl calls.
   One global per defence holds the chosen state, so code elsewhere can read the decision without
   repeating the detection. The functions then carry decisions to hardware: some write this
   processor's registers, others turn a task's request or flags into register contents. */
struct task_struct;

enum ssb_mitigation {
	SPEC_STORE_BYPASS_NONE = 0,
	SPEC_STORE_BYPASS_DISABLE = 1,
	SPEC_STORE_BYPASS_PRCTL = 2,
	SPEC_STORE_BYPASS_SECCOMP = 3,
};

/* What was asked for, as against ssb_mitigation, which is what was chosen. The numbering differs:
   PRCTL is 3 here but 2 there, so a cast would turn it into SECCOMP. AUTO has no counterpart and
   must be resolved first. */
enum ssb_mitigation_cmd {
	SPEC_STORE_BYPASS_CMD_NONE = 0,
	SPEC_STORE_BYPASS_CMD_AUTO = 1,
	SPEC_STORE_BYPASS_CMD_ON = 2,
	SPEC_STORE_BYPASS_CMD_PRCTL = 3,
	SPEC_STORE_BYPASS_CMD_SECCOMP = 4,
};

enum l1tf_mitigations {
	L1TF_MITIGATION_OFF = 0,
	L1TF_MITIGATION_FLUSH_NOWARN = 1,
	L1TF_MITIGATION_FLUSH = 2,
	L1TF_MITIGATION_FLUSH_NOSMT = 3,
	L1TF_MITIGATION_FULL = 4,
	L1TF_MITIGATION_FULL_FORCE = 5,
};

enum vmx_l1d_flush_state {
	VMENTER_L1D_FLUSH_AUTO = 0,
	VMENTER_L1D_FLUSH_NEVER = 1,
	VMENTER_L1D_FLUSH_COND = 2,
	VMENTER_L1D_FLUSH_ALWAYS = 3,
	VMENTER_L1D_FLUSH_EPT_DISABLED = 4,
	VMENTER_L1D_FLUSH_NOT_REQUIRED = 5,
};

enum mds_mitigations {
	MDS_MITIGATION_OFF = 0,
	MDS_MITIGATION_FULL = 1,
	MDS_MITIGATION_VMWERV = 2,
};

enum taa_mitigations {
	TAA_MITIGATION_OFF = 0,
	TAA_MITIGATION_UCODE_NEEDED = 1,
	TAA_MITIGATION_VERW = 2,
	TAA_MITIGATION_TSX_DISABLED = 3,
};

enum mmio_mitigations {
	MMIO_MITIGATION_OFF = 0,
	MMIO_MITIGATION_UCODE_NEEDED = 1,
	MMIO_MITIGATION_VERW = 2,
};

/* VERW is 1 and UCODE_NEEDED 2, the reverse of mmio_mitigations, so values cannot be carried from
   one enum to the other. */
enum rfds_mitigations {
	RFDS_MITIGATION_OFF = 0,
	RFDS_MITIGATION_VERW = 1,
	RFDS_MITIGATION_UCODE_NEEDED = 2,
};

enum srbds_mitigations {
	SRBDS_MITIGATION_OFF = 0,
	SRBDS_MITIGATION_UCODE_NEEDED = 1,
	SRBDS_MITIGATION_FULL = 2,
	SRBDS_MITIGATION_TSX_OFF = 3,
	SRBDS_MITIGATION_HYPERVISOR = 4,
};

enum l1d_flush_mitigations {
	L1D_FLUSH_OFF = 0,
	L1D_FLUSH_ON = 1,
};

enum gds_mitigations {
	GDS_MITIGATION_OFF = 0,
	GDS_MITIGATION_UCODE_NEEDED = 1,
	GDS_MITIGATION_FORCE = 2,
	GDS_MITIGATION_FULL = 3,
	GDS_MITIGATION_FULL_LOCKED = 4,
	GDS_MITIGATION_HYPERVISOR = 5,
};

/* Plain numbers, not flags: USER_KERNEL | VM is 2 | 3 = 3, which is VM again, not FULL (4). */
enum tsa_mitigations {
	TSA_MITIGATION_NONE = 0,
	TSA_MITIGATION_UCODE_NEEDED = 1,
	TSA_MITIGATION_USER_KERNEL = 2,
	TSA_MITIGATION_VM = 3,
	TSA_MITIGATION_FULL = 4,
};

/* Architecture-capabilities bits the weakness and mitigation code reads. */
#define ARCH_CAP_RDCL_NO (1ULL << 0)
#define ARCH_CAP_IBRS_ALL (1ULL << 1)
/* Unlike the _NO bits, a set bit here reports that the behaviour is present, as does RRSBA below. */
#define ARCH_CAP_RSBA (1ULL << 2)
#define ARCH_CAP_SSB_NO (1ULL << 4)
#define ARCH_CAP_MDS_NO (1ULL << 5)
#define ARCH_CAP_PSCHANGE_MC_NO (1ULL << 6)
#define ARCH_CAP_TSX_CTRL_MSR (1ULL << 7)
#define ARCH_CAP_TAA_NO (1ULL << 8)
#define ARCH_CAP_SBDR_SSDP_NO (1ULL << 13)
#define ARCH_CAP_FBSDP_NO (1ULL << 14)
#define ARCH_CAP_PSDP_NO (1ULL << 15)
#define ARCH_CAP_FB_CLEAR (1ULL << 17)
#define ARCH_CAP_RRSBA (1ULL << 19)
#define ARCH_CAP_PBRSB_NO (1ULL << 24)
#define ARCH_CAP_GDS_CTRL (1ULL << 25)
#define ARCH_CAP_GDS_NO (1ULL << 26)
#define ARCH_CAP_RFDS_NO (1ULL << 27)
#define ARCH_CAP_RFDS_CLEAR (1ULL << 28)
/* Bit 62 is lost if the capabilities pass through a 32-bit variable. */
#define ARCH_CAP_ITS_NO (1ULL << 62)

/* TSX control (MSR 0x122) and the forced-abort register (MSR 0x10f). */
#define MSR_IA32_TSX_CTRL 0x00000122
#define TSX_CTRL_RTM_DISABLE (1ULL << 0)
#define TSX_CTRL_CPUID_CLEAR (1ULL << 1)
#define MSR_TSX_FORCE_ABORT 0x0000010f
/* Same position as TSX_CTRL_CPUID_CLEAR, but in MSR 0x10f rather than 0x122. */
#define MSR_TFA_TSX_CPUID_CLEAR (1ULL << 1)

/* MCU_OPT_CTRL (MSR 0x123) bits. */
#define MSR_IA32_MCU_OPT_CTRL 0x00000123
/* Inverted sense: setting the bit turns the mitigation off, as with GDS_MITG_DIS. */
#define RNGDS_MITG_DIS (1ULL << 0)
#define RTM_ALLOW (1ULL << 1)
#define GDS_MITG_DIS (1ULL << 4)
#define GDS_MITG_LOCKED (1ULL << 5)
/* A register number of its own, not a bit of MCU_OPT_CTRL. */
#define MSR_AMD64_VIRT_SPEC_CTRL 0xc001011f

/* Speculation-control selectors and values of the prctl calls. */
#define PR_SPEC_STORE_BYPASS 0
#define PR_SPEC_INDIRECT_BRANCH 1
#define PR_SPEC_L1D_FLUSH 2
/* From here on these are states and requests, not selectors, so 0 no longer means store bypass.
   They combine as bits: PR_SPEC_PRCTL | PR_SPEC_DISABLE is 1 | 4 = 5. */
#define PR_SPEC_NOT_AFFECTED 0
#define PR_SPEC_PRCTL (1UL << 0)
#define PR_SPEC_ENABLE (1UL << 1)
#define PR_SPEC_DISABLE (1UL << 2)
#define PR_SPEC_FORCE_DISABLE (1UL << 3)
#define PR_SPEC_DISABLE_NOEXEC (1UL << 4)

/* Speculation bits of a task's atomic flag word. */
#define PFA_SPEC_SSB_DISABLE 3
/* A bit number, not a mask: 4 stands for 1UL << 4 = 0x10, whereas the PR_SPEC_ values are already
   shifted. */
#define PFA_SPEC_SSB_FORCE_DISABLE 4
#define PFA_SPEC_IB_DISABLE 5
#define PFA_SPEC_IB_FORCE_DISABLE 6
#define PFA_SPEC_SSB_NOEXEC 7

extern "C" {
extern enum ssb_mitigation ssb_mode;
extern enum l1tf_mitigations l1tf_mitigation;
extern enum vmx_l1d_flush_state l1tf_vmx_mitigation;
extern bool itlb_multihit_kvm_mitigation;
extern enum mds_mitigations mds_mitigation;
extern enum taa_mitigations taa_mitigation;
extern enum mmio_mitigations mmio_mitigation;
extern enum rfds_mitigations rfds_mitigation;
extern enum srbds_mitigations srbds_mitigation;
extern enum l1d_flush_mitigations l1d_flush_mitigation;
extern enum gds_mitigations gds_mitigation;
extern enum tsa_mitigations tsa_mitigation;

/* Writes this processor's SPEC_CTRL and remembers the value. */
void update_spec_ctrl(u64 val);
/* As update_spec_ctrl, but skips an unchanged value and, with kernel IBRS,
 * leaves the write to the exit-to-user path. */
void update_spec_ctrl_cond(u64 val);
/* After update_spec_ctrl_cond the register itself may lag behind the requested value until the
   exit to user mode. */
u64 spec_ctrl_current(void);
void x86_amd_ssb_disable(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void update_gds_msr(void);

/* Per-task control (the speculation prctl calls and seccomp). */
int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
/* Here which takes a selector such as PR_SPEC_INDIRECT_BRANCH (1), and ctrl a request such as
   PR_SPEC_DISABLE (4). */
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
void arch_seccomp_spec_mitigate(struct task_struct *task);
void x86_virt_spec_ctrl(u64 guest_virt_spec_ctrl, bool setguest);

/* Applies a task's speculation flags to this processor's MSRs. */
void speculation_ctrl_update(unsigned long tif);
void speculation_ctrl_update_current(void);
}
