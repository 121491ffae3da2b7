/* Kprobes: a handler run when the processor is about to execute one chosen
 * kernel instruction (and optionally after it), and return probes run when
 * a chosen function returns. Probes sit on a breakpoint written over the
 * instruction (replaced by a jump into a detour where the site allows), or
 * on the function's call site when the address is one. */
#pragma once

#include <korvu/types.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/rethook.h>
#include <korvu/compiler.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>

struct pt_regs;
struct kprobe;
typedef u8 kprobe_opcode_t;
struct module;
struct ftrace_ops;
struct ftrace_regs;
struct notifier_block;

/* The slot that holds a probed instruction's copy, and what emulating it
 * needs. */
struct arch_specific_insn {
	u8 *insn;
	unsigned int boostable : 1;
	u8 size;
	union {
		u8 opcode;
		struct {
			u8 type;
		} jcc;
		struct {
			u8 type;
			u8 asize;
		} loop;
		struct {
			u8 reg;
		} indirect;
	};
	s32 rel32;
	void (*emulate_op)(struct kprobe *p, struct pt_regs *regs);
	int tp_len;
};

/* An aggregate's jump detour: the bytes the jump overwrote after its first,
 * the detour buffer, and how many bytes of whole instructions the jump
 * replaces (0: the site cannot take a jump). */
struct arch_optimized_insn {
	u8 copied_insn[4];
	u8 *insn;
	size_t size;
};

typedef int (*kprobe_pre_handler_t)(struct kprobe *p, struct pt_regs *regs);
typedef void (*kprobe_post_handler_t)(struct kprobe *p, struct pt_regs *regs, unsigned long flags);

struct kprobe {
	struct hlist_node hlist;
	struct list_head list;
	unsigned long nmissed;
	u8 *addr;
	const char *symbol_name;
	unsigned int offset;
	kprobe_pre_handler_t pre_handler;
	kprobe_post_handler_t post_handler;
	u8 opcode;
	struct arch_specific_insn ainsn;
	u32 flags;
};

#define KPROBE_GONE 1
#define KPROBE_DISABLED 2
#define KPROBE_OPTIMIZED 4
#define KPROBE_ON_FTRACE 8
#define KPROBE_ON_FUNC_ENTRY 16

#define KPROBE_STATUS_ACTIVE 0x00000001
#define KPROBE_STATUS_SS 0x00000002
#define KPROBE_STATUS_REENTER 0x00000004
#define KPROBE_STATUS_SSDONE 0x00000008

/* The detour buffer: a 100-byte register-saving template, the copies of
 * the replaced instructions (at most 15 + 4 bytes) and the jump back. */
#define TMPL_END_IDX 100
#define MAX_OPTIMIZED_LENGTH (15 + 4)
#define MAX_OPTINSN_SIZE (TMPL_END_IDX + MAX_OPTIMIZED_LENGTH + 5)

#define KPROBE_HASH_BITS 6
#define KPROBE_TABLE_SIZE (1 << KPROBE_HASH_BITS)

struct optimized_kprobe {
	struct kprobe kp;
	struct list_head list;
	struct arch_optimized_insn optinsn;
};

struct prev_kprobe {
	struct kprobe *kp;
	unsigned long status;
	unsigned long old_flags;
	unsigned long saved_flags;
};

struct kprobe_ctlblk {
	unsigned long kprobe_status;
	unsigned long kprobe_old_flags;
	unsigned long kprobe_saved_flags;
	struct prev_kprobe prev_kprobe;
};

struct kprobe_blacklist_entry {
	struct list_head list;
	unsigned long start_addr;
	unsigned long end_addr;
	struct rcu_head rcu;
};

/* Return probes. */
struct kretprobe_instance;
typedef int (*kretprobe_handler_t)(struct kretprobe_instance *ri, struct pt_regs *regs);

struct kretprobe {
	struct kprobe kp;
	kretprobe_handler_t handler;
	kretprobe_handler_t entry_handler;
	int maxactive;
	int nmissed;
	size_t data_size;
	struct rethook *rh;
};

