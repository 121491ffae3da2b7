// The global lock: the word in the FACS through which this system and the
// firmware share hardware that both drive. Within this system the AML
// mutex \_GL_ orders its users; whoever takes it first also takes the
// word, waiting for the firmware's release interrupt if the firmware
// holds it, and gives the word back with the mutex.
//
// acpi_gbl_global_lock_pending_lock (a spinning lock, taken at interrupt
// level) guards acpi_gbl_global_lock_pending, so that a release interrupt
// between a failed try and the wait is counted by the semaphore, not
// lost. The other state changes under the interpreter.
#include "internal.h"

#include <arch/acpi.h>
#include <stddef.h>

#include <korvu/semaphore.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

static const char evglock[] = "evglock";

u8 acpi_gbl_use_global_lock = 1;
u8 acpi_gbl_global_lock_present;
u8 acpi_gbl_global_lock_acquired;
u16 acpi_gbl_global_lock_handle;
static u8 acpi_gbl_global_lock_pending;
static DEFINE_RAW_SPINLOCK(acpi_gbl_global_lock_pending_lock);
static struct semaphore acpi_gbl_global_lock_semaphore = __SEMAPHORE_INITIALIZER(acpi_gbl_global_lock_semaphore, 0);

/* The FACS puts the word at a 4-byte boundary, as the atomic access needs. */
static unsigned int *acpi_ev_global_lock_word(void)
{
	return (unsigned int *)((u8 *)acpi_gbl_FACS + offsetof(struct acpi_table_facs, global_lock));
}

/* The release interrupt: a waiter of this system may try again. */
u32 acpi_ev_global_lock_handler(void *context)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_global_lock_pending_lock, flags);
	if (acpi_gbl_global_lock_pending) {
		up(&acpi_gbl_global_lock_semaphore);
		acpi_gbl_global_lock_pending = false;
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_global_lock_pending_lock, flags);
	return ACPI_INTERRUPT_HANDLED;
}

/* Without a FACS there is no word to share, whatever the enable bit says. */
acpi_status acpi_ev_init_global_lock_handler(void)
{
	if (acpi_gbl_reduced_hardware || !acpi_gbl_use_global_lock)
		return AE_OK;
	acpi_status status = acpi_install_fixed_event_handler(ACPI_EVENT_GLOBAL, acpi_ev_global_lock_handler, nullptr);

	acpi_gbl_global_lock_present = false;
	if (status == AE_NO_HARDWARE_RESPONSE) {
		acpi_error(evglock, __LINE__, "No response from Global Lock hardware, disabling lock");
		return AE_OK;
	}
	acpi_gbl_global_lock_pending = false;
	acpi_gbl_global_lock_present = acpi_gbl_FACS != nullptr;
	return AE_OK;
}

acpi_status acpi_ev_remove_global_lock_handler(void)
{
	acpi_gbl_global_lock_present = false;
	return acpi_remove_fixed_event_handler(ACPI_EVENT_GLOBAL, acpi_ev_global_lock_handler);
}

/* Takes the word once \_GL_ is this caller's. Caller holds the
 * interpreter, which is left while the firmware holds the word. */
acpi_status acpi_ev_acquire_global_lock(u16 timeout)
{
	acpi_status status = AE_OK;
	unsigned long flags;

	if (!++acpi_gbl_global_lock_handle)
		acpi_gbl_global_lock_handle = 1;
	if (!acpi_gbl_global_lock_present) {
		acpi_gbl_global_lock_acquired = true;
		return AE_OK;
	}
	raw_spin_lock_irqsave(&acpi_gbl_global_lock_pending_lock, flags);
	for (;;) {
		if (__acpi_acquire_global_lock(acpi_ev_global_lock_word())) {
			acpi_gbl_global_lock_acquired = true;
			break;
		}
		/* The firmware has it and now knows that this system waits. */
		acpi_gbl_global_lock_pending = true;
		raw_spin_unlock_irqrestore(&acpi_gbl_global_lock_pending_lock, flags);
		struct acpi_thread_state *thread = acpi_ex_leave_interpreter();

		down(&acpi_gbl_global_lock_semaphore);
		acpi_ex_return_to_interpreter(thread);
		raw_spin_lock_irqsave(&acpi_gbl_global_lock_pending_lock, flags);
	}
	acpi_gbl_global_lock_pending = false;
	raw_spin_unlock_irqrestore(&acpi_gbl_global_lock_pending_lock, flags);
	return status;
}

