/* Consistency checks of the memory code that only debugging builds make,
 * and the names of the memory-management flag words for "%pGp", "%pGv"
 * and "%pGg".
 *
 * The checks are live in the builds that test (host and test image) and
 * compile to nothing in the shipped image. Each name table ends with an
 * entry whose name is NULL. */
#pragma once

#include <korvu/bug.h>
#include <korvu/tracepoint-defs.h>

extern "C" {
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
}

#ifdef CONFIG_DEBUG_VM
/* dump_page() is declared with the page records (<korvu/mm.h>). */
#define VM_BUG_ON(cond) BUG_ON(cond)
#define VM_BUG_ON_PAGE(cond, page)                                       \
	do {                                                             \
		if (unlikely(cond)) {                                    \
			dump_page(page, "VM_BUG_ON_PAGE(" #cond ")");    \
			BUG();                                           \
		}                                                        \
	} while (0)
#define VM_BUG_ON_FOLIO(cond, folio)                                     \
	do {                                                             \
		if (unlikely(cond)) {                                    \
			dump_page(&(folio)->page, "VM_BUG_ON_FOLIO(" #cond ")"); \
			BUG();                                           \
		}                                                        \
	} while (0)
#define VM_WARN_ON(cond) ((void)WARN_ON(cond))
#define VM_WARN_ON_ONCE(cond) ((void)WARN_ON_ONCE(cond))
#define VM_WARN_ON_ONCE_PAGE(cond, page)                                 \
	({                                                               \
		static bool __warned_page;                               \
		bool __ret = !!(cond);                                   \
		if (unlikely(__ret && !__warned_page)) {                 \
			dump_page(page, "VM_WARN_ON_ONCE_PAGE(" #cond ")"); \
			__warned_page = true;                            \
			WARN_ON(1);                                      \
		}                                                        \
		(void)unlikely(__ret);                                   \
	})
#define VM_WARN_ON_ONCE_FOLIO(cond, folio) VM_WARN_ON_ONCE_PAGE(cond, &(folio)->page)
#define VM_WARN_ON_FOLIO(cond, folio)                                    \
	do {                                                             \
		if (unlikely(cond)) {                                    \
			dump_page(&(folio)->page, "VM_WARN_ON_FOLIO(" #cond ")"); \
			WARN_ON(1);                                      \
		}                                                        \
	} while (0)
#else
/* Compiled away, but the expressions stay type-checked. */
#define VM_BUG_ON(cond) ((void)sizeof(!!(cond)))
#define VM_BUG_ON_PAGE(cond, page) ((void)sizeof(!!(cond)), (void)sizeof(page))
#define VM_BUG_ON_FOLIO(cond, folio) ((void)sizeof(!!(cond)), (void)sizeof(folio))
#define VM_WARN_ON(cond) ((void)sizeof(!!(cond)))
#define VM_WARN_ON_ONCE(cond) ((void)sizeof(!!(cond)))
#define VM_WARN_ON_ONCE_PAGE(cond, page) ((void)sizeof(!!(cond)), (void)sizeof(page))
#define VM_WARN_ON_ONCE_FOLIO(cond, folio) ((void)sizeof(!!(cond)), (void)sizeof(folio))
#define VM_WARN_ON_FOLIO(cond, folio) ((void)sizeof(!!(cond)), (void)sizeof(folio))
#endif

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
