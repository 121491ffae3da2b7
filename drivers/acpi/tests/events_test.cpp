// Host tests of the ACPI hardware and events over modelled PM1, GPE and
// SMI command ports: bit registers, the switch into ACPI mode, fixed
// events through the SCI handler, and a GPE whose method runs in a worker.
#include <host/log_capture.h>

#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "aml.h"
#include "../interpreter/events_gpe.h"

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
	bool wakes_on_sleep = true;

	/* GPE status registers beyond GPE0's two, as (first, count). */
	std::vector<std::pair<u16, u16>> gpe_status = {{0xafe0, 2}};

	bool is_gpe_status(u16 port) const
	{
		for (auto [first, count] : gpe_status)
			if (port >= first && port < first + count)
				return true;
		return false;
	}
	/* Status bits a source keeps asserting, whatever clears them. */
	std::map<u16, u32> held;
	/* The global lock word as each access to 0x700-0x703 found it. */
	std::function<u32()> lock_word;
	std::vector<std::pair<u16, u32>> lock_at_access;

	void watch(u16 port)
	{
		if (lock_word && port >= 0x700 && port < 0x704)
			lock_at_access.push_back({port, lock_word()});
	}
	std::vector<std::pair<u16, int>> reads;
	u32 in(u16 port, int size) override
	{
		watch(port);
		reads.push_back({port, size});
		return regs[port] | held[port];
	}
	void out(u16 port, u32 value, int size) override
	{
		watch(port);
		writes.push_back({port, value});
		if (port == 0x600 || is_gpe_status(port))
			regs[port] &= ~value; /* status bits clear when written with 1 */
		else if (port == 0xb2 && value == 0xf1 && answers_smi)
			regs[0x604] |= 1; /* SCI_EN */
		else if (port == 0x604 && (value & 0x2000) && wakes_on_sleep) {
			/* The sleep is entered and, at once, woken from. */
			regs[port] = value & ~0x2000U;
			regs[0x600] |= 0x8000;
		} else if (port == 0x602 && !gbl_en_sticks)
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

/* Port requests of AML that touch ports the system drives itself are
 * refused as a whole; then each byte still allowed is done alone. */
TEST_F(AcpiEvents, AmlPortRequestsSpareTheSystemsLegacyPorts)
{
	const struct {
		u64 address;
		u32 width;
		u8 osi;
		acpi_status status;
	} requests[] = {
		{0x20, 8, 0, AE_AML_ILLEGAL_ADDRESS},	{0x1e, 32, 0, AE_AML_ILLEGAL_ADDRESS},
		{0x70, 16, 0, AE_OK},			{0x70, 16, 2, AE_AML_ILLEGAL_ADDRESS},
		{0x4cf, 16, 0, AE_AML_ILLEGAL_ADDRESS}, {0xcf8, 32, 0, AE_OK},
		{0xcf8, 32, 2, AE_AML_ILLEGAL_ADDRESS}, {0xd00, 32, 2, AE_OK},
		{0xfffe, 32, 0, AE_LIMIT},		{0xfffc, 32, 0, AE_OK},
		{0x1000, 64, 0, AE_BAD_PARAMETER},
	};
	u8 saved_osi = acpi_gbl_osi_data;

	for (const auto &r : requests) {
		acpi_gbl_osi_data = r.osi;
		EXPECT_EQ(acpi_hw_validate_io_request(r.address, r.width), r.status)
			<< std::hex << r.address << "/" << std::dec << r.width << " at _OSI level " << (int)r.osi;
	}
	acpi_gbl_osi_data = saved_osi;
	EXPECT_EQ(acpi_hw_validate_io_block(0x1c, 16, 2), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_hw_validate_io_block(0x1c, 16, 3), (acpi_status)AE_AML_ILLEGAL_ADDRESS);

	/* A word field over ports 0x1f and 0x20: only 0x1f is touched. */
	ASSERT_EQ(load(b({0x5b, 0x80}) + "IOR_" + b({1}) + aml::word(0x1f) + byte_const(2) +
		       b({0x5b, 0x81}) + pkg(bytes("IOR_") + b({0x02}) + "W16_" + length(16)) +
		       b({0x5b, 0x80}) + "HIGH" + b({1}) + dword(0x10070) + byte_const(1) +
		       b({0x5b, 0x81}) + pkg(bytes("HIGH") + b({0x01}) + "B8__" + length(8)) +
		       method("RD__", 0, ret(bytes("W16_"))) + method("WR__", 0, store(aml::word(0x1234), bytes("W16_"))) +
		       method("RDHI", 0, ret(bytes("B8__")))),
		  (acpi_status)AE_OK);
	ports_.regs[0x1f] = 0x5a;
	ports_.regs[0x20] = 0xff;
	ports_.regs[0x70] = 0x77;
	ports_.reads.clear();
	EXPECT_EQ(integer("\\RD__"), 0x5aU) << "the refused byte reads as 0";
	EXPECT_EQ(ports_.reads, (std::vector<std::pair<u16, int>>{{0x1f, 1}}));
	ports_.writes.clear();
	ASSERT_EQ(eval("\\WR__"), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0x1f, 0x34}}));

	/* Above 64K a port is refused, unless addresses are cut to 16 bits. */
	LogCapture log;
	EXPECT_EQ(eval("\\RDHI"), (acpi_status)AE_LIMIT);
	EXPECT_NE(log.text().find("Illegal I/O port address/length above 64K: 0000000000010070/0x1"), std::string::npos)
		<< log.text();
	acpi_gbl_truncate_io_addresses = 1;
	EXPECT_EQ(integer("\\RDHI"), 0x77U);
	acpi_gbl_truncate_io_addresses = 0;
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
		<< "the root has no block of its own";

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