#define KRETPROBE_MAX_DATA_SIZE 4096

struct kretprobe_instance {
	struct rethook_node node;
	char data[];
};

struct kretprobe_blackpoint {
	const char *name;
	void *addr;
};

/* The pages of out-of-line copies. */
struct kprobe_insn_cache {
	struct mutex mutex;
	void *(*alloc)(void);
	void (*free)(void *page);
	const char *sym;
	struct list_head pages;
	size_t insn_size;
	int nr_garbage;
};

struct kprobe_insn_page {
	struct list_head list;
	u8 *insns;
	struct kprobe_insn_cache *cache;
	int nused;
	int ngarbage;
	char slot_used[];
};

enum kprobe_slot_state {
	SLOT_CLEAN = 0,
	SLOT_DIRTY = 1,
	SLOT_USED = 2,
};

/* A function that must never be probed: its address goes into the table
 * the blacklist is built from. */
#define __NOKPROBE_SYMBOL(fname)                                                        \
	static unsigned long __used __attribute__((section("_kprobe_blacklist"), aligned(8))) \
	_kbl_addr_##fname = (unsigned long)fname;
#define NOKPROBE_SYMBOL(fname) __NOKPROBE_SYMBOL(fname)
#define __kprobes __attribute__((__section__(".kprobes.text")))

extern "C" {
DECLARE_PER_CPU(struct kprobe *, current_kprobe);
DECLARE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);

extern struct kprobe_insn_cache kprobe_insn_slots;
extern struct kprobe_insn_cache kprobe_optinsn_slots;
extern bool kprobes_allow_optimization;
extern int sysctl_kprobes_optimization;
extern struct kretprobe_blackpoint kretprobe_blacklist[];
extern const int kretprobe_blacklist_size;
extern struct list_head kprobe_blacklist;
extern bool kprobes_all_disarmed;
extern bool kprobe_ftrace_disabled;
extern struct mutex kprobe_mutex;

int register_kprobe(struct kprobe *p);
void unregister_kprobe(struct kprobe *p);
int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobes(struct kprobe **kps, int num);
int enable_kprobe(struct kprobe *kp);
int disable_kprobe(struct kprobe *kp);
int kprobe_on_func_entry(u8 *addr, const char *sym, unsigned long offset);
struct kprobe *get_kprobe(void *addr);
u8 *kprobe_lookup_name(const char *name, unsigned int offset);
bool within_kprobe_blacklist(unsigned long addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
void kprobe_busy_begin(void);
void kprobe_busy_end(void);
void kprobe_ftrace_kill(void);
void dump_kprobe(struct kprobe *kp);
int kprobe_add_ksym_blacklist(unsigned long entry);
int kprobe_add_area_blacklist(unsigned long start, unsigned long end);
/* Whether the probe is disabled or its code gone. */
static inline bool kprobe_disabled(const struct kprobe *p) { return p->flags & (KPROBE_DISABLED | KPROBE_GONE); }
static inline bool kprobe_gone(const struct kprobe *p) { return p->flags & KPROBE_GONE; }
static inline bool kprobe_ftrace(const struct kprobe *p) { return p->flags & KPROBE_ON_FTRACE; }
static inline struct kprobe *kprobe_running(void) { return __this_cpu_read(current_kprobe); }
static inline void reset_current_kprobe(void) { __this_cpu_write(current_kprobe, nullptr); }
static inline struct kprobe_ctlblk *get_kprobe_ctlblk(void) { return this_cpu_ptr(&kprobe_ctlblk); }

int register_kretprobe(struct kretprobe *rp);
void unregister_kretprobe(struct kretprobe *rp);
int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobes(struct kretprobe **rps, int num);
int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs);
static inline struct kretprobe *get_kretprobe(struct kretprobe_instance *ri)
{
	return (struct kretprobe *)READ_ONCE(ri->node.rethook->data);
}
static inline unsigned long get_kretprobe_retaddr(struct kretprobe_instance *ri) { return ri->node.ret_addr; }
void kprobe_free_init_mem(void);
int kprobe_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym);
int arm_all_kprobes(void);
int disarm_all_kprobes(void);
/* The lines of the debugfs files, for a reader with or without the right
 * to see kernel addresses. */
