/* Processor set-up: the vendor hooks, the feature-enabling steps and the
 * helpers identification shares. */
#pragma once

#include <arch/processor.h>
#include <korvu/types.h>

/* Declares, with C linkage, the functions and shared variables through which processor
   identification reaches vendor and feature code. Most of the set-up steps take the same struct
   cpuinfo_x86 pointer, so results pass between them in that record rather than in return values.
   Intel, AMD and Hygon have an early, a bsp and a main hook plus a TLB one; Centaur and Zhaoxin
   have just the early and main hooks, so a caller can't assume a full set. */
struct pt_regs;

/* Split-lock detection states. */
enum split_lock_detect_state {
	/* Zero, so a state variable without an initialiser starts as off. */
	sld_off = 0,
	sld_warn,
	sld_fatal,
	sld_ratelimit,
};

extern "C" {
/* In the CPUID signature layout, 0x000906ea is family 6, model 0x9e (extended model 9, base model
   0xe) and stepping 0xa. */
unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

/* Vendor hooks. */
void early_init_intel(struct cpuinfo_x86 *c);
void bsp_init_intel(struct cpuinfo_x86 *c);
void init_intel(struct cpuinfo_x86 *c);
void intel_detect_tlb(struct cpuinfo_x86 *c);
void early_init_amd(struct cpuinfo_x86 *c);
void bsp_init_amd(struct cpuinfo_x86 *c);
void init_amd(struct cpuinfo_x86 *c);
void cpu_detect_tlb_amd(struct cpuinfo_x86 *c);
void amd_early_ucode_and_power(struct cpuinfo_x86 *c);
void early_init_hygon(struct cpuinfo_x86 *c);
void bsp_init_hygon(struct cpuinfo_x86 *c);
void init_hygon(struct cpuinfo_x86 *c);
void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c);
void early_init_centaur(struct cpuinfo_x86 *c);
void init_centaur(struct cpuinfo_x86 *c);
void early_init_zhaoxin(struct cpuinfo_x86 *c);
void init_zhaoxin(struct cpuinfo_x86 *c);

void intel_unlock_cpuid_leafs(struct cpuinfo_x86 *c);
void sld_setup(struct cpuinfo_x86 *c);
/* Declared again at the end of this header; with C linkage the two must agree, so change both
   together. */
bool handle_user_split_lock(struct pt_regs *regs, long error_code);
bool handle_guest_split_lock(unsigned long ip);
void handle_bus_lock(struct pt_regs *regs);
u8 get_this_hybrid_cpu_type(void);
/* One plain global rather than a per-CPU variable, so all processors share a single mode. */
extern enum split_lock_detect_state sld_state;
extern bool ring3mwait_disabled;

unsigned long amd_get_dr_addr_mask(unsigned int dr);
/* The mask comes first here, while the getter takes the register number alone; both are integers,
   so swapped arguments still compile. */
void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr);
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;
extern bool rdrand_force;

/* Feature enabling during identification. */
void setup_smep(struct cpuinfo_x86 *c);
void setup_smap(struct cpuinfo_x86 *c);
void setup_umip(struct cpuinfo_x86 *c);
void setup_pku(struct cpuinfo_x86 *c);
void setup_cet(struct cpuinfo_x86 *c);
int ibt_selftest(void);

/* Cache information. */
void init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
void init_hygon_cacheinfo(struct cpuinfo_x86 *c);
void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, u16 die_id);
void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c);
int find_num_cache_leaves(struct cpuinfo_x86 *c);
void cache_bp_init(void);
void cache_bp_restore(void);
void cache_cpu_init(void);
void cache_disable(void);
void cache_enable(void);
void cache_aps_init(void);
void set_cache_aps_delayed_init(bool val);
bool get_cache_aps_delayed_init(void);
/* Only a pointer: it must refer to real mask storage before bits are set or tested. */
extern struct cpumask *cpu_cacheinfo_mask;
int cache_rendezvous_handler(void *unused);
int cache_ap_online(unsigned int cpu);
int cache_ap_offline(unsigned int cpu);
int cache_ap_register(void);
/* The L3 files of an AMD northbridge's cache leaf (none for other leaves). */
struct attribute;
struct attribute_group;
struct cacheinfo;
struct kobject;
const struct attribute_group *cache_get_priv_group(struct cacheinfo *ci);
umode_t cache_private_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int unused);

/* Steps owned by the mitigation code. */
void x86_spec_ctrl_setup_ap(void);
/* No CPU number is passed, and WRMSR acts on the processor executing it, so a caller must already
   run on the one it means to update. */
void update_srbds_msr(void);
void update_gds_msr(void);

void numa_add_cpu(unsigned int cpu);
/* Allocates the processor mask of every node. */
void setup_node_to_cpumask_map(void);
void text_poke_early(void *addr, const void *opcode, size_t len);
void use_tsc_delay(void);
/* TPAUSE, like MWAITX below, is an optional instruction that faults as undefined where
   unsupported, so choose it only once the feature is known. */
void use_tpause_delay(void);
void use_mwaitx_delay(void);
}

/* A split-lock #AC from user mode: true when handled (warned and the
 * task's lock detection switched off). */
extern "C" {
bool handle_user_split_lock(struct pt_regs *regs, long error_code);
}
