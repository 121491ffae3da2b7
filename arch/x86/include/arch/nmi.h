/* Non-maskable interrupts: the handler lists by type and the dispatcher's
 * state. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,	  /* events of this processor */
	NMI_UNKNOWN,	  /* handlers of last resort */
	NMI_SERR,	  /* the PCI system-error line */
	NMI_IO_CHECK,	  /* the I/O channel-check line */
	NMI_MAX,
};

#define NMI_FLAG_FIRST 1

#define NMI_DONE 0
#define NMI_HANDLED 1

/* The number of events the handler handled. */
typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

/* A registration, owned by the registrant (static storage); its name is
 * the key for unregistering. */
struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};

extern "C" {

DECLARE_PER_CPU(struct nmi_stats, nmi_stats);
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);
int nmi_handle(unsigned int type, struct pt_regs *regs);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);
void default_do_nmi(struct pt_regs *regs);

} // extern "C"

/* Registers fn under name with a static record of its own. */
#define register_nmi_handler(t, fn, fg, n)                                                        \
	({                                                                                        \
		static struct nmiaction fn##_na = {                                               \
			.list = LIST_HEAD_INIT(fn##_na.list), .handler = (fn), .max_duration = 0, \
			.flags = (fg), .name = (n),                                               \
		};                                                                                \
		__register_nmi_handler((t), &fn##_na);                                            \
	})
