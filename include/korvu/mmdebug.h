/* Consistency checks of the memory code that only debugging builds make,
 * and the names of the memory-management flag words for "%pGp", "%pGv"
 * and "%pGg".
 *
 * In this build the checks compile to nothing, but the expressions stay
 * type-checked. Each name table ends with an entry whose name is NULL. */
#pragma once

#include <korvu/bug.h>
#include <korvu/tracepoint-defs.h>

extern "C" {
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
}

#define VM_BUG_ON(cond) ((void)sizeof(!!(cond)))
#define VM_BUG_ON_PAGE(cond, page) ((void)sizeof(!!(cond)), (void)sizeof(page))
#define VM_BUG_ON_FOLIO(cond, folio) ((void)sizeof(!!(cond)), (void)sizeof(folio))
#define VM_WARN_ON(cond) ((void)sizeof(!!(cond)))
#define VM_WARN_ON_ONCE(cond) ((void)sizeof(!!(cond)))
#define VM_WARN_ON_ONCE_PAGE(cond, page) ((void)sizeof(!!(cond)), (void)sizeof(page))

/* A one-time warning unless the request asked for silence. */
#define WARN_ON_ONCE_GFP(cond, gfp)                                        \
	({                                                                 \
		static bool __warned_gfp;                                  \
		bool __ret = !!(cond);                                     \
		if (unlikely(__ret && !(gfp & __GFP_NOWARN) && !__warned_gfp)) { \
			__warned_gfp = true;                               \
			WARN_ON(1);                                        \
		}                                                          \
		unlikely(__ret);                                           \
	})
