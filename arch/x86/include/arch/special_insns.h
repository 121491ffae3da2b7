/* Privileged instructions: control and debug registers, cache and TLB
 * maintenance, halting. The host build replaces this file with a simulated
 * register set. */
#pragma once

#include <arch/desc_ptr.h>
#include <arch/paravirt_types.h>
#include <korvu/types.h>

static __always_inline void cpu_relax(void) { asm volatile("pause" ::: "memory"); }
static __always_inline void native_irq_disable(void) { asm volatile("cli" ::: "memory"); }
static __always_inline void native_irq_enable(void) { asm volatile("sti" ::: "memory"); }
static __always_inline void native_halt(void) { asm volatile("hlt" ::: "memory"); }
static __always_inline void native_safe_halt(void) { asm volatile("sti; hlt" ::: "memory"); }

static __always_inline unsigned long native_read_cr0(void)
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}

/* The raw write; native_write_cr0 adds the pinning of WP. */
static __always_inline void __native_write_cr0(unsigned long v)
{
	asm volatile("mov %0, %%cr0" : : "r"(v) : "memory");
}

static __always_inline unsigned long native_read_cr2(void)
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr2(unsigned long v)
{
	asm volatile("mov %0, %%cr2" : : "r"(v) : "memory");
}

static __always_inline unsigned long __native_read_cr3(void)
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr3(unsigned long v)
{
	asm volatile("mov %0, %%cr3" : : "r"(v) : "memory");
}

static __always_inline unsigned long native_read_cr4(void)
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}

/* The raw write; native_write_cr4 adds the pinning of security bits. */
static __always_inline void __native_write_cr4(unsigned long v)
{
	asm volatile("mov %0, %%cr4" : : "r"(v) : "memory");
}

static __always_inline unsigned long native_get_debugreg(int regno)
{
	unsigned long v = 0;

	switch (regno) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(v)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(v)); break;
	}
	return v;
}

static __always_inline void native_set_debugreg(int regno, unsigned long v)
{
	switch (regno) {
	case 0: asm volatile("mov %0, %%db0" : : "r"(v)); break;
	case 1: asm volatile("mov %0, %%db1" : : "r"(v)); break;
	case 2: asm volatile("mov %0, %%db2" : : "r"(v)); break;
	case 3: asm volatile("mov %0, %%db3" : : "r"(v)); break;
	case 6: asm volatile("mov %0, %%db6" : : "r"(v)); break;
	case 7: asm volatile("mov %0, %%db7" : : "r"(v)); break;
	}
}

static __always_inline void native_wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }

static __always_inline void native_load_tr(unsigned int sel) { asm volatile("ltr %w0" : : "q"(sel)); }
static __always_inline void native_load_idt(const struct desc_ptr *dtr) { asm volatile("lidt %0" ::"m"(*dtr)); }
static __always_inline u16 native_read_ds(void)
{
	u16 ds;

	asm volatile("movw %%ds, %0" : "=r"(ds));
	return ds;
}

static __always_inline void native_load_fs_index(unsigned int sel)
{
	asm volatile("movl %0, %%fs" : : "r"(sel) : "memory");
}

static __always_inline unsigned int native_read_ss(void)
{
	unsigned int v;
	asm volatile("movl %%ss, %0" : "=r"(v));
	return v;
}

static __always_inline void clflush(volatile void *p) { asm volatile("clflush %0" : "+m"(*(volatile char *)p)); }

/* The 32-bit limit of a descriptor, as LSL reads it. */
static __always_inline unsigned int native_lsl(unsigned int sel)
{
	unsigned int limit;
	asm volatile("lsl %1, %0" : "=r"(limit) : "r"(sel));
	return limit;
}

static __always_inline unsigned long native_save_fl(void)
{
	unsigned long flags;
	asm volatile("pushfq; popq %0" : "=rm"(flags) : : "memory");
	return flags;
}

static __always_inline void stac(void) { asm volatile("stac" ::: "memory"); }
static __always_inline void clac(void) { asm volatile("clac" ::: "memory"); }

static __always_inline void native_load_ldt(unsigned int sel) { asm volatile("lldt %w0" : : "q"(sel)); }

static __always_inline u32 rdpkru(void)
{
	u32 pkru;
	asm volatile("rdpkru" : "=a"(pkru) : "c"(0) : "rdx");
	return pkru;
}

static __always_inline void wrpkru(u32 pkru)
{
	asm volatile("wrpkru" : : "a"(pkru), "c"(0), "d"(0) : "memory");
}