struct seq_file;
void kprobes_show_list(struct seq_file *m, bool show_addr);
void kprobes_show_blacklist(struct seq_file *m, bool show_addr);

/* The jump optimiser. */
void optimize_kprobe(struct kprobe *p);
void unoptimize_kprobe(struct kprobe *p, bool force);
struct kprobe *get_optimized_kprobe(kprobe_opcode_t *addr);
void wait_for_kprobe_optimizer(void);
void optimize_all_kprobes(void);
void opt_pre_handler(struct kprobe *p, struct pt_regs *regs);
/* Whether the aggregate's jump is written (optimised and not waiting to
 * be), or about to be removed. */
bool optprobe_jump_written(struct optimized_kprobe *op);
/* Disabled, and for an aggregate not waiting in an optimiser queue. */
bool kprobe_disarmed(struct kprobe *p);
struct ctl_table;
int proc_kprobes_optimization_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
				      loff_t *ppos);

/* The architecture's side. */
int arch_prepare_kprobe(struct kprobe *p);
int arch_prepare_kprobe_ftrace(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_remove_kprobe(struct kprobe *p);
u8 *arch_adjust_kprobe_addr(unsigned long addr, unsigned long offset, bool *on_func_entry);
int arch_trampoline_kprobe(struct kprobe *p);
int arch_init_kprobes(void);
int arch_populate_kprobe_blacklist(void);
bool arch_within_kprobe_blacklist(unsigned long addr);
int kprobe_int3_handler(struct pt_regs *regs);
int arch_prepare_optimized_kprobe(struct optimized_kprobe *op, struct kprobe *orig);
int arch_check_optimized_kprobe(struct optimized_kprobe *op);
bool arch_within_optimized_kprobe(struct optimized_kprobe *op, kprobe_opcode_t *addr);
void arch_optimize_kprobes(struct list_head *oplist);
void arch_unoptimize_kprobe(struct optimized_kprobe *op);
void arch_unoptimize_kprobes(struct list_head *oplist, struct list_head *done_list);
void arch_remove_optimized_kprobe(struct optimized_kprobe *op);
int setup_detour_execution(struct kprobe *p, struct pt_regs *regs, int reenter);
unsigned long __recover_optprobed_insn(kprobe_opcode_t *buf, unsigned long addr);
void optimized_callback(struct optimized_kprobe *op, struct pt_regs *regs);
struct insn;
bool can_boost(struct insn *insn, void *addr);
void synthesize_reljump(void *dest, void *from, void *to);
void synthesize_relcall(void *dest, void *from, void *to);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
unsigned long recover_probed_instruction(u8 *buf, unsigned long addr);
int __copy_instruction(u8 *dest, u8 *src, u8 *real, struct insn *insn);
void kprobe_ftrace_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			   struct ftrace_regs *fregs);
void *__get_insn_slot(struct kprobe_insn_cache *c);
void __free_insn_slot(struct kprobe_insn_cache *c, u8 *slot, int dirty);
bool __is_insn_slot_addr(struct kprobe_insn_cache *c, unsigned long addr);
static inline bool is_kprobe_insn_slot(unsigned long addr) { return __is_insn_slot_addr(&kprobe_insn_slots, addr); }
/* How many slots of a cache's pages are not clean, and how many pages it
 * holds (for the tests of the slot pages). */
void kprobe_insn_cache_counts(struct kprobe_insn_cache *c, int *pages, int *used);

/* Called by the page-fault path while a probe may be running here. */
static inline int kprobe_page_fault(struct pt_regs *regs, unsigned int trap)
{
	if (preemptible() || !kprobe_running())
		return 0;
	return kprobe_fault_handler(regs, (int)trap);
}
}