/* GPE0 covers 0-63 from 16 bytes; GPE1 from 8 bytes starts at its base,
 * unless GPE0 reaches that far. */
TEST_F(AcpiEvents, FadtBlocksNumberTheirGpesAndRefuseAnOverlap)
{
	const struct {
		u8 gpe1_base;
		u32 count;
		const char *overlap;
	} cases[] = {
		{64, 96, nullptr},
		{32, 64, "GPE0 block (GPE 0 to 63) overlaps the GPE1 block (GPE 32 to 63) - Ignoring GPE1"},
	};
	ports_.gpe_status = {{0xafe0, 8}, {0xb000, 4}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.gpe1_base);
		acpi_gbl_FADT.gpe0_block_length = 16;
		acpi_gbl_FADT.xgpe1_block = aml::io_register(0xb000, 8);
		acpi_gbl_FADT.gpe1_block_length = 8;
		acpi_gbl_FADT.gpe1_base = c.gpe1_base;
		LogCapture log;

		ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
		EXPECT_EQ(acpi_current_gpe_count, c.count);
		EXPECT_EQ(log.text().find("overlaps") != std::string::npos, c.overlap != nullptr) << log.text();
		if (c.overlap) {
			EXPECT_NE(log.text().find(c.overlap), std::string::npos) << log.text();
		}
		/* GPE 63 is the last bit of GPE0's last enable register. */
		ASSERT_EQ(acpi_set_gpe(nullptr, 63, ACPI_GPE_ENABLE), (acpi_status)AE_OK);
		EXPECT_EQ(ports_.regs[0xafef], 0x80U);
		EXPECT_EQ(acpi_set_gpe(nullptr, 64, ACPI_GPE_ENABLE),
			  c.overlap ? (acpi_status)AE_BAD_PARAMETER : (acpi_status)AE_OK);
		EXPECT_EQ(ports_.regs[0xb004], c.overlap ? 0U : 1U) << "GPE1's first enable register";
		acpi_ev_terminate();
		ports_.regs.clear();
	}
}

u32 g_handler_calls;
u32 g_handler_result;
acpi_handle g_handler_device;
u32 count_gpe(acpi_handle device, u32 number, void *context)
{
	g_handler_calls++;
	g_handler_device = device;
	return g_handler_result;
}
u32 other_gpe_handler(acpi_handle, u32, void *) { return 0; }

/* A block device's GPEs are its own: numbered from 0 and served by the
 * methods below it. This one shares the SCI's line; a line whose handler
 * cannot be installed leaves no block. */
