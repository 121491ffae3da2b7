// AML mutexes and events, and the waits of AML code.
//
// A mutex is a semaphore of one unit: holding the unit is owning the
// mutex. Its owner, depth and list links change under the interpreter;
// a thread that must block for the unit (or for an event's signal, or
// in Sleep) leaves the interpreter first, so that the holder can run
// on and give it back. The waiter keeps a reference on the object, so
// its semaphore stays while it sleeps on it.
//
// Deadlock avoidance is the sync-level rule: a thread acquires only
// mutexes at or above its current level and releases them at their own
// level; the level it had before comes back with the release.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/jiffies.h>
#include <korvu/sched.h>
#include <korvu/semaphore.h>
#include <korvu/slab.h>

extern "C" {

static const char exmutex[] = "exmutex";
static const char exsystem[] = "exsystem";

struct acpi_thread_state *acpi_gbl_current_thread;
/* The thread lent to AML that its own task runs while it is out of the
 * interpreter, and that task. */
static struct acpi_thread_state *acpi_gbl_lent_thread;
static const void *acpi_gbl_lent_task;
/* Thread numbers are never 0 (a free mutex) nor an owner constant. */
static u64 acpi_gbl_next_thread_id;

/* Starts a thread of AML, or joins the one already running when AML
 * evaluates more AML under the interpreter (a handler called from it),
 * or the one its own task lent while out of the interpreter (a table
 * AML loads): that AML runs on the same task and shares the thread's
 * mutexes. Caller holds the interpreter. */
struct acpi_thread_state *acpi_ex_begin_thread(struct acpi_thread_state *own)
{
	if (acpi_gbl_current_thread)
		return acpi_gbl_current_thread;
	if (acpi_gbl_lent_thread && acpi_gbl_lent_task == current) {
		acpi_gbl_current_thread = acpi_gbl_lent_thread;
		return acpi_gbl_lent_thread;
	}
	own->thread_id = ++acpi_gbl_next_thread_id;
	own->current_sync_level = 0;
	own->acquired_mutex_list = nullptr;
	acpi_gbl_current_thread = own;
	return own;
}

/* What a thread still holds goes back when its outermost evaluation
 * ends. */
void acpi_ex_end_thread(struct acpi_thread_state *thread, struct acpi_thread_state *own)
{
	if (thread != own) {
		acpi_gbl_current_thread = thread;
		return;
	}
	acpi_ex_release_all_mutexes(own);
	acpi_gbl_current_thread = nullptr;
}

/* Queued notifications wait for the evaluation's end: delivered here,
 * on the waiting task, a handler's AML could wait for a mutex that this
 * very task holds. */
struct acpi_thread_state *acpi_ex_leave_interpreter(void)
{
	struct acpi_thread_state *thread = acpi_gbl_current_thread;

	acpi_ex_exit_interpreter_quiet();
	return thread;
}

void acpi_ex_return_to_interpreter(struct acpi_thread_state *thread)
{
	acpi_ex_enter_interpreter();
	acpi_gbl_current_thread = thread;
}

void acpi_ex_lend_thread(struct acpi_thread_lend *lend)
{
	lend->saved_thread = acpi_gbl_lent_thread;
	lend->saved_task = acpi_gbl_lent_task;
	lend->thread = acpi_gbl_current_thread;
	if (lend->thread) {
		acpi_gbl_lent_thread = lend->thread;
		acpi_gbl_lent_task = current;
	}
	acpi_ex_leave_interpreter();
}

void acpi_ex_take_back_thread(struct acpi_thread_lend *lend)
{
	acpi_ex_return_to_interpreter(lend->thread);
	acpi_gbl_lent_thread = lend->saved_thread;
	acpi_gbl_lent_task = lend->saved_task;
}

static struct semaphore *acpi_ex_new_semaphore(int units)
{
	struct semaphore *sem = (struct semaphore *)kmalloc(sizeof(*sem), GFP_KERNEL);

	if (sem)
		sema_init(sem, units);
	return sem;
}

/* A new mutex is free, a new event has no signal pending. */
acpi_status acpi_ex_create_mutex_semaphore(struct acpi_operand_object *obj)
{
	if (obj->type == ACPI_TYPE_MUTEX)
		obj->mutex.os_mutex = acpi_ex_new_semaphore(1);
	else
		obj->event.os_semaphore = acpi_ex_new_semaphore(0);
	return obj->type == ACPI_TYPE_MUTEX ? (obj->mutex.os_mutex ? AE_OK : AE_NO_MEMORY)
					    : (obj->event.os_semaphore ? AE_OK : AE_NO_MEMORY);
}

/* A mutex that goes while held leaves its owner's list. */
void acpi_ex_delete_sync_object(struct acpi_operand_object *obj)
{
	if (obj->type == ACPI_TYPE_MUTEX) {
		acpi_ex_unlink_mutex(obj);
		kfree(obj->mutex.os_mutex);
	} else {
		kfree(obj->event.os_semaphore);
	}
}

static const char *acpi_ex_mutex_name(struct acpi_operand_object *obj)
{
	return obj->mutex.node ? obj->mutex.node->name.ascii : "????";
}

/* A unit taken at once needs no wait; otherwise the interpreter is left
 * for the wait, up to timeout milliseconds (ACPI_WAIT_FOREVER: no
 * limit; 0: no wait at all). */
acpi_status acpi_ex_system_wait_semaphore(struct semaphore *semaphore, u16 timeout)
{
	if (!semaphore)
		return AE_BAD_PARAMETER;
	if (!down_trylock(semaphore))
		return AE_OK;
	if (!timeout)
		return AE_TIME;
	struct acpi_thread_state *thread = acpi_ex_leave_interpreter();
	int failed = 0;

	if (timeout == ACPI_WAIT_FOREVER)
		down(semaphore);
	else
		failed = down_timeout(semaphore, (long)msecs_to_jiffies(timeout));
	acpi_ex_return_to_interpreter(thread);
	return failed ? AE_TIME : AE_OK;
}

acpi_status acpi_ex_system_wait_mutex(struct semaphore *mutex, u16 timeout)
{
	return acpi_ex_system_wait_semaphore(mutex, timeout);
}

/* Ownership without the level rules: AML's Acquire, the lock rule of
 * fields, the host's hold of \_GL_ and serialized methods come here.
 * The owner acquires again without waiting. */
acpi_status acpi_ex_acquire_mutex_object(u16 timeout, struct acpi_operand_object *obj_desc, u64 thread_id)
{
	if (!obj_desc || !thread_id)
		return AE_BAD_PARAMETER;
	if (obj_desc->mutex.thread_id == thread_id) {
		obj_desc->mutex.acquisition_depth++;
		return AE_OK;
	}
	acpi_ut_add_reference(obj_desc);
	acpi_status status = acpi_ex_system_wait_mutex(obj_desc->mutex.os_mutex, timeout);

	/* The firmware's word comes with \_GL_, after this system's users. */
	if (ACPI_SUCCESS(status) && obj_desc == acpi_ev_global_lock_mutex()) {
		status = acpi_ev_acquire_global_lock(timeout);
		if (ACPI_FAILURE(status))
			up(obj_desc->mutex.os_mutex);
	}
	if (ACPI_SUCCESS(status)) {
		obj_desc->mutex.thread_id = thread_id;
		obj_desc->mutex.acquisition_depth = 1;
		obj_desc->mutex.original_sync_level = 0;
		obj_desc->mutex.owner_thread = nullptr;
	}
	acpi_ut_remove_reference(obj_desc);
	return status;
}

acpi_status acpi_ex_release_mutex_object(struct acpi_operand_object *obj_desc)
{
	if (!obj_desc)
		return AE_BAD_PARAMETER;
	if (!obj_desc->mutex.acquisition_depth)
		return AE_NOT_ACQUIRED;
	if (--obj_desc->mutex.acquisition_depth)
		return AE_OK;
	acpi_status status = AE_OK;

	acpi_ex_unlink_mutex(obj_desc);
	if (obj_desc == acpi_ev_global_lock_mutex())
		status = acpi_ev_release_global_lock();
	obj_desc->mutex.thread_id = 0;
	up(obj_desc->mutex.os_mutex);
	return status;
}

/* AML's Acquire: at or above the thread's level; the first acquisition
 * raises the level to the mutex's and puts the mutex on the thread's
 * list, so that it is released when the thread ends. */
acpi_status acpi_ex_acquire_mutex(struct acpi_operand_object *time_desc, struct acpi_operand_object *obj_desc,
				  struct acpi_thread_state *thread)
{
	if (!obj_desc || !time_desc)
		return AE_BAD_PARAMETER;
	if (!thread) {
		acpi_error(exmutex, __LINE__, "Cannot acquire Mutex [%4.4s], null thread info",
			   acpi_ex_mutex_name(obj_desc));
		return AE_AML_INTERNAL;
	}
	if (thread->current_sync_level > obj_desc->mutex.sync_level) {
		acpi_error(exmutex, __LINE__, "Cannot acquire Mutex [%4.4s], current SyncLevel is too large (%u)",
			   acpi_ex_mutex_name(obj_desc), thread->current_sync_level);
		return AE_AML_MUTEX_ORDER;
	}
	acpi_status status = acpi_ex_acquire_mutex_object((u16)time_desc->integer, obj_desc, thread->thread_id);

	if (ACPI_SUCCESS(status) && obj_desc->mutex.acquisition_depth == 1) {
		obj_desc->mutex.owner_thread = thread;
		obj_desc->mutex.original_sync_level = thread->current_sync_level;
		thread->current_sync_level = obj_desc->mutex.sync_level;
		obj_desc->mutex.prev = nullptr;
		obj_desc->mutex.next = thread->acquired_mutex_list;
		if (thread->acquired_mutex_list)
			thread->acquired_mutex_list->mutex.prev = obj_desc;
		thread->acquired_mutex_list = obj_desc;
	}
	return status;
}

/* AML's Release: by the owner (anyone for \_GL_), at the owner's current
 * level. The level restored is the one saved by the most recent
 * acquisition, so mutexes of one level may go in any order. */
acpi_status acpi_ex_release_mutex(struct acpi_operand_object *obj_desc, struct acpi_thread_state *thread)
{
	if (!obj_desc)
		return AE_BAD_PARAMETER;
	struct acpi_thread_state *owner = obj_desc->mutex.owner_thread;

	if (!owner) {
		acpi_error(exmutex, __LINE__, "Cannot release Mutex [%4.4s], not acquired", acpi_ex_mutex_name(obj_desc));
		return AE_AML_MUTEX_NOT_ACQUIRED;
	}
	if (!thread) {
		acpi_error(exmutex, __LINE__, "Cannot release Mutex [%4.4s], null thread info",
			   acpi_ex_mutex_name(obj_desc));
		return AE_AML_INTERNAL;
	}
	if (owner->thread_id != thread->thread_id && obj_desc != acpi_ev_global_lock_mutex()) {
		acpi_error(exmutex, __LINE__, "Thread %u cannot release Mutex [%4.4s] acquired by thread %u",
			   (u32)thread->thread_id, acpi_ex_mutex_name(obj_desc), (u32)owner->thread_id);
		return AE_AML_NOT_OWNER;
	}
	if (obj_desc->mutex.sync_level != owner->current_sync_level) {
		acpi_error(exmutex, __LINE__, "Cannot release Mutex [%4.4s], SyncLevel mismatch: mutex %u current %u",
			   acpi_ex_mutex_name(obj_desc), obj_desc->mutex.sync_level, owner->current_sync_level);
		return AE_AML_MUTEX_ORDER;
	}
	u8 previous = owner->acquired_mutex_list->mutex.original_sync_level;
	acpi_status status = acpi_ex_release_mutex_object(obj_desc);

	if (ACPI_SUCCESS(status) && !obj_desc->mutex.acquisition_depth)
		owner->current_sync_level = previous;
	return status;
}

void acpi_ex_release_all_mutexes(struct acpi_thread_state *thread)
{
	struct acpi_operand_object *next = thread->acquired_mutex_list;

	while (next) {
		struct acpi_operand_object *obj_desc = next;

		next = obj_desc->mutex.next;
		obj_desc->mutex.prev = nullptr;
		obj_desc->mutex.next = nullptr;
		obj_desc->mutex.acquisition_depth = 0;
		obj_desc->mutex.owner_thread = nullptr;
		obj_desc->mutex.thread_id = 0;
		if (obj_desc == acpi_ev_global_lock_mutex())
			acpi_ev_release_global_lock();
		up(obj_desc->mutex.os_mutex);
		thread->current_sync_level = obj_desc->mutex.original_sync_level;
	}
	thread->acquired_mutex_list = nullptr;
}

/* The predecessor (acquired later) inherits the level to restore, which
 * is not lost when mutexes of one level are released out of order. */
void acpi_ex_unlink_mutex(struct acpi_operand_object *obj_desc)
{
	struct acpi_thread_state *thread = obj_desc->mutex.owner_thread;

	if (!thread)
		return;
	if (obj_desc->mutex.next)
		obj_desc->mutex.next->mutex.prev = obj_desc->mutex.prev;
	if (obj_desc->mutex.prev) {
		obj_desc->mutex.prev->mutex.next = obj_desc->mutex.next;
		obj_desc->mutex.prev->mutex.original_sync_level = obj_desc->mutex.original_sync_level;
	} else {
		thread->acquired_mutex_list = obj_desc->mutex.next;
	}
	obj_desc->mutex.prev = nullptr;
	obj_desc->mutex.next = nullptr;
	obj_desc->mutex.owner_thread = nullptr;
}

acpi_status acpi_ex_system_signal_event(struct acpi_operand_object *obj_desc)
{
	if (obj_desc)
		up(obj_desc->event.os_semaphore);
	return AE_OK;
}

acpi_status acpi_ex_system_wait_event(struct acpi_operand_object *time_desc, struct acpi_operand_object *obj_desc)
{
	if (!obj_desc)
		return AE_OK;
	acpi_ut_add_reference(obj_desc);
	acpi_status status = acpi_ex_system_wait_semaphore(obj_desc->event.os_semaphore, (u16)time_desc->integer);

	acpi_ut_remove_reference(obj_desc);
	return status;
}

/* Pending signals are dropped; a waiter blocked on the event stays on
 * the same semaphore and sees the next Signal. */
acpi_status acpi_ex_system_reset_event(struct acpi_operand_object *obj_desc)
{
	while (!down_trylock(obj_desc->event.os_semaphore))
		;
	return AE_OK;
}

/* A busy wait, with the interpreter held: short by definition. */
acpi_status acpi_ex_system_do_stall(u32 how_long_us)
{
	static bool warned_too_large, warned_long;

	if (how_long_us > 255) {
		if (!warned_too_large)
			acpi_error(exsystem, __LINE__, "Time parameter is too large (%u)", how_long_us);
		warned_too_large = true;
		return AE_AML_OPERAND_VALUE;
	}
	if (how_long_us > 100 && !warned_long) {
		acpi_warning(exsystem, __LINE__,
			     "Time parameter %u us > 100 us violating ACPI spec, please fix the firmware.", how_long_us);
		warned_long = true;
	}
	acpi_os_stall(how_long_us);
	return AE_OK;
}

/* Other AML threads run meanwhile; at most two seconds a Sleep. */
acpi_status acpi_ex_system_do_sleep(u64 how_long_ms)
{
	struct acpi_thread_state *thread = acpi_ex_leave_interpreter();

	acpi_os_sleep(how_long_ms > ACPI_MAX_SLEEP ? ACPI_MAX_SLEEP : how_long_ms);
	acpi_ex_return_to_interpreter(thread);
	return AE_OK;
}

} // extern "C"
