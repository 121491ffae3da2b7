// The interpreter's global mutexes by number, the reader/writer lock that
// keeps public namespace walks and table unloading apart, and the raw
// acquisition of AML Mutex objects by callers outside AML.
//
// AML execution itself is serialised by the interpreter mutex
// (acpi_ex_enter_interpreter); these are for the callers and lists that
// need a lock of their own outside it.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/sched.h>
#include <korvu/semaphore.h>
#include <korvu/slab.h>

extern "C" {

struct acpi_mutex_info acpi_gbl_mutex_info[ACPI_NUM_MUTEX];
struct acpi_rw_lock acpi_gbl_namespace_rw_lock;

/* A running task's number is its address: never 0, which marks a free
 * mutex. */
static u64 acpi_ut_thread_id(void) { return (u64)(unsigned long)current; }

static struct semaphore *acpi_ut_new_mutex(void)
{
	struct semaphore *sem = (struct semaphore *)kmalloc(sizeof(*sem), GFP_KERNEL);

	if (sem)
		sema_init(sem, 1);
	return sem;
}

acpi_status acpi_ut_create_rw_lock(struct acpi_rw_lock *lock)
{
	lock->num_readers = 0;
	lock->reader_mutex = acpi_ut_new_mutex();
	lock->writer_mutex = acpi_ut_new_mutex();
	if (lock->reader_mutex && lock->writer_mutex)
		return AE_OK;
	acpi_ut_delete_rw_lock(lock);
	return AE_NO_MEMORY;
}

void acpi_ut_delete_rw_lock(struct acpi_rw_lock *lock)
{
	kfree(lock->reader_mutex);
	kfree(lock->writer_mutex);
	lock->reader_mutex = nullptr;
	lock->writer_mutex = nullptr;
}

/* Readers hold the writer's mutex as a group: the first takes it, the
 * last gives it back. */
acpi_status acpi_ut_acquire_read_lock(struct acpi_rw_lock *lock)
{
	if (!lock->reader_mutex)
		return AE_NOT_EXIST;
	down(lock->reader_mutex);
	if (lock->num_readers++ == 0)
		down(lock->writer_mutex);
	up(lock->reader_mutex);
	return AE_OK;
}

acpi_status acpi_ut_release_read_lock(struct acpi_rw_lock *lock)
{
	if (!lock->reader_mutex)
		return AE_NOT_EXIST;
	down(lock->reader_mutex);
	if (lock->num_readers && --lock->num_readers == 0)
		up(lock->writer_mutex);
	up(lock->reader_mutex);
	return AE_OK;
}

acpi_status acpi_ut_acquire_write_lock(struct acpi_rw_lock *lock)
{
	if (!lock->writer_mutex)
		return AE_NOT_EXIST;
	down(lock->writer_mutex);
	return AE_OK;
}

void acpi_ut_release_write_lock(struct acpi_rw_lock *lock)
{
	if (lock->writer_mutex)
		up(lock->writer_mutex);
}

acpi_status acpi_ut_mutex_initialize(void)
{
	for (struct acpi_mutex_info &m : acpi_gbl_mutex_info) {
		if (m.mutex)
			continue;
		m.mutex = acpi_ut_new_mutex();
		if (!m.mutex)
			return AE_NO_MEMORY;
		m.thread_id = 0;
		m.use_count = 0;
	}
	if (acpi_gbl_namespace_rw_lock.writer_mutex)
		return AE_OK;
	return acpi_ut_create_rw_lock(&acpi_gbl_namespace_rw_lock);
}

void acpi_ut_mutex_terminate(void)
{
	for (struct acpi_mutex_info &m : acpi_gbl_mutex_info) {
		kfree(m.mutex);
		m.mutex = nullptr;
		m.thread_id = 0;
	}
	acpi_ut_delete_rw_lock(&acpi_gbl_namespace_rw_lock);
}

acpi_status acpi_ut_acquire_mutex(u32 mutex_id)
{
	if (mutex_id >= ACPI_NUM_MUTEX)
		return AE_BAD_PARAMETER;
	struct acpi_mutex_info *m = &acpi_gbl_mutex_info[mutex_id];

	if (!m->mutex) {
		acpi_exception("utmutex", __LINE__, AE_NOT_EXIST, "Thread %u could not acquire Mutex [%s] (0x%X)",
			       (u32)acpi_ut_thread_id(), acpi_ut_get_mutex_name(mutex_id), mutex_id);
		return AE_NOT_EXIST;
	}
	down(m->mutex);
	m->use_count++;
	m->thread_id = acpi_ut_thread_id();
	return AE_OK;
}

acpi_status acpi_ut_release_mutex(u32 mutex_id)
{
	if (mutex_id >= ACPI_NUM_MUTEX)
		return AE_BAD_PARAMETER;
	struct acpi_mutex_info *m = &acpi_gbl_mutex_info[mutex_id];

	if (!m->thread_id) {
		acpi_error("utmutex", __LINE__, "Mutex [%s] (0x%X) is not acquired, cannot release",
			   acpi_ut_get_mutex_name(mutex_id), mutex_id);
		return AE_NOT_ACQUIRED;
	}
	m->thread_id = 0;
	up(m->mutex);
	return AE_OK;
}

/* The Mutex object at pathname below handle (or handle itself), held for
 * the caller's wait. */
static acpi_status acpi_ut_get_mutex_object(acpi_handle handle, const char *pathname,
					    struct acpi_operand_object **ret_obj)
{
	struct acpi_namespace_node *node = nullptr;

	if (!handle && !pathname)
		return AE_BAD_PARAMETER;
	if (pathname) {
		acpi_handle h = nullptr;
		acpi_status status = acpi_get_handle(handle, pathname, &h);

		if (ACPI_FAILURE(status))
			return status;
		node = (struct acpi_namespace_node *)h;
	} else {
		node = acpi_ns_validate_handle(handle);
	}
	acpi_ex_enter_interpreter();
	acpi_status status = AE_OK;

	if (!node || node->type != ACPI_TYPE_MUTEX)
		status = AE_TYPE;
	else if (!node->object)
		status = AE_NULL_OBJECT;
	else
		acpi_ut_add_reference(node->object);
	if (ACPI_SUCCESS(status))
		*ret_obj = node->object;
	acpi_ex_exit_interpreter();
	return status;
}

/* Neither touches AML's sync levels or owners: the caller holds the
 * mutex's unit itself, so AML acquiring it waits meanwhile. */
acpi_status acpi_acquire_mutex(acpi_handle handle, const char *pathname, u16 timeout)
{
	struct acpi_operand_object *obj;
	acpi_status status = acpi_ut_get_mutex_object(handle, pathname, &obj);

	if (ACPI_FAILURE(status))
		return status;
	acpi_ex_enter_interpreter();
	status = acpi_ex_system_wait_mutex(obj->mutex.os_mutex, timeout);
	acpi_ut_remove_reference(obj);
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_release_mutex(acpi_handle handle, const char *pathname)
{
	struct acpi_operand_object *obj;
	acpi_status status = acpi_ut_get_mutex_object(handle, pathname, &obj);

	if (ACPI_FAILURE(status))
		return status;
	acpi_ex_enter_interpreter();
	/* A free mutex stays free: one more unit would admit two holders. */
	if (!down_trylock(obj->mutex.os_mutex))
		status = AE_NOT_ACQUIRED;
	up(obj->mutex.os_mutex);
	acpi_ut_remove_reference(obj);
	acpi_ex_exit_interpreter();
	return status;
}

} // extern "C"
