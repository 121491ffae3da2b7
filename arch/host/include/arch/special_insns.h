/* Host build: the privileged registers are plain variables a test can set
 * and inspect; halting ends the test program. */
#pragma once

#include <arch/desc_ptr.h>
#include <arch/paravirt_types.h>
#include <korvu/types.h>

extern "C" {
extern unsigned long host_cr0, host_cr2, host_cr3, host_cr4;
extern unsigned long host_debugreg[8];
extern unsigned long host_eflags;
extern unsigned int host_wbinvd_count;
/* The descriptor the interrupt code loaded last. */
extern struct desc_ptr host_idtr;
/* Gives this thread's host processor to another runnable thread. */
void host_yield(void);
}

/* A host processor may be shared by several of the program's threads, and
 * the one a spinner waits for may be the one it keeps off the processor:
 * every wait loop lets the others run (a real processor is never shared
 * like that). */
static inline void cpu_relax(void) { host_yield(); }
static inline void native_irq_disable(void) {}
static inline void native_irq_enable(void) {}
static inline void native_halt(void) {}
static inline void native_safe_halt(void) {}
static inline unsigned long native_read_cr0(void) { return host_cr0; }
static inline void __native_write_cr0(unsigned long v) { host_cr0 = v; }
static inline unsigned long native_read_cr2(void) { return host_cr2; }
static inline void native_write_cr2(unsigned long v) { host_cr2 = v; }
static inline unsigned long __native_read_cr3(void) { return host_cr3; }
static inline void native_write_cr3(unsigned long v) { host_cr3 = v; }
static inline unsigned long native_read_cr4(void) { return host_cr4; }
static inline void __native_write_cr4(unsigned long v) { host_cr4 = v; }
static inline unsigned long native_get_debugreg(int regno) { return host_debugreg[regno & 7]; }
static inline void native_set_debugreg(int regno, unsigned long v) { host_debugreg[regno & 7] = v; }
static inline void native_wbinvd(void) { host_wbinvd_count++; }
/* The host has no para-virtual table: its operations are the native ones. */
static inline unsigned long read_cr2(void) { return native_read_cr2(); }
static inline unsigned long __read_cr3(void) { return __native_read_cr3(); }
static inline void write_cr3(unsigned long v) { native_write_cr3(v); }
static inline void wbinvd(void) { native_wbinvd(); }
static inline void safe_halt(void) { native_safe_halt(); }
static inline void halt(void) { native_halt(); }
static inline void load_sp0(unsigned long sp0) { native_load_sp0(sp0); }
extern "C" void native_tss_update_io_bitmap(void);
static inline void tss_update_io_bitmap(void) { native_tss_update_io_bitmap(); }
static inline void tss_invalidate_io_bitmap(void) { native_tss_invalidate_io_bitmap(); }
/* The host loads no descriptor table; the entries are written as in the
 * kernel, so that tests see them. */
static inline void load_gdt(const struct desc_ptr *dtr) {}
static inline void load_tr_desc(void) {}
static inline void set_ldt(const void *addr, unsigned int entries) { native_set_ldt(addr, entries); }
static inline void write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	native_write_gdt_entry(gdt, entry, desc, type);
}
static inline void write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	native_write_ldt_entry(ldt, entry, desc);
}
static inline void write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate)
{
	native_write_idt_entry(idt, entry, gate);
}
static inline void pvop_alloc_ldt(struct desc_struct *ldt, unsigned int entries) {}
static inline void pvop_free_ldt(struct desc_struct *ldt, unsigned int entries) {}
struct cpumask;
struct flush_tlb_info;
extern "C" {
void native_flush_tlb_local(void);
void native_flush_tlb_global(void);
void native_flush_tlb_one_user(unsigned long addr);
void native_flush_tlb_multi(const struct cpumask *cpus, const struct flush_tlb_info *info);
}
static inline void __flush_tlb_local(void) { native_flush_tlb_local(); }
static inline void __flush_tlb_global(void) { native_flush_tlb_global(); }
static inline void __flush_tlb_one_user(unsigned long addr) { native_flush_tlb_one_user(addr); }
static inline void __flush_tlb_multi(const struct cpumask *cpus, const struct flush_tlb_info *info)
{
	native_flush_tlb_multi(cpus, info);
}
static inline void native_load_tr(unsigned int sel) {}
static inline void native_load_idt(const struct desc_ptr *dtr) { host_idtr = *dtr; }
static inline void pvop_load_idt(const struct desc_ptr *dtr) { native_load_idt(dtr); }
/* The data segment of a program's thread is the null selector. */
static inline u16 native_read_ds(void) { return 0; }
static inline void native_load_fs_index(unsigned int sel) {}
static inline unsigned int native_read_ss(void) { return 0x18; }
static inline void clflush(volatile void *p) {}
static inline unsigned int native_lsl(unsigned int sel) { return 0; }
static inline unsigned long native_save_fl(void) { return host_eflags; }
static inline void stac(void) {}
static inline void clac(void) {}
static inline void native_load_ldt(unsigned int sel) {}
extern "C" u32 host_pkru;
static inline u32 rdpkru(void) { return host_pkru; }
static inline void wrpkru(u32 pkru) { host_pkru = pkru; }
static inline void native_lkgs_insn(unsigned int selector) {}