/* Caller holds the interpreter. */
acpi_status acpi_ev_release_global_lock(void)
{
	acpi_status status = AE_OK;

	if (!acpi_gbl_global_lock_acquired) {
		acpi_warning(evglock, __LINE__, "Cannot release the ACPI Global Lock, it has not been acquired");
		return AE_NOT_ACQUIRED;
	}
	/* The firmware waited: it learns of the release through GBL_RLS. */
	if (acpi_gbl_global_lock_present && __acpi_release_global_lock(acpi_ev_global_lock_word()))
		status = acpi_write_bit_register(ACPI_BITREG_GLOBAL_LOCK_RELEASE, 1);
	acpi_gbl_global_lock_acquired = false;
	return status;
}

/* \_GL_'s object. Caller holds the interpreter. */
struct acpi_operand_object *acpi_ev_global_lock_mutex(void)
{
	u32 seg;

	memcpy(&seg, "_GL_", 4);
	struct acpi_namespace_node *node = acpi_ns_search_one_scope(acpi_gbl_root_node, seg);

	return node && node->type == ACPI_TYPE_MUTEX ? node->object : nullptr;
}

/* A field with the lock rule is read or written holding \_GL_ and so the
 * word: the thread running the access takes it, again if it holds it
 * already, and gives it back after. */
static u64 acpi_ex_field_lock_owner(void)
{
	return acpi_gbl_current_thread ? acpi_gbl_current_thread->thread_id : ACPI_GLOBAL_LOCK_FIELD_OWNER;
}

void acpi_ex_acquire_global_lock(u32 field_flags)
{
	struct acpi_operand_object *mutex =
		field_flags & AML_FIELD_LOCK_RULE_MASK ? acpi_ev_global_lock_mutex() : nullptr;

	if (!mutex)
		return;
	acpi_status status = acpi_ex_acquire_mutex_object(ACPI_WAIT_FOREVER, mutex, acpi_ex_field_lock_owner());

	if (ACPI_FAILURE(status))
		acpi_exception("exutils", __LINE__, status, "Could not acquire Global Lock");
}

void acpi_ex_release_global_lock(u32 field_flags)
{
	struct acpi_operand_object *mutex =
		field_flags & AML_FIELD_LOCK_RULE_MASK ? acpi_ev_global_lock_mutex() : nullptr;

	if (!mutex)
		return;
	acpi_status status = acpi_ex_release_mutex_object(mutex);

	if (ACPI_FAILURE(status))
		acpi_exception("exutils", __LINE__, status, "Could not release Global Lock");
}

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	struct acpi_operand_object *mutex = acpi_ev_global_lock_mutex();
	acpi_status status = mutex ? acpi_ex_acquire_mutex_object(timeout, mutex, ACPI_GLOBAL_LOCK_HOST_OWNER)
				   : AE_NOT_EXIST;

	if (ACPI_SUCCESS(status))
		*handle = acpi_gbl_global_lock_handle;
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_release_global_lock(u32 handle)
{
	if (!handle || handle != acpi_gbl_global_lock_handle)
		return AE_NOT_ACQUIRED;
	acpi_ex_enter_interpreter();
	struct acpi_operand_object *mutex = acpi_ev_global_lock_mutex();
	acpi_status status = AE_NOT_EXIST;

	/* Only the host's own hold is given back here. */
	if (mutex)
		status = mutex->mutex.acquisition_depth && mutex->mutex.thread_id == ACPI_GLOBAL_LOCK_HOST_OWNER
				 ? acpi_ex_release_mutex_object(mutex)
				 : AE_NOT_ACQUIRED;
	acpi_ex_exit_interpreter();
	return status;
}

} // extern "C"
