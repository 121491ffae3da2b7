/* Addressing symbols from code that runs before the kernel's own page
 * tables, through whatever mapping is current: a RIP-relative address is
 * right in the identity mapping and at the linked addresses alike, while an
 * absolute one is only right at the linked addresses. */
#pragma once

#define rip_rel_ptr(sym)                                               \
	({                                                             \
		__typeof__(&*(sym)) __p;                               \
		asm("leaq %c1(%%rip), %0" : "=r"(__p) : "i"(sym)); \
		__p;                                                   \
	})

#define RIP_REL_REF(var) (*rip_rel_ptr(&(var)))

/* The linked address of a symbol, whatever mapping the code runs in. */
#define LINK_ADDRESS(sym)                                            \
	({                                                           \
		unsigned long __v;                                   \
		asm("movabsq $%c1, %0" : "=r"(__v) : "i"(sym));      \
		__v;                                                 \
	})
