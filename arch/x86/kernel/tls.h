/* Converting program segment descriptions to descriptors and back; shared
 * by the TLS slots and the local descriptor table. */
#pragma once

#include <arch/desc.h>
#include <uapi/korvu/ldt.h>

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

extern "C" void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc);
