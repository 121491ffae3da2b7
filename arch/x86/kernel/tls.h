/* Converting program segment descriptions to descriptors and back; shared
 * by the TLS slots and the local descriptor table. */
#pragma once

#include <arch/desc.h>
#include <arch/tls.h>
#include <uapi/korvu/ldt.h>

#define loadsegment(seg, v) asm volatile("movl %k0, %%" #seg : : "r"((unsigned int)(v)) : "memory")

/* The selector a segment register holds. */
#define savesegment(seg)                                                                                 \
	({                                                                                               \
		unsigned short __v;                                                                      \
		asm volatile("movw %%" #seg ", %0" : "=r"(__v));                                         \
		__v;                                                                                     \
	})

/* A description that clears its slot: read-exec-only and not present,
 * nothing else; and one that is all zero. The long-mode bit counts for
 * neither. */
static inline bool LDT_empty(const struct user_desc *info)
{
	return !info->base_addr && !info->limit && !info->contents && info->read_exec_only &&
	       !info->seg_32bit && !info->limit_in_pages && info->seg_not_present && !info->useable;
}

static inline bool LDT_zero(const struct user_desc *info)
{
	return !info->base_addr && !info->limit && !info->contents && !info->read_exec_only &&
	       !info->seg_32bit && !info->limit_in_pages && !info->seg_not_present && !info->useable;
}

/* Program-made segments are user-privilege data or code, never long-mode
 * code, and marked accessed so that they may live in read-only memory. */
static inline void ldt_desc_fill(struct desc_struct *desc, const struct user_desc *info)
{
	desc->limit0 = info->limit & 0xffff;
	desc->base0 = info->base_addr & 0xffff;
	desc->base1 = (info->base_addr >> 16) & 0xff;
	desc->type = 1 | ((info->read_exec_only ^ 1) << 1) | (info->contents << 2);
	desc->s = 1;
	desc->dpl = 3;
	desc->p = info->seg_not_present ^ 1;
	desc->limit1 = (info->limit >> 16) & 0xf;
	desc->avl = info->useable;
	desc->d = info->seg_32bit;
	desc->g = info->limit_in_pages;
	desc->l = 0;
	desc->base2 = (info->base_addr >> 24) & 0xff;
}

/* TLS slots hold present 32-bit data segments only; empty and zero
 * descriptions clear a slot. */
static inline bool tls_desc_check(const struct user_desc *info)
{
	if (LDT_empty(info) || LDT_zero(info))
		return true;
	return info->seg_32bit && info->contents <= 1 && !info->seg_not_present;
}

/* The descriptor a modify_ldt write stores: 0 or -EINVAL. */
int ldt_desc_from_user(struct desc_struct *desc, const struct user_desc *info, bool oldmode);

