// Sleep states S1-S5 and the way back: the firmware is told through \_PTS,
// \_SI._SST and \_WAK, the GPEs are switched to their wake set for the
// sleep and back to their run-time set on wake, and the sleep type goes
// to the PM1 control registers (or, on hardware-reduced machines, to the
// FADT's sleep control register).
//
// The host calls the preparations with the system running normally, and
// the entry with interrupts off on the last processor; entering polls the
// wake status without a limit, as the machine is to sleep or power down.
#include "events_gpe.h"

#include <arch/cpufeature.h>
#include <arch/special_insns.h>
#include <korvu/acpi.h>

extern "C" {

static const char hwsleep[] = "hwsleep";

u8 acpi_gbl_sleep_type_a = ACPI_SLEEP_TYPE_INVALID, acpi_gbl_sleep_type_b = ACPI_SLEEP_TYPE_INVALID;
u8 acpi_gbl_sleep_type_a_s0 = ACPI_SLEEP_TYPE_INVALID, acpi_gbl_sleep_type_b_s0 = ACPI_SLEEP_TYPE_INVALID;
u8 acpi_gbl_system_awake_and_running = true;

/* PM1 control: the sleep type field and the bit that enters it. */
#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_TYP_MASK (7U << ACPI_SLP_TYP_SHIFT)
#define ACPI_SLP_EN 0x2000U
/* The hardware-reduced sleep registers. */
#define ACPI_X_SLEEP_TYPE_MASK 0x1cU
#define ACPI_X_SLEEP_TYPE_POSITION 2
#define ACPI_X_SLEEP_ENABLE 0x20U
#define ACPI_X_WAKE_STATUS 0x80U

/* System status indicator values of \_SI._SST. */
#define ACPI_SST_INDICATOR_OFF 0
#define ACPI_SST_WORKING 1
#define ACPI_SST_WAKING 2
#define ACPI_SST_SLEEPING 3
#define ACPI_SST_SLEEP_CONTEXT 4

static acpi_status acpi_hw_evaluate_with_integer(const char *pathname, u64 value)
{
	struct acpi_object_list args;
	union acpi_object arg = {};

	arg.type = ACPI_TYPE_INTEGER;
	arg.integer.value = value;
	args.count = 1;
	args.pointer = &arg;
	return acpi_evaluate_object(nullptr, pathname, &args, nullptr);
}

/* The caller goes on whatever the method did; only a missing one is
 * quiet. */
void acpi_hw_execute_sleep_method(const char *method_pathname, u32 integer_argument)
{
	acpi_status status = acpi_hw_evaluate_with_integer(method_pathname, integer_argument);

	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		acpi_exception(hwsleep, __LINE__, status, "While executing method %s", method_pathname);
}

/* A state's types for PM1 control, or for the sleep control register. */
static u32 acpi_hw_pm1_sleep_value(u32 control, u8 sleep_type)
{
	return (control & ~(ACPI_SLP_TYP_MASK | ACPI_SLP_EN)) | (u32)sleep_type << ACPI_SLP_TYP_SHIFT;
}

static u8 acpi_hw_extended_sleep_value(u8 sleep_type)
{
	return (u8)(((sleep_type << ACPI_X_SLEEP_TYPE_POSITION) & ACPI_X_SLEEP_TYPE_MASK) | ACPI_X_SLEEP_ENABLE);
}

/* Written-back caches survive a sleep that keeps memory powered only if
 * they were flushed; a hypervisor keeps the guest's memory itself. */
static void acpi_hw_flush_for_sleep(u8 sleep_state)
{
	if (sleep_state < ACPI_STATE_S4 && !boot_cpu_has(X86_FEATURE_HYPERVISOR))
		wbinvd();
}

static u32 acpi_hw_sst_indicator(u8 sleep_state)
{
	switch (sleep_state) {
	case ACPI_STATE_S0:
		return ACPI_SST_WORKING;
	case ACPI_STATE_S1:
	case ACPI_STATE_S2:
	case ACPI_STATE_S3:
		return ACPI_SST_SLEEPING;
	case ACPI_STATE_S4:
		return ACPI_SST_SLEEP_CONTEXT;
	default:
		return ACPI_SST_INDICATOR_OFF;
	}
}

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
	acpi_status status = acpi_get_sleep_type_data(sleep_state, &acpi_gbl_sleep_type_a, &acpi_gbl_sleep_type_b);

	if (ACPI_FAILURE(status))
		return status;
	if (ACPI_FAILURE(acpi_get_sleep_type_data(ACPI_STATE_S0, &acpi_gbl_sleep_type_a_s0, &acpi_gbl_sleep_type_b_s0)))
		acpi_gbl_sleep_type_a_s0 = ACPI_SLEEP_TYPE_INVALID;

	status = acpi_hw_evaluate_with_integer("\\_PTS", sleep_state);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		return status;
	acpi_hw_execute_sleep_method("\\_SI._SST", acpi_hw_sst_indicator(sleep_state));
	return AE_OK;
}

