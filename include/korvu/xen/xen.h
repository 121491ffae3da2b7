/* Running as a Xen guest. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

enum xen_domain_type {
	XEN_NATIVE,
	XEN_PV_DOMAIN,
	XEN_HVM_DOMAIN,
};

struct boot_params;

extern "C" {
extern enum xen_domain_type xen_domain_type;
extern bool xen_pvh;
extern u32 xen_start_flags;

/* The hypervisor's CPUID base, or 0 when not running on Xen. */
u32 xen_cpuid_base(void);
void xen_prepare_pvh(void);
void xen_pvh_init(struct boot_params *boot_params);
void mem_map_via_hcall(struct boot_params *boot_params);
__printf(1, 2) void xen_raw_printk(const char *fmt, ...);
}
