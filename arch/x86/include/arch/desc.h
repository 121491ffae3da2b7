/* Descriptor tables: GDT entries, IDT gates and their table pointers. */
#pragma once

#include <arch/segment.h>
#include <korvu/types.h>

struct desc_ptr {
	unsigned short size;
	unsigned long address;
} __packed;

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

#define IDT_ENTRIES 256
#define NUM_EXCEPTION_VECTORS 32

struct gdt_page {
	u64 gdt[GDT_ENTRIES];
} __aligned(4096);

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

static inline void native_load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" ::"m"(*dtr));
}

static inline void native_load_gdt(const struct desc_ptr *dtr)
{
	asm volatile("lgdt %0" ::"m"(*dtr));
}

extern "C" {
extern struct gdt_page gdt_page;
extern gate_desc idt_table[IDT_ENTRIES];
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][13];

void idt_setup_early_handler(void);
}
