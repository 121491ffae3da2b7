/* What the MMIO tracer is made of: fault probes over the pages of an I/O
 * mapping, the decoding of the instruction that touched one, and the
 * records the "mmiotrace" tracer keeps of mappings and accesses. */
#pragma once

#include <korvu/types.h>
#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/stdarg.h>

struct pt_regs;
struct kmmio_probe;

typedef void (*kmmio_pre_handler_t)(struct kmmio_probe *p, struct pt_regs *regs, unsigned long addr);
typedef void (*kmmio_post_handler_t)(struct kmmio_probe *p, unsigned long condition, struct pt_regs *regs);

struct kmmio_probe {
	struct list_head list;
	unsigned long addr;
	unsigned long len;
	kmmio_pre_handler_t pre_handler;
	kmmio_post_handler_t post_handler;
	void *private_;
};

/* What the faulting instruction does to the device. */
enum reason_type {
	NOT_ME = 0,
	NOTHING = 1,
	REG_READ = 2,
	REG_WRITE = 3,
	IMM_WRITE = 4,
	OTHERS = 5,
};

enum mm_io_opcode {
	MMIO_READ = 1,
	MMIO_WRITE = 2,
	MMIO_PROBE = 3,
	MMIO_UNPROBE = 4,
	MMIO_UNKNOWN_OP = 5,
};

/* One access to a traced mapping. */
struct mmiotrace_rw {
	resource_size_t phys;
	unsigned long value;
	unsigned long pc; /* 0 unless "mmiotrace.trace_pc" */
	int map_id;
	unsigned char opcode;
	unsigned char width; /* bytes */
};

/* A mapping made (MMIO_PROBE) or removed (MMIO_UNPROBE). */
struct mmiotrace_map {
	resource_size_t phys;
	unsigned long virt;
	unsigned long len;
	int map_id; /* -1: an unmapping of a mapping never traced */
	unsigned char opcode;
};

static_assert(sizeof(struct mmiotrace_rw) == 32);
static_assert(sizeof(struct mmiotrace_map) == 32);

extern "C" {
/* The ioremap family reports each new mapping, and each one before it
 * goes (this may sleep). */
void mmiotrace_ioremap(resource_size_t offset, unsigned long size, void __iomem *addr);
void mmiotrace_iounmap(volatile void __iomem *addr);
/* A text mark in the trace; 0 when not tracing. */
__printf(1, 2) int mmiotrace_printk(const char *fmt, ...);
void enable_mmiotrace(void);
void disable_mmiotrace(void);
/* The tracer's record writers. */
void mmio_trace_rw(struct mmiotrace_rw *rw);
void mmio_trace_mapping(struct mmiotrace_map *map);
__printf(1, 0) int mmio_trace_printk(const char *fmt, va_list args);

/* Probes registered: while non-zero, the page-fault entry asks
 * kmmio_handler first. */
extern unsigned int kmmio_count;
int kmmio_init(void);
void kmmio_cleanup(void);
int register_kmmio_probe(struct kmmio_probe *p);
void unregister_kmmio_probe(struct kmmio_probe *p);
/* 1: a probe hit, being stepped; 0: not a probed page; -EINVAL: the
 * address has no page-table entry. */
int kmmio_handler(struct pt_regs *regs, unsigned long addr);

enum reason_type get_ins_type(unsigned long ins_addr);
unsigned int get_ins_mem_width(unsigned long ins_addr);
unsigned int get_ins_reg_width(unsigned long ins_addr);
unsigned long get_ins_reg_val(unsigned long ins_addr, struct pt_regs *regs);
unsigned long get_ins_imm_val(unsigned long ins_addr);
unsigned long *get_reg_w32(int no, struct pt_regs *regs);
}
