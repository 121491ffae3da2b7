/* Which hypervisor, if any, the kernel runs under. */
#pragma once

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

extern "C" {
extern enum x86_hypervisor_type x86_hyper_type;
}

#include <arch/x86_init.h>

/* Pins the virtual CPU to a physical one (-1 releases it); only a guest
 * whose hypervisor offers it does anything. */
static inline void hypervisor_pin_vcpu(int cpu) { x86_platform.hyper.pin_vcpu(cpu); }
