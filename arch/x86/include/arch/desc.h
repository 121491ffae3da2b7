/* Descriptor tables: GDT entries, IDT gates and their table pointers. */
#pragma once

#include <arch/desc_ptr.h>
#include <arch/irq_vectors.h>
#include <arch/segment.h>
#include <arch/special_insns.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

/* An interrupt or trap gate of the 64-bit IDT. */
struct idt_bits {
	u16 ist : 3, zero : 5, type : 5, dpl : 2, p : 1;
} __packed;

struct gate_struct {
	u16 offset_low;
	u16 segment;
	struct idt_bits bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;
typedef struct gate_struct gate_desc;
static_assert(sizeof(gate_desc) == 16);

#define GATE_INTERRUPT 0xe
#define GATE_TRAP 0xf
#define GATE_CALL 0xc
#define GATE_TASK 0x5

#define DESC_TSS 0x9
#define DESC_LDT 0x2

#define IDT_ENTRIES 256
#define NUM_EXCEPTION_VECTORS 32
/* The pitch of the device-vector and spurious-vector entry stubs. */
#define IDT_ALIGN 16

/* A code or data segment descriptor, field by field. */
struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
} __packed;
static_assert(sizeof(struct desc_struct) == 8);

static inline unsigned long get_desc_base(const struct desc_struct *desc)
{
	return (unsigned long)desc->base0 | ((unsigned long)desc->base1 << 16) | ((unsigned long)desc->base2 << 24);
}

struct gdt_page {
	u64 gdt[GDT_ENTRIES];
} __aligned(4096);

/* A segment descriptor from its parts: the 20-bit limit, the access byte
 * (present, DPL, S, type) and the flags nibble (G, D/B, L, AVL). */
static constexpr u64 make_segment_desc(u32 base, u32 limit, u8 access, u8 flags)
{
	return (u64)(limit & 0xffff) | ((u64)(base & 0xffffff) << 16) | ((u64)access << 40) |
	       ((u64)((limit >> 16) & 0xf) << 48) | ((u64)(flags & 0xf) << 52) |
	       ((u64)(base >> 24) << 56);
}

static inline void pack_gate(gate_desc *gate, unsigned int type, unsigned long func, unsigned int dpl,
			     unsigned int ist, unsigned int seg)
{
	gate->offset_low = (u16)func;
	gate->segment = (u16)seg;
	gate->bits.ist = ist;
	gate->bits.zero = 0;
	gate->bits.type = type;
	gate->bits.dpl = dpl;
	gate->bits.p = 1;
	gate->offset_middle = (u16)(func >> 16);
	gate->offset_high = (u32)(func >> 32);
	gate->reserved = 0;
}

static inline unsigned long gate_offset(const gate_desc *g)
{
	return g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

static inline void native_store_idt(struct desc_ptr *dtr)
{
	asm volatile("sidt %0" : "=m"(*dtr));
}

static inline void native_load_gdt(const struct desc_ptr *dtr)
{
	asm volatile("lgdt %0" ::"m"(*dtr));
}

static inline void native_store_gdt(struct desc_ptr *dtr)
{
	asm volatile("sgdt %0" : "=m"(*dtr));
}

static inline unsigned long native_store_tr(void)
{
	unsigned long tr;
	asm volatile("str %0" : "=r"(tr));
	return tr;
}

/* One IDT gate to install. */
struct idt_data {
	unsigned int vector;
	unsigned int segment;
	struct idt_bits bits;
	const void *addr;
};

extern "C" {
DECLARE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page);
extern gate_desc idt_table[IDT_ENTRIES];
extern struct desc_ptr idt_descr;
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][13];
/* The vectors whose gates come from a system table or
 * idt_install_sysvec; device-vector gates are not marked. */
extern unsigned long system_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];

void idt_setup_early_handler(void);
void idt_setup_early_traps(void);
void idt_setup_early_pf(void);
void idt_setup_traps(void);
void idt_setup_apic_and_irq_gates(void);
void idt_install_sysvec(unsigned int n, const void *function);
void set_intr_gate(unsigned int n, const void *addr);
void load_idt(const struct desc_ptr *dtr);
void load_current_idt(void);
void idt_invalidate(void);
}

static inline u64 *get_cpu_gdt_rw(int cpu) { return per_cpu(gdt_page, cpu).gdt; }
static inline u64 *get_current_gdt_rw(void) { return this_cpu_ptr(&gdt_page)->gdt; }
