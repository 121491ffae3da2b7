// Host tests of the ACPI hardware and events over modelled PM1, GPE and
// SMI command ports: bit registers, the switch into ACPI mode, fixed
// events through the SCI handler, and a GPE whose method runs in a worker.
#include <host/log_capture.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "aml.h"

#include <korvu/workqueue.h>

namespace events_test {

using namespace aml;

/* PM1 status at 0x600, enable at 0x602, control at 0x604; GPE0 status
 * at 0xafe0-0xafe1, enable at 0xafe2-0xafe3; the SMI command port 0xb2. */
struct Chipset : host_port_handler {
	std::map<u16, u32> regs;
	std::vector<std::pair<u16, u32>> writes;
	bool answers_smi = true;
	bool gbl_en_sticks = true;

	u32 in(u16 port, int size) override { return regs[port]; }
	void out(u16 port, u32 value, int size) override
	{
		writes.push_back({port, value});
		if (port == 0x600 || (port >= 0xafe0 && port < 0xafe2))
			regs[port] &= ~value; /* status bits clear when written with 1 */
		else if (port == 0xb2 && value == 0xf1 && answers_smi)
			regs[0x604] |= 1; /* SCI_EN */
		else if (port == 0x602 && !gbl_en_sticks)
			regs[port] = value & ~0x20U;
		else if (port != 0xb2)
			regs[port] = value;
	}
};

struct AcpiEvents : Namespace {
	void SetUp() override
	{
		saved_ = acpi_gbl_FADT;
		saved_status_ = acpi_gbl_xpm1a_status;
		saved_enable_ = acpi_gbl_xpm1a_enable;
		saved_index_ = acpi_gbl_fadt_index;
		acpi_gbl_FADT = {};
		acpi_gbl_FADT.xpm1a_control_block = aml::io_register(0x604, 16);
		acpi_gbl_FADT.xgpe0_block = aml::io_register(0xafe0, 8);
		acpi_gbl_FADT.gpe0_block_length = 4;
		acpi_gbl_FADT.smi_command = 0xb2;
		acpi_gbl_FADT.acpi_enable = 0xf1;
		acpi_gbl_FADT.acpi_disable = 0xf0;
		acpi_gbl_xpm1a_status = aml::io_register(0x600, 16);
		acpi_gbl_xpm1a_enable = aml::io_register(0x602, 16);
		acpi_gbl_fadt_index = 0;
		host_set_port_handler(&ports_);
	}
	void TearDown() override
	{
		acpi_ev_terminate();
		host_set_port_handler(nullptr);
		acpi_gbl_FADT = saved_;
		acpi_gbl_xpm1a_status = saved_status_;
		acpi_gbl_xpm1a_enable = saved_enable_;
		acpi_gbl_fadt_index = saved_index_;
		Namespace::TearDown();
	}


	/* A namespace of \RUNS, \DEV_ and \_GPE._L09 (which counts in
	 * \RUNS), with the GPEs set up as at start-up. */
	void start_with_l09()
	{
		ASSERT_EQ(load(name("RUNS", zero) + aml::device("DEV_", bytes()) +
			       scope("\\_GPE", method("_L09", 0, b({0x75}) + "RUNS"))),
			  (acpi_status)AE_OK);
		ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
		ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	}

	Chipset ports_;
	struct acpi_table_fadt saved_;
	struct acpi_generic_address saved_status_, saved_enable_;
	u32 saved_index_;
};

TEST_F(AcpiEvents, BitRegistersTouchOnlyTheirBits)
{
	ports_.regs[0x600] = 0x8131;
	ports_.regs[0x604] = 0xc3f9;

	/* A status bit is cleared alone; writing 0 to it writes nothing. */
	ASSERT_EQ(acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 0), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0x600, 0x0100}}));
	u32 v;
	ASSERT_EQ(acpi_read_bit_register(ACPI_BITREG_WAKE_STATUS, &v), (acpi_status)AE_OK);
	EXPECT_EQ(v, 1U);

	/* The sleep type goes in bits 10-12, the preserved bits stay. */
	ports_.writes.clear();
	ASSERT_EQ(acpi_write_bit_register(ACPI_BITREG_SLEEP_TYPE, 5), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0x604, 0xd7f9}}));
	EXPECT_EQ(acpi_write_bit_register(ACPI_BITREG_MAX + 1, 1), (acpi_status)AE_BAD_PARAMETER);
}