/* LKGS (F2 0F 00 /6): loads the user GS selector and base at once. */
static __always_inline void native_lkgs_insn(unsigned int selector)
{
	asm volatile(".byte 0xf2, 0x0f, 0x00, 0xf7" : : "D"(selector) : "memory");
}

/* CR2, CR3 and WBINVD through the para-virtual table: boot patching makes
 * each site the native instruction on bare hardware. The native_ forms
 * above serve the identity-mapped start-up code, the table's own entries
 * and tests of the hardware itself. read_cr2's slot is callee-save, so
 * its site gives up RAX alone. */
static __always_inline unsigned long read_cr2(void)
{
	return PVOP_CALLEE0(PARAVIRT_CALL_SITE("%c[slot]", "movq %%cr2, %%rax", X86_FEATURE_XENPV), pv_ops.mmu.read_cr2);
}

static __always_inline unsigned long __read_cr3(void)
{
	return PVOP_CALL0(PARAVIRT_CALL_SITE("%c[slot]", "movq %%cr3, %%rax", X86_FEATURE_XENPV), pv_ops.mmu.read_cr3);
}

static __always_inline void write_cr3(unsigned long v)
{
	(void)PVOP_CALL1(PARAVIRT_CALL_SITE("%c[slot]", "movq %%rdi, %%cr3", X86_FEATURE_XENPV), pv_ops.mmu.write_cr3,
			 v);
}

static __always_inline void wbinvd(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE("%c[slot]", "wbinvd", X86_FEATURE_XENPV), pv_ops.cpu.wbinvd);
}

/* Halting through the table: direct calls to the slot's function after
 * boot patching, whose native forms clear the processor's buffers first
 * where the mitigation asks it. safe_halt enables interrupts for the halt
 * alone. */
static __always_inline void safe_halt(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.irq.safe_halt);
}

static __always_inline void halt(void) { (void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.irq.halt); }

/* The kernel stack of this processor's TSS, through the table. */
static __always_inline void load_sp0(unsigned long sp0)
{
	(void)PVOP_CALL1(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.load_sp0, sp0);
}

/* The descriptor tables through the table: direct calls to the slot's
 * function after boot patching (NOPs for a slot of nop_func). load_idt
 * itself is the interrupt code's own function, which loads through
 * pvop_load_idt. */
static __always_inline void load_gdt(const struct desc_ptr *dtr)
{
	(void)PVOP_CALL1(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.load_gdt, dtr);
}

static __always_inline void pvop_load_idt(const struct desc_ptr *dtr)
{
	(void)PVOP_CALL1(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.load_idt, dtr);
}

static __always_inline unsigned long store_tr(void)
{
	return PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.store_tr);
}

static __always_inline void load_tr_desc(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.load_tr_desc);
}

/* The I/O bitmap of this processor's TSS, with preemption disabled. */
static __always_inline void tss_update_io_bitmap(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.update_io_bitmap);
}

static __always_inline void tss_invalidate_io_bitmap(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.invalidate_io_bitmap);
}

static __always_inline void load_tls(struct thread_struct *t, unsigned int cpu)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.load_tls, t, cpu);
}

static __always_inline void set_ldt(const void *addr, unsigned int entries)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.set_ldt, addr, entries);
}

static __always_inline void write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	(void)PVOP_CALL4(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_gdt_entry, gdt, entry, desc, type);
}

static __always_inline void write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	(void)PVOP_CALL3(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_ldt_entry, ldt, entry, desc);
}

static __always_inline void write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate)
{
	(void)PVOP_CALL3(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_idt_entry, idt, entry, gate);
}

/* A local table's entries before first use and before their release: a
 * guest may have to map them apart. NOPs on bare hardware. */
static __always_inline void pvop_alloc_ldt(struct desc_struct *ldt, unsigned int entries)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.alloc_ldt, ldt, entries);
}

static __always_inline void pvop_free_ldt(struct desc_struct *ldt, unsigned int entries)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.free_ldt, ldt, entries);
}

/* The TLB flushes through the table: direct calls to the slot's function
 * after boot patching. */
struct cpumask;
struct flush_tlb_info;

static __always_inline void __flush_tlb_local(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.mmu.flush_tlb_user);
}

static __always_inline void __flush_tlb_global(void)
{
	(void)PVOP_CALL0(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.mmu.flush_tlb_kernel);
}

static __always_inline void __flush_tlb_one_user(unsigned long addr)
{
	(void)PVOP_CALL1(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.mmu.flush_tlb_one_user, addr);
}

static __always_inline void __flush_tlb_multi(const struct cpumask *cpus, const struct flush_tlb_info *info)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.mmu.flush_tlb_multi, cpus, info);
}
