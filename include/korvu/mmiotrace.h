/* What the MMIO tracer is made of: fault probes over the pages of an I/O
 * mapping, and the decoding of the instruction that touched one. */
#pragma once

#include <korvu/types.h>
#include <korvu/list.h>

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

extern "C" {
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
