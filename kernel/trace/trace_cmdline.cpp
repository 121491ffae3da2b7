// Saved command lines and thread-group IDs: trace records carry only a
// pid, so the names the tasks had when they were traced are kept in a
// small cache from pid to name, and (while anyone asks for them) their
// thread groups in a map indexed by pid. Writers only try the name lock
// and give up when it is busy, so saving is safe in any context.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/percpu-defs.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "trace_internal.h"

#define SAVED_CMDLINES_PIDS 32768
#define NO_CMDLINE_MAP 0xFFFFFFFFu

/* One block of a power-of-two number of pages; the name slots and the
 * slot owners fill what the fixed part leaves. */
struct saved_cmdlines_buffer {
	u32 map_pid_to_cmdline[SAVED_CMDLINES_PIDS + 1];
	u32 *map_cmdline_to_pid;
	u32 cmdline_num;
	int cmdline_idx;
	char saved_cmdlines[];
};

static_assert(offsetof(struct saved_cmdlines_buffer, saved_cmdlines) == 131096);

struct saved_cmdlines_buffer *savedcmd;
static DEFINE_RAW_SPINLOCK(trace_cmdline_lock);

extern "C" {

struct saved_cmdlines_buffer *allocate_cmdlines_buffer(unsigned int val)
{
	size_t fixed = offsetof(struct saved_cmdlines_buffer, saved_cmdlines);
	size_t need = fixed + (size_t)val * (TASK_COMM_LEN + sizeof(u32));
	size_t size = 4096;
	while (size < need)
		size <<= 1;
	struct saved_cmdlines_buffer *s = (struct saved_cmdlines_buffer *)kvmalloc(size, GFP_KERNEL);
	if (!s)
		return nullptr;
	memset(s, 0, fixed);
	s->cmdline_num = (u32)((size - fixed) / (TASK_COMM_LEN + sizeof(u32)));
	s->map_cmdline_to_pid = (u32 *)(s->saved_cmdlines + (size_t)s->cmdline_num * TASK_COMM_LEN);
	s->cmdline_idx = 0;
	memset(s->map_pid_to_cmdline, 0xff, sizeof(s->map_pid_to_cmdline));
	memset(s->map_cmdline_to_pid, 0xff, s->cmdline_num * sizeof(u32));
	return s;
}

void free_saved_cmdlines_buffer(struct saved_cmdlines_buffer *s) { kvfree(s); }

unsigned int saved_cmdlines_num(struct saved_cmdlines_buffer *s) { return s ? s->cmdline_num : 0; }

int trace_create_savedcmd(void)
{
	savedcmd = allocate_cmdlines_buffer(128);
	return savedcmd ? 0 : -ENOMEM;
}

/* Caller holds trace_cmdline_lock. */
int __trace_save_cmdline_in(struct saved_cmdlines_buffer *s, int pid, const char *comm)
{
	if (!pid || pid < 0)
		return 1;
	unsigned int idx = pid & (SAVED_CMDLINES_PIDS - 1);
	u32 slot = s->map_pid_to_cmdline[idx];
	if (slot == NO_CMDLINE_MAP) {
		/* Round robin; the previous owner's map entry stays, and the
		 * owner check of the lookup makes it harmless. */
		slot = (u32)((s->cmdline_idx + 1) % s->cmdline_num);
		s->map_pid_to_cmdline[idx] = slot;
		s->cmdline_idx = (int)slot;
	}
	s->map_cmdline_to_pid[slot] = (u32)pid;
	strscpy(&s->saved_cmdlines[slot * TASK_COMM_LEN], comm, TASK_COMM_LEN);
	return 1;
}

int trace_save_cmdline(struct task_struct *tsk)
{
	if (!tsk->pid)
		return 1;
	if (!savedcmd)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	if (!raw_spin_trylock(&trace_cmdline_lock)) {
		local_irq_restore(flags);
		return 0;
	}
	__trace_save_cmdline_in(savedcmd, tsk->pid, tsk->comm);
	raw_spin_unlock(&trace_cmdline_lock);
	local_irq_restore(flags);
	return 1;
}

int trace_resize_saved_cmdlines(unsigned int val)
{
	struct saved_cmdlines_buffer *s = allocate_cmdlines_buffer(val), *old;
	if (!s)
		return -ENOMEM;
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&trace_cmdline_lock);
	old = savedcmd;
	savedcmd = s;
	raw_spin_unlock(&trace_cmdline_lock);
	local_irq_restore(flags);
	free_saved_cmdlines_buffer(old);
	return 0;
}