TEST_F(AcpiEvents, GpeBlockDevicesHaveTheirOwnGpesAndInterrupt)
{
	ports_.gpe_status.push_back({0x420, 2});
	ASSERT_EQ(load(name("RUNS", zero) + name("NDEV", zero) +
		       aml::device("GPED", method("_L0A", 0, b({0x75}) + "RUNS") + method("_E0A", 0, bytes()) +
						   method("_LXY", 0, bytes()))),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	acpi_handle dev, ndev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\GPED", &dev), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\NDEV", &ndev), (acpi_status)AE_OK);
	struct acpi_generic_address at = aml::io_register(0x420, 8);
	LogCapture log;

	ports_.writes.clear();
	EXPECT_EQ(acpi_install_gpe_block(dev, &at, 2, 16), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_NE(log.text().find("Could not install GPE interrupt handler at level 0x10"), std::string::npos)
		<< log.text();
	EXPECT_EQ(acpi_current_gpe_count, 16U);
	EXPECT_EQ(acpi_remove_gpe_block(dev), (acpi_status)AE_NULL_OBJECT);
	ports_.writes.clear();
	ASSERT_EQ(acpi_install_gpe_block(dev, &at, 2, acpi_gbl_FADT.sci_interrupt), (acpi_status)AE_OK);
	/* Two registers at 0x420: status 0x420-0x421, enable 0x422-0x423;
	 * the GPE that gets a method is disabled once more as it does. */
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{
					 {0x422, 0x00}, {0x420, 0xff}, {0x423, 0x00}, {0x421, 0xff}, {0x423, 0x00}}));
	EXPECT_NE(log.text().find("For GPE 0x0A, found both _L0A and _E0A methods"), std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("0xXY"), std::string::npos);
	EXPECT_EQ(acpi_current_gpe_count, 32U);

	EXPECT_EQ(acpi_install_gpe_block(dev, &at, 2, 10), (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(acpi_install_gpe_block(ndev, &at, 2, 10), (acpi_status)AE_TYPE);
	EXPECT_EQ(acpi_install_gpe_block(nullptr, &at, 2, 10), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_install_gpe_block(dev, &at, 0, 10), (acpi_status)AE_BAD_PARAMETER);

	/* Its method GPE is enabled with the others; GPE 10 of the FADT's
	 * block is another GPE. */
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0x423], 0x04U);
	EXPECT_NE(log.text().find("Enabled 1 GPEs in block 00 to 0F"), std::string::npos) << log.text();
	acpi_event_status st;
	ASSERT_EQ(acpi_get_gpe_status(dev, 0x0a, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET | ACPI_EVENT_FLAG_HAS_HANDLER));
	ASSERT_EQ(acpi_get_gpe_status(nullptr, 0x0a, &st), (acpi_status)AE_OK);
	EXPECT_EQ(st, 0U);
	acpi_handle owner = (acpi_handle)1;
	ASSERT_EQ(acpi_get_gpe_device(3, &owner), (acpi_status)AE_OK);
	EXPECT_EQ(owner, nullptr);
	ASSERT_EQ(acpi_get_gpe_device(16 + 0x0a, &owner), (acpi_status)AE_OK);
	EXPECT_EQ(owner, dev);
	EXPECT_EQ(acpi_get_gpe_device(32, &owner), (acpi_status)AE_NOT_EXIST);

	/* The SCI scans both blocks of its line. */
	ports_.regs[0x421] = 0x04;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	__flush_workqueue(system_percpu_wq);
	EXPECT_EQ(integer("\\RUNS"), 1U);
	EXPECT_EQ(ports_.regs[0x421], 0x00U) << "level-triggered: cleared after its method";
	EXPECT_EQ(ports_.regs[0x423], 0x04U);

	/* Removed: disabled and uncounted. */
	ASSERT_EQ(acpi_remove_gpe_block(dev), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0x423], 0x00U);
	EXPECT_EQ(acpi_current_gpe_count, 16U);
	EXPECT_EQ(acpi_get_gpe_status(dev, 0x0a, &st), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_remove_gpe_block(dev), (acpi_status)AE_NULL_OBJECT);
	EXPECT_EQ(acpi_remove_gpe_block(ndev), (acpi_status)AE_TYPE);
	EXPECT_EQ(acpi_remove_gpe_block(nullptr), (acpi_status)AE_BAD_PARAMETER);
}

/* A block in memory on the SCI, read and written byte by byte at the
 * address the host mapped, and the host's handlers of single GPEs. */