TEST_F(AcpiEvents, EnableSwitchesToAcpiModeThroughTheSmiPort)
{
	ASSERT_EQ(acpi_enable(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0xb2, 0xf1}}));
	/* Already in ACPI mode: nothing written. */
	ports_.writes.clear();
	ASSERT_EQ(acpi_enable(), (acpi_status)AE_OK);
	EXPECT_TRUE(ports_.writes.empty());
}

/* What the global event handler was told, as (type, number). */
std::vector<std::pair<u32, u32>> g_events;
void record_event(u32 type, acpi_handle, u32 number, void *) { g_events.push_back({type, number}); }

u32 g_presses;
u32 power_button(void *context)
{
	g_presses++;
	return ACPI_INTERRUPT_HANDLED;
}

TEST_F(AcpiEvents, PowerButtonReachesItsHandlerThroughTheSci)
{
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	g_presses = 0;
	ASSERT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr),
		  (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0x602], 0x0100U) << "the event is enabled";
	EXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr),
		  (acpi_status)AE_ALREADY_EXISTS);

	acpi_event_status st;
	ASSERT_EQ(acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET | ACPI_EVENT_FLAG_HAS_HANDLER));
	EXPECT_EQ(acpi_get_event_status(ACPI_NUM_FIXED_EVENTS, &st), (acpi_status)AE_BAD_PARAMETER);
	g_events.clear();
	ASSERT_EQ(acpi_install_global_event_handler(record_event, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_install_global_event_handler(record_event, nullptr), (acpi_status)AE_ALREADY_EXISTS);

	/* A press, with a sleep-button status that is not enabled. */
	ports_.regs[0x600] = 0x0300;
	ASSERT_EQ(acpi_get_event_status(ACPI_EVENT_SLEEP_BUTTON, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)ACPI_EVENT_FLAG_STATUS_SET) << "raised, neither enabled nor handled";
	EXPECT_EQ(acpi_get_event_status(ACPI_EVENT_SLEEP_BUTTON, nullptr), (acpi_status)AE_BAD_PARAMETER);
	ports_.writes.clear();
	u32 before = acpi_fixed_event_count[ACPI_EVENT_POWER_BUTTON], scis = acpi_sci_count;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	EXPECT_EQ(g_presses, 1U);
	EXPECT_EQ(ports_.regs[0x600], 0x0200U) << "only the power button's status is cleared";
	EXPECT_EQ(acpi_fixed_event_count[ACPI_EVENT_POWER_BUTTON], before + 1);
	EXPECT_EQ(acpi_sci_count, scis + 1);
	EXPECT_EQ(g_events, (std::vector<std::pair<u32, u32>>{{ACPI_EVENT_TYPE_FIXED, ACPI_EVENT_POWER_BUTTON}}));

	/* Nothing raised and enabled: not this interrupt's doing. */
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_NOT_HANDLED);
	EXPECT_EQ(g_presses, 1U);

	/* A raised event without a handler is disabled. */
	ports_.regs[0x602] |= 0x0001;
	ports_.regs[0x600] = 0x0001;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_NOT_HANDLED);
	EXPECT_EQ(ports_.regs[0x602], 0x0100U);

	ASSERT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0x602], 0U);
}

TEST_F(AcpiEvents, LevelGpeRunsItsMethodAndIsEnabledAgain)
{
	/* \_GPE._L09 counts its runs; \_GPE._E02 exists too. */
	ASSERT_EQ(load(name("RUNS", zero) +
		       scope("\\_GPE", method("_L09", 0, b({0x75}) + "RUNS") + method("_E02", 0, bytes()))),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x04U) << "GPE 2 enabled";
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U) << "GPE 9 enabled";

	EXPECT_EQ(acpi_current_gpe_count, 16U);
	acpi_event_status st;
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 9, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET | ACPI_EVENT_FLAG_HAS_HANDLER));
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 8, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, 0U);
	EXPECT_EQ(acpi_get_gpe_status(nullptr, 16, &st), (acpi_status)AE_BAD_PARAMETER);
	g_events.clear();
	ASSERT_EQ(acpi_install_global_event_handler(record_event, nullptr), (acpi_status)AE_OK);

	/* GPE 9 raised, and GPE 8, which is not enabled. */
	ports_.regs[0xafe1] = 0x03;
	ports_.writes.clear();
	u32 gpes = acpi_gpe_count;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	EXPECT_EQ(acpi_gpe_count, gpes + 1);
	EXPECT_EQ(g_events, (std::vector<std::pair<u32, u32>>{{ACPI_EVENT_TYPE_GPE, 9}}));
	__flush_workqueue(system_percpu_wq);
	/* Disabled first, and not cleared while its method served it. */
	EXPECT_EQ(ports_.writes[0], (std::pair<u16, u32>{0xafe3, 0x00}));
	for (const auto &w : ports_.writes)
		if (w.first == 0xafe1) {
			EXPECT_EQ(&w, &ports_.writes.back() - 1) << "the clear comes just before the enable";
			break;
		}
	EXPECT_EQ(integer("\\RUNS"), 1U);
	EXPECT_EQ(ports_.regs[0xafe1], 0x01U) << "cleared after the method";
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U) << "and enabled again";
}