void __trace_find_cmdline(int pid, char comm[])
{
	if (!pid) {
		strcpy(comm, "<idle>");
		return;
	}
	if (WARN_ON_ONCE(pid < 0)) {
		strcpy(comm, "<XXX>");
		return;
	}
	struct saved_cmdlines_buffer *s = savedcmd;
	if (s) {
		u32 slot = s->map_pid_to_cmdline[pid & (SAVED_CMDLINES_PIDS - 1)];
		if (slot != NO_CMDLINE_MAP && s->map_cmdline_to_pid[slot] == (u32)pid) {
			strscpy(comm, &s->saved_cmdlines[slot * TASK_COMM_LEN], TASK_COMM_LEN);
			return;
		}
	}
	strcpy(comm, "<...>");
}

void trace_saved_cmdlines_walk(void (*fn)(int pid, const char *comm, void *arg), void *arg)
{
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&trace_cmdline_lock);
	struct saved_cmdlines_buffer *s = savedcmd;
	for (u32 slot = 0; s && slot < s->cmdline_num; slot++) {
		u32 pid = s->map_cmdline_to_pid[slot];
		if (pid != NO_CMDLINE_MAP && pid)
			fn((int)pid, &s->saved_cmdlines[slot * TASK_COMM_LEN], arg);
	}
	raw_spin_unlock(&trace_cmdline_lock);
	local_irq_restore(flags);
}

void trace_find_cmdline(int pid, char comm[])
{
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&trace_cmdline_lock);
	__trace_find_cmdline(pid, comm);
	raw_spin_unlock(&trace_cmdline_lock);
	local_irq_restore(flags);
}

/* ---- Thread-group IDs ---- */

/* Indexed by pid, 0 where nothing was recorded. Made once, when the first
 * user asks for it, and never freed; the pointer is published after the
 * bound, so a reader that sees the map sees its bound. */
static int *tgid_map;
static int tgid_map_max;

static int *tgid_map_get(void) { return __atomic_load_n(&tgid_map, __ATOMIC_ACQUIRE); }

int trace_find_tgid(int pid)
{
	int *map = tgid_map_get();
	if (!map || pid < 0 || pid > tgid_map_max)
		return 0;
	return READ_ONCE(map[pid]);
}

static bool trace_save_tgid(struct task_struct *tsk)
{
	if (!tsk->pid)
		return true;
	int *map = tgid_map_get();
	if (!map || tsk->pid > tgid_map_max)
		return false;
	WRITE_ONCE(map[tsk->pid], tsk->tgid);
	return true;
}

/* Caller holds trace_types_lock, which serialises the option changes
 * that make the map. */
int trace_alloc_tgid_map(void)
{
	if (tgid_map)
		return 0;
	tgid_map_max = pid_max;
	int *map = (int *)kvcalloc((size_t)tgid_map_max + 1, sizeof(int), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	__atomic_store_n(&tgid_map, map, __ATOMIC_RELEASE);
	return 0;
}

/* Positions of the map for the "saved_tgids" listing: the next recorded
 * one at or after pos, or -1 when none is left. */
long trace_saved_tgids_next(long pos)
{
	int *map = tgid_map_get();
	for (; map && pos >= 0 && pos <= tgid_map_max; pos++)
		if (READ_ONCE(map[pos]))
			return pos;
	return -1;
}

/* ---- Recording task information ---- */

/* Set when this CPU committed a record, cleared once the current task's
 * information was saved: only CPUs that traced something do the work. */
static DEFINE_PER_CPU(bool, trace_taskinfo_save);

void tracing_taskinfo_wanted(void) { __this_cpu_write(trace_taskinfo_save, true); }

void tracing_record_taskinfo(struct task_struct *task, int flags)
{
	if (!(flags & (TRACE_RECORD_CMDLINE | TRACE_RECORD_TGID)))
		return;
	if (!__this_cpu_read(trace_taskinfo_save))
		return;
	/* Every item is tried; the flag stays set if one could not be
	 * saved, so the next event tries again. */
	bool done = true;
	if (flags & TRACE_RECORD_CMDLINE)
		done &= !!trace_save_cmdline(task);
	if (flags & TRACE_RECORD_TGID)
		done &= trace_save_tgid(task);
	if (done)
		__this_cpu_write(trace_taskinfo_save, false);
}

void tracing_record_taskinfo_sched_switch(struct task_struct *prev, struct task_struct *next, int flags)
{
	if (!(flags & (TRACE_RECORD_CMDLINE | TRACE_RECORD_TGID)))
		return;
	if (!__this_cpu_read(trace_taskinfo_save))
		return;
	bool done = true;
	if (flags & TRACE_RECORD_CMDLINE) {
		done &= !!trace_save_cmdline(prev);
		done &= !!trace_save_cmdline(next);
	}
	if (flags & TRACE_RECORD_TGID) {
		done &= trace_save_tgid(prev);
		done &= trace_save_tgid(next);
	}
	if (done)
		__this_cpu_write(trace_taskinfo_save, false);
}

void tracing_record_tgid(struct task_struct *task) { tracing_record_taskinfo(task, TRACE_RECORD_TGID); }

} // extern "C"