TEST_F(AcpiEvents, MemoryGpeBlocksAndHostHandlers)
{
	alignas(8) volatile u8 mem[4] = {0x11, 0x22, 0x33, 0x44};
	struct acpi_generic_address at = {};

	at.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	at.address = (u64)(uintptr_t)mem;
	ASSERT_EQ(load(aml::device("MEMD", method("_L01", 0, bytes()))), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	acpi_handle dev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\MEMD", &dev), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_install_gpe_block(dev, &at, 2, acpi_gbl_FADT.sci_interrupt), (acpi_status)AE_OK);
	EXPECT_EQ(mem[0], 0xff);
	EXPECT_EQ(mem[1], 0xff);
	EXPECT_EQ(mem[2], 0x00);
	EXPECT_EQ(mem[3], 0x00);
	mem[0] = 0;
	mem[1] = 0;
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(mem[2], 0x02) << "_L01 enabled at start-up";

	/* A handler takes over the method GPE disabled; its removal gives it
	 * back to the method, enabled again. */
	ASSERT_EQ(acpi_install_gpe_handler(dev, 1, ACPI_GPE_LEVEL_TRIGGERED, count_gpe, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(mem[2], 0x00);
	EXPECT_EQ(acpi_install_gpe_handler(dev, 1, ACPI_GPE_LEVEL_TRIGGERED, count_gpe, nullptr),
		  (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(acpi_install_gpe_handler(dev, 2, 3, count_gpe, nullptr), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_remove_gpe_handler(dev, 1, other_gpe_handler), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_remove_gpe_handler(dev, 1, count_gpe), (acpi_status)AE_OK);
	EXPECT_EQ(mem[2], 0x02);
	EXPECT_EQ(acpi_remove_gpe_handler(dev, 1, count_gpe), (acpi_status)AE_NOT_EXIST);

	/* A level GPE's handler asks to be finished at once, or finishes it
	 * later itself. */
	g_handler_calls = 0;
	g_handler_result = ACPI_REENABLE_GPE;
	ASSERT_EQ(acpi_install_gpe_handler(dev, 3, ACPI_GPE_LEVEL_TRIGGERED, count_gpe, nullptr), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_enable_gpe(dev, 3), (acpi_status)AE_OK);
	EXPECT_EQ(mem[2], 0x0a);
	mem[0] = 0x08;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED) << "the SCI serves the block";
	EXPECT_EQ(g_handler_calls, 1U);
	EXPECT_EQ(g_handler_device, dev);
	EXPECT_EQ(mem[2], 0x0a) << "enabled again at once";
	g_handler_result = ACPI_INTERRUPT_HANDLED;
	mem[0] = 0x08;
	EXPECT_EQ(acpi_ev_sci_xrupt_handler(nullptr), (u32)ACPI_INTERRUPT_HANDLED);
	EXPECT_EQ(g_handler_calls, 2U);
	EXPECT_EQ(mem[2], 0x02) << "off until finished";
	ASSERT_EQ(acpi_finish_gpe(dev, 3), (acpi_status)AE_OK);
	EXPECT_EQ(mem[2], 0x0a);

	/* A raw handler does its own enabling and clearing. */
	ASSERT_EQ(acpi_install_gpe_raw_handler(dev, 4, ACPI_GPE_EDGE_TRIGGERED, count_gpe, nullptr),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_enable_gpe(dev, 4), (acpi_status)AE_OK);
	g_handler_calls = 0;
	g_handler_result = 7;
	mem[0] = 0x10;
	EXPECT_EQ(acpi_dispatch_gpe(dev, 4), 7U) << "its result is the dispatch's";
	EXPECT_EQ(g_handler_calls, 1U);
	EXPECT_EQ(mem[0], 0x10) << "left raised";
	EXPECT_EQ(mem[2], 0x1a) << "left enabled";
}

/* An edge GPE whose source still asserts it when the host enables it is
 * served during the enable, as its edge may have come before. */
TEST_F(AcpiEvents, AnEdgeStillRaisedIsServedDuringTheEnable)
{
	ASSERT_EQ(load(name("RUNS", zero)), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	g_handler_calls = 0;
	g_handler_result = ACPI_REENABLE_GPE;
	ASSERT_EQ(acpi_install_gpe_handler(nullptr, 6, ACPI_GPE_EDGE_TRIGGERED, count_gpe, nullptr),
		  (acpi_status)AE_OK);
	ports_.held[0xafe0] = 0x40;
	ASSERT_EQ(acpi_enable_gpe(nullptr, 6), (acpi_status)AE_OK);
	EXPECT_EQ(g_handler_calls, 1U);
	EXPECT_EQ(g_handler_device, nullptr) << "the FADT's blocks are named by a null device";
	EXPECT_EQ(ports_.regs[0xafe2], 0x40U);
	/* A second reference needs no check. */
	ASSERT_EQ(acpi_enable_gpe(nullptr, 6), (acpi_status)AE_OK);
	EXPECT_EQ(g_handler_calls, 1U);
	ASSERT_EQ(acpi_remove_gpe_handler(nullptr, 6, count_gpe), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_enable_gpe(nullptr, 6), (acpi_status)AE_NO_HANDLER);
}

/* Sleep and wake switch whole blocks: all off, the run-time set back
 * without the masked ones, or the wake set alone. */
TEST_F(AcpiEvents, WholeBlocksForSleepWakeAndTheAnyGpeCheck)
{
	ASSERT_EQ(load(aml::device("DEV_", bytes()) +
		       scope("\\_GPE", method("_E00", 0, bytes()) + method("_E01", 0, bytes()) +
					       method("_E02", 0, bytes()) + method("_E03", 0, bytes()))),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x0fU);
	ASSERT_EQ(acpi_mask_gpe(nullptr, 0, true), (acpi_status)AE_OK);
	acpi_handle dev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &dev), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_setup_gpe_for_wake(dev, nullptr, 13), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_set_gpe_wake_mask(nullptr, 13, ACPI_GPE_ENABLE), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U) << "a wake mask is only recorded";

	ASSERT_EQ(acpi_disable_all_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x00U);
	ASSERT_EQ(acpi_enable_all_wakeup_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x00U);
	EXPECT_EQ(ports_.regs[0xafe3], 0x20U);
	ASSERT_EQ(acpi_disable_all_gpes(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_enable_all_runtime_gpes(), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x0eU) << "enable_for_run 0x0f without the masked 0x01";
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);

	/* Raised and enabled: GPE 2, unless it is the one left out. */
	ports_.regs[0xafe0] = 0x05;
	EXPECT_EQ(acpi_any_gpe_status_set(~0U), 1U);
	EXPECT_EQ(acpi_any_gpe_status_set(2), 0U) << "GPE 0 is raised but masked off";
}

/* A sleep to S3 and back: the firmware told through \_PTS, \_SI._SST and
 * \_WAK, the GPEs switched to the wake set and back, and the sleep types
 * written to PM1 control with the enable bit second. */
TEST_F(AcpiEvents, SleepSwitchesTheGpesToTheirWakeSetAndBack)
{
	auto record = [](const char *n, const char *into) { return method(n, 1, store(arg(0), bytes(into))); };
	ASSERT_EQ(load(name("PTSV", ones) + name("WAKV", ones) + name("SSTV", zero) + name("SSTL", zero) +
		       name("_S0_", package(2, zero + zero)) + name("_S3_", package(1, word(0x0705))) +
		       record("_PTS", "PTSV") + record("_WAK", "WAKV") +
		       scope("\\_SI_", method("_SST", 1, store(bytes("SSTV"), bytes("SSTL")) + store(arg(0), bytes("SSTV")))) +
		       aml::device("DEV_", bytes()) + scope("\\_GPE", method("_E01", 0, bytes()))),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_update_all_gpes(), (acpi_status)AE_OK);
	acpi_handle dev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &dev), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_setup_gpe_for_wake(dev, nullptr, 13), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_set_gpe_wake_mask(nullptr, 13, ACPI_GPE_ENABLE), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0xafe2], 0x02U);
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);
	LogCapture log;

	/* Without a preparation the sleep types are not known. */
	EXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S3), (acpi_status)AE_AML_OPERAND_VALUE);
	EXPECT_NE(log.text().find("Sleep values out of range: A=0xFF B=0xFF"), std::string::npos) << log.text();
	EXPECT_EQ(acpi_enter_sleep_state_prep(ACPI_STATE_S1), (acpi_status)AE_NOT_FOUND) << "no \\_S1_";

	ASSERT_EQ(acpi_enter_sleep_state_prep(ACPI_STATE_S3), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_gbl_sleep_type_a, 5U) << "one integer 0x0705: a in its low byte";
	EXPECT_EQ(acpi_gbl_sleep_type_b, 7U);
	EXPECT_EQ(integer("\\PTSV"), 3U);
	EXPECT_EQ(integer("\\SSTV"), 3U) << "sleeping";

	ports_.writes.clear();
	ports_.regs[0x604] = 0x0001;
	ASSERT_EQ(acpi_enter_sleep_state(ACPI_STATE_S3), (acpi_status)AE_OK);
	EXPECT_FALSE(acpi_gbl_system_awake_and_running);
	std::vector<std::pair<u16, u32>> gpe_enables, controls;
	for (auto w : ports_.writes) {
		if (w.first == 0xafe2 || w.first == 0xafe3)
			gpe_enables.push_back(w);
		if (w.first == 0x604)
			controls.push_back(w);
	}
	EXPECT_EQ(ports_.writes[0], (std::pair<u16, u32>{0x600, 0x8000})) << "WAK_STS cleared first";
	EXPECT_EQ(gpe_enables, (std::vector<std::pair<u16, u32>>{{0xafe2, 0}, {0xafe3, 0}, {0xafe2, 0}, {0xafe3, 0x20}}))
		<< "all off, then the wake set alone";
	EXPECT_EQ(controls, (std::vector<std::pair<u16, u32>>{{0x604, 0x1401}, {0x604, 0x3401}}))
		<< "the type first, then with SLP_EN";

	ASSERT_EQ(acpi_leave_sleep_state_prep(ACPI_STATE_S3), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.regs[0x604], 0x0001U) << "S0's sleep type";
	ASSERT_EQ(acpi_leave_sleep_state(ACPI_STATE_S3), (acpi_status)AE_OK);
	EXPECT_TRUE(acpi_gbl_system_awake_and_running);
	EXPECT_EQ(integer("\\WAKV"), 3U);
	EXPECT_EQ(integer("\\SSTL"), 2U) << "waking";
	EXPECT_EQ(integer("\\SSTV"), 1U) << "then working";
	EXPECT_EQ(ports_.regs[0xafe2], 0x02U) << "the run-time set back";
	EXPECT_EQ(ports_.regs[0xafe3], 0x00U);
	EXPECT_EQ(ports_.regs[0x602] & 0x0300, 0x0300U) << "power and sleep buttons enabled";
	EXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S3), (acpi_status)AE_AML_OPERAND_VALUE) << "a new sleep needs a new preparation";
}