/* A table loaded after start-up brings its GPE methods, which wait for the
 * host to enable them, and takes them away again when it is unloaded. */
TEST_F(AcpiEvents, TablesLoadedLaterBringAndTakeTheirGpeMethods)
{
	bytes ssdt = table("SSDT", scope("\\_GPE", method("_L05", 0, b({0x75}) + "RUNS")), "GPETBL  ");
	acpi_event_status st;
	u32 index;

	ASSERT_EQ(load(name("RUNS", zero)), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_allocate_root_table(4), (acpi_status)AE_OK);
	LogCapture log;

	ASSERT_EQ(acpi_load_table((struct acpi_table_header *)ssdt.data(), &index), (acpi_status)AE_OK);
	EXPECT_NE(log.text().find("ACPI: Enabled 1 new GPEs"), std::string::npos) << log.text();
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 5, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)ACPI_EVENT_FLAG_HAS_HANDLER);
	EXPECT_EQ(ports_.regs[0xafe2], 0x00U);
	ASSERT_EQ(acpi_enable_gpe(nullptr, 5), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x20U);

	ASSERT_EQ(acpi_unload_table(index), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 5, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, 0U);
	EXPECT_EQ(ports_.regs[0xafe2], 0x00U) << "disabled with its method gone";
	acpi_terminate();
	acpi_tb_terminate();
}

/* What the host asks of single GPEs: references, direct switching,
 * masks, wake set-up and masks, one GPE dispatched on request, and the
 * status of all of them. GPE 9 has _L09; GPE 3 has no method. */
TEST_F(AcpiEvents, HostGpeControlsReferencesMasksAndWake)
{
	start_with_l09();
	acpi_event_status st;

	/* References: the start-up one and two more, taken away again. */
	ASSERT_EQ(acpi_enable_gpe(nullptr, 9), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_disable_gpe(nullptr, 9), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U) << "still referenced";
	ASSERT_EQ(acpi_disable_gpe(nullptr, 9), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);
	EXPECT_EQ(acpi_disable_gpe(nullptr, 9), (acpi_status)AE_LIMIT);
	EXPECT_EQ(acpi_enable_gpe(nullptr, 3), (acpi_status)AE_NO_HANDLER) << "nothing would serve it";
	EXPECT_EQ(acpi_enable_gpe(nullptr, 99), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_enable_gpe((acpi_handle)acpi_gbl_root_node, 9), (acpi_status)AE_BAD_PARAMETER)
		<< "no device has a block of its own";

	/* A masked GPE stays off through enables and its own completion. */
	ASSERT_EQ(acpi_enable_gpe(nullptr, 9), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_mask_gpe(nullptr, 9, true), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_mask_gpe(nullptr, 9, true), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);
	ASSERT_EQ(acpi_enable_gpe(nullptr, 9), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_finish_gpe(nullptr, 9), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U) << "masked";
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 9, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_MASKED));
	ASSERT_EQ(acpi_mask_gpe(nullptr, 9, false), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U) << "unmasked with references: on again";
	EXPECT_EQ(acpi_mask_gpe(nullptr, 9, false), (acpi_status)AE_BAD_PARAMETER);

	/* Directly in hardware, the references untouched. */
	ASSERT_EQ(acpi_set_gpe(nullptr, 9, ACPI_GPE_DISABLE), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);
	ASSERT_EQ(acpi_set_gpe(nullptr, 9, ACPI_GPE_ENABLE), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U);
	EXPECT_EQ(acpi_set_gpe(nullptr, 9, 7), (acpi_status)AE_BAD_PARAMETER);

	/* One GPE dispatched on request: raised, served, cleared, back on. */
	EXPECT_EQ(acpi_any_gpe_status_set(~0U), 0U);
	ports_.regs[0xafe1] = 0x02;
	EXPECT_EQ(acpi_any_gpe_status_set(~0U), 1U);
	EXPECT_EQ(acpi_any_gpe_status_set(9), 0U) << "the one left out";
	EXPECT_EQ(acpi_dispatch_gpe(nullptr, 8), (u32)ACPI_INTERRUPT_NOT_HANDLED);
	EXPECT_EQ(acpi_dispatch_gpe(nullptr, 9), (u32)ACPI_INTERRUPT_HANDLED);
	__flush_workqueue(system_percpu_wq);
	EXPECT_EQ(integer("\\RUNS"), 1U);
	EXPECT_EQ(ports_.regs[0xafe1], 0x00U);
	EXPECT_EQ(ports_.regs[0xafe3], 0x02U);

	/* Wake: the mask needs a wake GPE, and is only recorded. */
	EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, 3, ACPI_GPE_ENABLE), (acpi_status)AE_TYPE);
	ASSERT_EQ(acpi_mark_gpe_for_wake(nullptr, 3), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_set_gpe_wake_mask(nullptr, 3, ACPI_GPE_ENABLE), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, 3, 5), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 3, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)ACPI_EVENT_FLAG_WAKE_ENABLED);

	acpi_handle gpe_device = (acpi_handle)1;
	ASSERT_EQ(acpi_get_gpe_device(15, &gpe_device), (acpi_status)AE_OK);
	EXPECT_EQ(gpe_device, nullptr) << "the FADT's block";
	EXPECT_EQ(acpi_get_gpe_device(16, &gpe_device), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(acpi_get_gpe_device(0, nullptr), (acpi_status)AE_BAD_PARAMETER);
}

