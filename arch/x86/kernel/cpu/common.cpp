// Per-processor descriptor state.
#include <arch/desc.h>
#include <arch/segment.h>

/* A flat segment descriptor: base 0, limit 0xfffff in 4 KiB units. */
#define GDT_ENTRY_INIT(flags) \
	((0xfULL << 48) | 0xffffULL | ((u64)((flags) & 0xf0ff) << 40))

/* Access byte and flags: present, DPL, type; L for 64-bit, D/B for 32-bit, G. */
#define DESC_CODE32 0xc09b
#define DESC_CODE64 0xa09b
#define DESC_DATA 0xc093
#define DESC_USER32_CODE 0xc0fb
#define DESC_USER_DATA 0xc0f3
#define DESC_USER64_CODE 0xa0fb

extern "C" {

/* The boot processor's GDT, in the per-CPU load image: every later
 * processor starts from a copy of it. */
struct gdt_page gdt_page __section(".data..percpu..page_aligned") = {
	.gdt = {
		0,
		GDT_ENTRY_INIT(DESC_CODE32),	  /* GDT_ENTRY_KERNEL32_CS */
		GDT_ENTRY_INIT(DESC_CODE64),	  /* GDT_ENTRY_KERNEL_CS */
		GDT_ENTRY_INIT(DESC_DATA),	  /* GDT_ENTRY_KERNEL_DS */
		GDT_ENTRY_INIT(DESC_USER32_CODE), /* GDT_ENTRY_DEFAULT_USER32_CS */
		GDT_ENTRY_INIT(DESC_USER_DATA),	  /* GDT_ENTRY_DEFAULT_USER_DS */
		GDT_ENTRY_INIT(DESC_USER64_CODE), /* GDT_ENTRY_DEFAULT_USER_CS */
	},
};
static_assert(GDT_ENTRY_KERNEL_CS == 2 && GDT_ENTRY_DEFAULT_USER_CS == 6);
static_assert(GDT_ENTRY_INIT(DESC_CODE64) == 0x00af9b000000ffffULL);
static_assert(GDT_ENTRY_INIT(DESC_DATA) == 0x00cf93000000ffffULL);

} // extern "C"