TEST_F(AcpiEvents, TheWakingVectorGoesWhereTheFacsVersionHasIt)
{
	struct acpi_table_facs facs = {};
	struct acpi_table_facs *saved = acpi_gbl_FACS;

	acpi_gbl_FACS = &facs;
	facs.length = 64;
	facs.xfirmware_waking_vector = 0x1234;
	ASSERT_EQ(acpi_set_firmware_waking_vector(0x1000, 0x2000), (acpi_status)AE_OK);
	EXPECT_EQ(facs.firmware_waking_vector, 0x1000U);
	EXPECT_EQ(facs.xfirmware_waking_vector, 0U) << "version 0: cleared";
	facs.version = 1;
	ASSERT_EQ(acpi_set_firmware_waking_vector(0x1000, 0x2000), (acpi_status)AE_OK);
	EXPECT_EQ(facs.xfirmware_waking_vector, 0x2000U);
	acpi_gbl_FACS = nullptr;
	EXPECT_EQ(acpi_set_firmware_waking_vector(0x1000, 0x2000), (acpi_status)AE_OK) << "no FACS: nothing to do";
	acpi_gbl_FACS = saved;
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
	/* \HOLD takes \_GL_ twice and gives it back once: still held until
	 * the signal on EVT_ lets it end, which gives the rest back. */
	bytes gl = b({0x5c}) + "_GL_";
	ASSERT_EQ(load(b({0x5b, 0x02}) + "EVT_" + name("FLAG", zero) +
		       method("HOLD", 0, b({0x5b, 0x23}) + gl + b({0, 0}) + b({0x5b, 0x23}) + gl + b({0, 0}) +
						 b({0x5b, 0x27}) + gl + store(one, bytes("FLAG")) + b({0x5b, 0x25}) + "EVT_" +
						 aml::word(0xffff)) +
		       method("BOTH", 0, b({0x5b, 0x23}) + gl + b({0, 0}) + b({0x5b, 0x27}) + gl) +
		       method("SIG_", 0, b({0x5b, 0x24}) + "EVT_")),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_init_global_lock_handler(), (acpi_status)AE_OK);

	ASSERT_EQ(eval("\\BOTH"), (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0U) << "taken and given back";
	acpi_status held = AE_ERROR;
	std::thread holder([&] { held = acpi_evaluate_object(nullptr, (char *)"\\HOLD", nullptr, nullptr); });
	while (integer("\\FLAG") != 1)
		std::this_thread::yield();
	EXPECT_EQ(word(), 0x2U);
	u32 handle;
	EXPECT_EQ(acpi_acquire_global_lock(0, &handle), (acpi_status)AE_TIME) << "the AML holds it";
	EXPECT_EQ(acpi_acquire_global_lock(0, nullptr), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(eval("\\SIG_"), (acpi_status)AE_OK);
	holder.join();
	EXPECT_EQ(held, (acpi_status)AE_OK);
	EXPECT_EQ(word(), 0U) << "what the method still held went back when it ended";
	ASSERT_EQ(acpi_acquire_global_lock(0, &handle), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_OK);
}

/* Fields with the lock rule are read and written holding the word, the
 * registers of an index field inside the same hold; fields without it
 * leave the word alone, and an evaluation that holds \_GL_ already keeps
 * it after the access. */
TEST_F(AcpiGlobalLock, FieldsWithTheLockRuleHoldTheWordAroundTheAccess)
{
	bytes gl = b({0x5c}) + "_GL_";
	auto field = [](int flags, const bytes &units) { return b({0x5b, 0x81}) + pkg(bytes("IOR_") + b({flags}) + units); };
	auto unit = [](const char *n, unsigned bits) { return bytes(n) + length(bits); };

	ASSERT_EQ(load(b({0x5b, 0x80}) + "IOR_" + b({1}) + aml::word(0x700) + byte_const(4) +
		       field(0x11, unit("LCK0", 8)) + field(0x01, b({0}) + length(8) + unit("NLK0", 8)) +
		       field(0x01, b({0}) + length(16) + unit("IDX_", 8) + unit("DAT_", 8)) +
		       b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({0x11}) + b({0}) + length(8) + unit("IF__", 8)) +
		       method("WLCK", 0, store(byte_const(5), bytes("LCK0"))) +
		       method("RLCK", 0, ret(bytes("LCK0"))) +
		       method("WNLK", 0, store(byte_const(5), bytes("NLK0"))) +
		       method("WIF_", 0, store(byte_const(6), bytes("IF__"))) +
		       method("HOLD", 0, b({0x5b, 0x23}) + gl + b({0xff, 0xff}) + store(byte_const(7), bytes("LCK0")) +
						 store(byte_const(1), bytes("NLK0")) + b({0x5b, 0x27}) + gl)),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_initialize_events(), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ev_init_global_lock_handler(), (acpi_status)AE_OK);
	ports_.lock_word = [this] { return word(); };
	using trace = std::vector<std::pair<u16, u32>>;

	ASSERT_EQ(eval("\\WLCK"), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.lock_at_access, (trace{{0x700, 0x2}})) << "owned while written";
	EXPECT_EQ(word(), 0U) << "and given back";
	ports_.lock_at_access.clear();
	EXPECT_EQ(integer("\\RLCK"), 5U);
	EXPECT_EQ(ports_.lock_at_access, (trace{{0x700, 0x2}}));

	ports_.lock_at_access.clear();
	ASSERT_EQ(eval("\\WNLK"), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.lock_at_access, (trace{{0x701, 0x0}}));

	/* The index register, then the data register, in one hold. */
	ports_.lock_at_access.clear();
	ASSERT_EQ(eval("\\WIF_"), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.lock_at_access, (trace{{0x702, 0x2}, {0x703, 0x2}}));
	EXPECT_EQ(word(), 0U);

	/* Held by the evaluation across the lock-rule access and after it. */
	ports_.lock_at_access.clear();
	ASSERT_EQ(eval("\\HOLD"), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.lock_at_access, (trace{{0x700, 0x2}, {0x701, 0x2}}));
	EXPECT_EQ(word(), 0U) << "given back by the Release";
	ports_.lock_word = nullptr;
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
