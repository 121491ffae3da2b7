/* The x86 restart and crash-stop code's state and calls that other
 * subsystems use. */
#pragma once

struct pt_regs;
struct resource;

extern "C" {
/* Port 0xcf9 may reset the machine (a PCI host bridge decodes it). */
extern bool port_cf9_safe;

/* A hypervisor driver's way out of hardware virtualization, run on each
 * processor when the machine stops without it. */
typedef void(cpu_emergency_virt_cb)(void);
void cpu_emergency_register_virt_callback(cpu_emergency_virt_cb *callback);
void cpu_emergency_unregister_virt_callback(cpu_emergency_virt_cb *callback);
void cpu_emergency_disable_virtualization(void);

void crash_smp_send_stop(void);
/* The native crash stop: every other processor saves its registers and
 * parks. */
void kdump_nmi_shootdown_cpus(void);
void native_machine_crash_shutdown(struct pt_regs *regs);
unsigned int arch_crash_get_elfcorehdr_size(void);
int get_nr_ram_ranges_callback(struct resource *res, void *arg);
int prepare_elf64_ram_headers_callback(struct resource *res, void *arg);
/* The dump header of the running machine: its RAM less the first
 * megabyte and the crash regions. */
int prepare_elf_headers(void **addr, unsigned long *sz, unsigned long *nr_mem_ranges);
}
