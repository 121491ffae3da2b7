/* NUMA memory policies as programs name them: the modes, the mode flags
 * ORed into the mode argument, and the flags of get_mempolicy. */
#pragma once

enum {
	MPOL_DEFAULT,
	MPOL_PREFERRED,
	MPOL_BIND,
	MPOL_INTERLEAVE,
	MPOL_LOCAL,
	MPOL_PREFERRED_MANY,
	MPOL_WEIGHTED_INTERLEAVE,
	MPOL_MAX, /* the number of modes */
};

/* Node numbers are absolute; rebinding intersects them. */
#define MPOL_FLAG_STATIC (1 << 15)
/* Node numbers are positions within the allowed nodes. */
#define MPOL_FLAG_RELATIVE (1 << 14)
/* NUMA balancing may move pages of this policy (bind and preferred-many). */
#define MPOL_FLAG_BALANCING (1 << 13)
#define MPOL_MODE_FLAGS (MPOL_FLAG_STATIC | MPOL_FLAG_RELATIVE | MPOL_FLAG_BALANCING)

/* mbind, migrate_pages and move_pages: fail when pages stay off the
 * policy's nodes; move the pages only this process maps; move all of
 * them (needs the right to raise other processes' priority). */
#define MPOL_MBIND_STRICT (1 << 0)
#define MPOL_MBIND_MOVE (1 << 1)
#define MPOL_MBIND_MOVE_ALL (1 << 2)

/* get_mempolicy: report a node instead of the mode; look at the region
 * holding the address; report the allowed nodes. */
#define MPOL_GET_NODE (1 << 0)
#define MPOL_GET_ADDR (1 << 1)
#define MPOL_GET_MEMS_ALLOWED (1 << 2)