std::vector<u32> g_wake_notes;

void note_wake(acpi_handle, u32 value, void *) { g_wake_notes.push_back(value); }

/* A wake GPE without a method tells the devices it wakes, and a method
 * GPE set up for wake gives up its start-up reference. */
TEST_F(AcpiEvents, WakeGpesNotifyTheirDevices)
{
	start_with_l09();
	acpi_handle dev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &dev), (acpi_status)AE_OK);
	g_wake_notes.clear();
	ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_SYSTEM_NOTIFY, note_wake, nullptr), (acpi_status)AE_OK);

	ASSERT_EQ(acpi_setup_gpe_for_wake(dev, nullptr, 3), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_setup_gpe_for_wake(dev, nullptr, 3), (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(acpi_setup_gpe_for_wake(nullptr, nullptr, 3), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_enable_gpe(nullptr, 3), (acpi_status)AE_OK) << "served by notification now";
	ports_.regs[0xafe0] = 0x08;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	__flush_workqueue(system_percpu_wq);
	EXPECT_EQ(g_wake_notes, std::vector<u32>{ACPI_NOTIFY_DEVICE_WAKE});
	EXPECT_EQ(ports_.regs[0xafe0], 0x00U) << "level-triggered: cleared after";
	EXPECT_EQ(ports_.regs[0xafe2], 0x08U) << "and on again";

	EXPECT_EQ(ports_.regs[0xafe3], 0x02U);
	ASSERT_EQ(acpi_setup_gpe_for_wake(dev, nullptr, 9), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U) << "a wake GPE is not kept on at run time";
	acpi_remove_notify_handler(dev, ACPI_SYSTEM_NOTIFY, note_wake);
}

u32 g_sci_calls;
u32 count_sci(void *) { return ++g_sci_calls, ACPI_INTERRUPT_HANDLED; }

TEST_F(AcpiEvents, ExtraSciHandlersHearEverySci)
{
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	g_sci_calls = 0;
	EXPECT_EQ(acpi_install_sci_handler(nullptr, nullptr), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_install_sci_handler(count_sci, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_install_sci_handler(count_sci, nullptr), (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED) << "the handler claims it";
	EXPECT_EQ(g_sci_calls, 1U);
	ASSERT_EQ(acpi_remove_sci_handler(count_sci), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_remove_sci_handler(count_sci), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_NOT_HANDLED);
	EXPECT_EQ(g_sci_calls, 1U);
}

/* The global lock over a FACS in host memory: "firmware" here is the test
 * changing the word and raising GBL_STS. */
struct AcpiGlobalLock : AcpiEvents {
	void SetUp() override
	{
		AcpiEvents::SetUp();
		saved_facs_ = acpi_gbl_FACS;
		facs_ = {};
		acpi_gbl_FACS = &facs_;
	}
	void TearDown() override
	{
		acpi_gbl_global_lock_acquired = false;
		acpi_gbl_FACS = saved_facs_;
		AcpiEvents::TearDown();
	}
	u32 word() { return __atomic_load_n(&facs_.global_lock, __ATOMIC_SEQ_CST); }

	struct acpi_table_facs facs_;
	struct acpi_table_facs *saved_facs_;
};

TEST_F(AcpiGlobalLock, AcquiringWaitsForTheFirmwaresReleaseAndReleasingSignalsIt)
{
	ASSERT_EQ(load(name("X___", zero)), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_init_global_lock_handler(), (acpi_status)AE_OK);
	EXPECT_TRUE(acpi_gbl_global_lock_present);
	EXPECT_EQ(ports_.regs[0x602] & 0x20, 0x20U) << "GBL_EN";

	/* The firmware owns the word: the acquirer marks it pending and waits. */
	facs_.global_lock = 0x2;
	u32 handle = 0;
	acpi_status acquired = AE_ERROR;
	std::thread waiter([&] { acquired = acpi_acquire_global_lock(0xffff, &handle); });

	while (!(word() & 0x1))
		std::this_thread::yield();
	/* The firmware lets go, sees pending, and raises GBL_STS. */
	__atomic_store_n(&facs_.global_lock, 0, __ATOMIC_SEQ_CST);
	ports_.regs[0x600] |= 0x20;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	waiter.join();
	ASSERT_EQ(acquired, (acpi_status)AE_OK);
	EXPECT_NE(handle, 0U);
	EXPECT_EQ(word(), 0x2U) << "owned by this system";

	/* The firmware waits in turn: the release tells it through GBL_RLS. */
	facs_.global_lock |= 0x1;
	ports_.writes.clear();
	EXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0U);
	bool rls = false;
	for (const auto &w : ports_.writes)
		rls |= w.first == 0x604 && (w.second & 0x4);
	EXPECT_TRUE(rls) << "GBL_RLS written";

	EXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_NOT_ACQUIRED);
	EXPECT_EQ(acpi_release_global_lock(0), (acpi_status)AE_NOT_ACQUIRED);
	LogCapture log;
	acpi_ex_enter_interpreter();
	EXPECT_EQ(acpi_ev_release_global_lock(), (acpi_status)AE_NOT_ACQUIRED);
	acpi_ex_exit_interpreter();
	EXPECT_NE(log.text().find("ACPI Warning: Cannot release the ACPI Global Lock, it has not been acquired"),
		  std::string::npos)
		<< log.text();
}

TEST_F(AcpiGlobalLock, AmlAcquiresItThroughTheGlMutex)
{
	/* \HOLD takes \_GL_ twice and gives it back once: still held. */
	bytes gl = b({0x5c}) + "_GL_";
	ASSERT_EQ(load(method("HOLD", 0, b({0x5b, 0x23}) + gl + b({0, 0}) + b({0x5b, 0x23}) + gl + b({0, 0}) +
						 b({0x5b, 0x27}) + gl) +
		       method("BOTH", 0, b({0x5b, 0x23}) + gl + b({0, 0}) + b({0x5b, 0x27}) + gl)),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_init_global_lock_handler(), (acpi_status)AE_OK);

	ASSERT_EQ(eval("\\BOTH"), (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0U) << "taken and given back";
	ASSERT_EQ(eval("\\HOLD"), (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0x2U);
	u32 handle;
	EXPECT_EQ(acpi_acquire_global_lock(0, &handle), (acpi_status)AE_TIME) << "the AML holds it";
	EXPECT_EQ(acpi_acquire_global_lock(0, nullptr), (acpi_status)AE_BAD_PARAMETER);
}

TEST_F(AcpiGlobalLock, WithoutGblEnTheLockIsAPlainMutex)
{
	ports_.gbl_en_sticks = false;
	ASSERT_EQ(load(name("X___", zero)), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	LogCapture log;

	ASSERT_EQ(acpi_ev_init_global_lock_handler(), (acpi_status)AE_OK);
	EXPECT_FALSE(acpi_gbl_global_lock_present);
	EXPECT_NE(log.text().find("ACPI Error: No response from Global Lock hardware, disabling lock"),
		  std::string::npos)
		<< log.text();
	facs_.global_lock = 0x2;
	u32 handle;
	ASSERT_EQ(acpi_acquire_global_lock(0, &handle), (acpi_status)AE_OK) << "the word is not looked at";
	EXPECT_EQ(word(), 0x2U);
	EXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0x2U);
}

} // namespace events_test
