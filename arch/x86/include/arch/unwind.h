/* The unwinder: walks a kernel stack frame by frame with the unwind tables
 * that the build converts from the compiler's call-frame information. */
#pragma once

#include <arch/ptrace.h>
#include <arch/stacktrace.h>
#include <korvu/types.h>

struct task_struct;
struct module;

/* The interrupt return frame: the last five words of a register frame. */
#define IRET_FRAME_OFFSET (offsetof(struct pt_regs, ip))
#define IRET_FRAME_SIZE (sizeof(struct pt_regs) - IRET_FRAME_OFFSET)

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask; /* stack types already walked */
	struct task_struct *task;
	int graph_idx;
	void *kr_cur;
	bool error;
	bool signal;	/* the frame was interrupted: ip is exact, not a return address */
	bool full_regs; /* regs is a whole register frame, not an interrupt return frame */
	unsigned long sp, bp, ip;
	struct pt_regs *regs, *prev_regs;
};

extern "C" {
extern bool orc_init;

void unwind_init(void);
/* Sorts a module's two unwind sections together and attaches them to it. */
void unwind_module_init(struct module *mod, void *orc_ip, size_t orc_ip_size, void *orc, size_t orc_size);
void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);
unsigned long *unwind_get_return_address_ptr(struct unwind_state *state);
}

static inline bool unwind_done(const struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(const struct unwind_state *state) { return state->error; }

extern "C" unsigned long *unwind_saved_stack_pointer(struct task_struct *task);

/* Where a walk starts when the caller names no frame: the register frame's
 * stack pointer, else the saved stack pointer of a task that is not
 * running, else the caller's own frame. A macro, so that the frame is the
 * caller's. */
static inline unsigned long *__get_stack_pointer(struct task_struct *task, const struct pt_regs *regs,
						 unsigned long *frame)
{
	unsigned long *saved;

	if (regs)
		return (unsigned long *)regs->sp;
	saved = unwind_saved_stack_pointer(task);
	return saved ? saved : frame;
}
#define get_stack_pointer(task, regs) \
	__get_stack_pointer((task), (regs), (unsigned long *)__builtin_frame_address(0))

#define unwind_start(state, task, regs, first_frame)                                      \
	__unwind_start((state), (task), (regs), (first_frame) ?: get_stack_pointer((task), (regs)))

/* The register frame the last step found, if any; partial when only its
 * interrupt return frame is valid. */
static inline struct pt_regs *unwind_get_entry_regs(struct unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = !state->full_regs;
	return state->regs;
}
