/* Which hypervisor, if any, the kernel runs under. */
#pragma once

#include <korvu/types.h>

enum x86_hypervisor_type {
	X86_HYPER_NATIVE = 0,
	X86_HYPER_VMWARE = 1,
	X86_HYPER_MS_HYPERV = 2,
	X86_HYPER_XEN_PV = 3,
	X86_HYPER_XEN_HVM = 4,
	X86_HYPER_KVM = 5,
	X86_HYPER_JAILHOUSE = 6,
	X86_HYPER_ACRN = 7,
};

#include <arch/x86_init.h>

/* One guest platform: how to detect it (0: not this one, else a
 * priority), its type, and the hooks it installs. */
struct hypervisor_x86 {
	const char *name;
	u32 (*detect)(void);
	enum x86_hypervisor_type type;
	struct x86_hyper_init init;
	struct x86_hyper_runtime runtime;
	/* Detected even under "nopv". */
	bool ignore_nopv;
};

extern "C" {
extern enum x86_hypervisor_type x86_hyper_type;
extern bool nopv;
/* Run once by setup_arch on the boot processor. */
void init_hypervisor_platform(void);
/* The candidates, each at its guest support. */
extern const struct hypervisor_x86 x86_hyper_xen_pv;
extern const struct hypervisor_x86 x86_hyper_xen_hvm;
extern const struct hypervisor_x86 x86_hyper_vmware;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern const struct hypervisor_x86 x86_hyper_kvm;
}

/* The highest-priority platform of the list (the earlier on a tie), or
 * NULL; skip_pv leaves out those that "nopv" turns off. */
const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *list, size_t n,
						      bool skip_pv);
/* Puts the platform's non-null hooks into the platform tables and records
 * its type. */
void install_hypervisor_hooks(const struct hypervisor_x86 *h);

/* Pins the virtual CPU to a physical one (-1 releases it); only a guest
 * whose hypervisor offers it does anything. */
static inline void hypervisor_pin_vcpu(int cpu) { x86_platform.hyper.pin_vcpu(cpu); }