/* The host may put the machine to sleep by its own means: then nothing
 * more is written. */
static acpi_status acpi_hw_os_sleep(u8 sleep_state, u32 reg_a, u32 reg_b, bool *done)
{
	acpi_status status = acpi_os_enter_sleep(sleep_state, reg_a, reg_b);

	*done = status == AE_CTRL_TERMINATE;
	return *done ? AE_OK : status;
}

/* Everything off and clear, then only what may wake the system on. */
static acpi_status acpi_hw_arm_wake(void)
{
	acpi_status status = acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);

	if (ACPI_SUCCESS(status))
		status = acpi_hw_disable_all_gpes();
	if (ACPI_SUCCESS(status))
		status = acpi_hw_clear_acpi_status();
	if (ACPI_FAILURE(status))
		return status;
	acpi_gbl_system_awake_and_running = false;
	return acpi_hw_enable_all_wakeup_gpes();
}

/* Until WAK_STS is set; a read failure ends the wait. */
static acpi_status acpi_hw_wait_for_wake(u32 stall_microseconds)
{
	u32 in_value;

	do {
		if (stall_microseconds)
			acpi_os_stall(stall_microseconds);
		acpi_status status = acpi_read_bit_register(ACPI_BITREG_WAKE_STATUS, &in_value);

		if (ACPI_FAILURE(status))
			return status;
	} while (!in_value);
	return AE_OK;
}

static acpi_status acpi_hw_legacy_sleep(u8 sleep_state)
{
	u32 control;
	bool done;
	acpi_status status = acpi_hw_arm_wake();

	if (ACPI_SUCCESS(status))
		status = acpi_hw_register_read(ACPI_REGISTER_PM1_CONTROL, &control);
	if (ACPI_FAILURE(status))
		return status;
	u32 a = acpi_hw_pm1_sleep_value(control, acpi_gbl_sleep_type_a);
	u32 b = acpi_hw_pm1_sleep_value(control, acpi_gbl_sleep_type_b);

	/* The sleep type alone first: some chipsets need the two writes apart. */
	status = acpi_hw_write_pm1_control(a, b);
	if (ACPI_FAILURE(status))
		return status;
	a |= ACPI_SLP_EN;
	b |= ACPI_SLP_EN;
	acpi_hw_flush_for_sleep(sleep_state);
	status = acpi_hw_os_sleep(sleep_state, a, b, &done);
	if (ACPI_FAILURE(status) || done)
		return status;
	status = acpi_hw_write_pm1_control(a, b);
	if (ACPI_FAILURE(status))
		return status;
	if (sleep_state > ACPI_STATE_S3) {
		/* Still running after the request to power down: once more with
		 * the enable bit alone. */
		acpi_os_stall(10 * 1000 * 1000);
		status = acpi_hw_register_write(ACPI_REGISTER_PM1_CONTROL, ACPI_SLP_EN);
		if (ACPI_FAILURE(status))
			return status;
	}
	return acpi_hw_wait_for_wake(0);
}

static acpi_status acpi_hw_extended_sleep(u8 sleep_state)
{
	const struct acpi_generic_address *control = &acpi_gbl_FADT.sleep_control, *st = &acpi_gbl_FADT.sleep_status;
	bool done;

	if (!control->address || !st->address)
		return AE_NOT_EXIST;
	acpi_status status = acpi_hw_write(ACPI_X_WAKE_STATUS, st);

	if (ACPI_FAILURE(status))
		return status;
	acpi_gbl_system_awake_and_running = false;
	u8 value = acpi_hw_extended_sleep_value(acpi_gbl_sleep_type_a);

	acpi_hw_flush_for_sleep(sleep_state);
	status = acpi_hw_os_sleep(sleep_state, value, 0, &done);
	if (ACPI_FAILURE(status) || done)
		return status;
	status = acpi_hw_write(value, control);
	if (ACPI_FAILURE(status))
		return status;
	for (;;) {
		u64 in_value;

		status = acpi_hw_read(&in_value, st);
		if (ACPI_FAILURE(status))
			return status;
		if (in_value & ACPI_X_WAKE_STATUS)
			return AE_OK;
	}
}

acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
	/* A wake leaves type a invalid: each sleep needs its preparation. */
	if (acpi_gbl_sleep_type_a > ACPI_SLEEP_TYPE_MAX || acpi_gbl_sleep_type_b > ACPI_SLEEP_TYPE_MAX) {
		acpi_error(hwsleep, __LINE__, "Sleep values out of range: A=0x%X B=0x%X", acpi_gbl_sleep_type_a,
			   acpi_gbl_sleep_type_b);
		return AE_AML_OPERAND_VALUE;
	}
	return acpi_gbl_reduced_hardware ? acpi_hw_extended_sleep(sleep_state) : acpi_hw_legacy_sleep(sleep_state);
}

/* The firmware saves the system itself, asked through the SMI port. */
acpi_status acpi_enter_sleep_state_s4bios(void)
{
	acpi_status status = acpi_hw_arm_wake();

	if (ACPI_SUCCESS(status))
		status = acpi_hw_register_write(ACPI_REGISTER_SMI_COMMAND_BLOCK, acpi_gbl_FADT.s4_bios_request);
	if (ACPI_FAILURE(status))
		return status;
	return acpi_hw_wait_for_wake(1000);
}

acpi_status acpi_leave_sleep_state_prep(u8 sleep_state)
{
	if (acpi_gbl_sleep_type_a_s0 == ACPI_SLEEP_TYPE_INVALID)
		return AE_OK;
	if (acpi_gbl_reduced_hardware) {
		acpi_hw_write(acpi_hw_extended_sleep_value(acpi_gbl_sleep_type_a_s0), &acpi_gbl_FADT.sleep_control);
		return AE_OK;
	}
	u32 control;
	acpi_status status = acpi_hw_register_read(ACPI_REGISTER_PM1_CONTROL, &control);

	if (ACPI_FAILURE(status))
		return status;
	acpi_hw_write_pm1_control(acpi_hw_pm1_sleep_value(control, acpi_gbl_sleep_type_a_s0),
				  acpi_hw_pm1_sleep_value(control, acpi_gbl_sleep_type_b_s0));
	return AE_OK;
}

acpi_status acpi_leave_sleep_state(u8 sleep_state)
{
	acpi_gbl_sleep_type_a = ACPI_SLEEP_TYPE_INVALID;
	acpi_hw_execute_sleep_method("\\_SI._SST", ACPI_SST_WAKING);
	if (acpi_gbl_reduced_hardware) {
		acpi_hw_execute_sleep_method("\\_WAK", sleep_state);
		acpi_hw_write(ACPI_X_WAKE_STATUS, &acpi_gbl_FADT.sleep_status);
		acpi_gbl_system_awake_and_running = true;
		acpi_hw_execute_sleep_method("\\_SI._SST", ACPI_SST_WORKING);
		return AE_OK;
	}
	/* The run-time GPEs are live before \_WAK, which may raise them. */
	acpi_status status = acpi_hw_disable_all_gpes();

	if (ACPI_SUCCESS(status))
		status = acpi_hw_enable_all_runtime_gpes();
	if (ACPI_FAILURE(status))
		return status;
	acpi_hw_execute_sleep_method("\\_WAK", sleep_state);
	acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);
	acpi_gbl_system_awake_and_running = true;
	acpi_enable_event(ACPI_EVENT_POWER_BUTTON, 0);
	acpi_clear_event(ACPI_EVENT_POWER_BUTTON);
	acpi_enable_event(ACPI_EVENT_SLEEP_BUTTON, 0);
	acpi_clear_event(ACPI_EVENT_SLEEP_BUTTON);
	acpi_hw_execute_sleep_method("\\_SI._SST", ACPI_SST_WORKING);
	return AE_OK;
}

acpi_status acpi_set_firmware_waking_vector(acpi_physical_address physical_address,
					    acpi_physical_address physical_address64)
{
	struct acpi_table_facs *facs = acpi_gbl_FACS;

	if (!facs)
		return AE_OK;
	facs->firmware_waking_vector = (u32)physical_address;
	if (facs->length > 32)
		facs->xfirmware_waking_vector = facs->version >= 1 ? physical_address64 : 0;
	return AE_OK;
}

} // extern "C"
