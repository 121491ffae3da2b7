// Host tests of the AML interpreter over the DSDTs QEMU's firmware gives
// its q35 and pc machines (dumped at build time by
// tools/acpi-dump-tables.py): the whole table loads, and the objects the
// kernel evaluates give what a guest needs.
#include <fstream>
#include <iterator>
#include <set>

#include "aml.h"

#include <arch/pci_x86.h>
#include <host/test_paths.h>

namespace qemu_dsdt_test {

using namespace aml;

// The name serves twice, as the directory below KORVU_ACPI_TABLES that holds the dump and as the
// suffix of the test instance.
struct Machine {
	const char *name;
	const char *host_bridge; /* _HID of \_SB.PCI0 */
};

/* Device memory (the HPET's registers) reads as zeros here. */
acpi_status zero_memory(u32 function, acpi_physical_address, u32, u64 *value, void *, void *)
{
	if (function == ACPI_READ)
		*value = 0;
	return AE_OK;
}

// SetUp runs for each test and machine, so each starts from a newly loaded table. Configuration
// access and the memory handler are in place before the load, so AML that touches either finds
// them. raw_pci_ops is a global; it is saved ahead of the first ASSERT, so TearDown restores the
// right value even when SetUp stops early.
class QemuDsdt : public Namespace, public ::testing::WithParamInterface<Machine> {
protected:
	void SetUp() override
	{
		/* Configuration space through the type-1 ports, where no function
		 * answers: every register reads as ones. */
		saved_ops_ = raw_pci_ops;
		raw_pci_ops = &pci_direct_conf1;
		ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY,
							     zero_memory, nullptr, nullptr),
			  (acpi_status)AE_OK);
		std::string path = beside_program(KORVU_ACPI_TABLES) + "/" + GetParam().name + "/DSDT";
		std::ifstream f(path, std::ios::binary);

		ASSERT_TRUE(f) << path;
		table_.assign(std::istreambuf_iterator<char>(f), {});
		ASSERT_GT(table_.size(), sizeof(struct acpi_table_header));
		const auto *h = (const struct acpi_table_header *)table_.data();
		// The header states the length of the whole table, itself included, so a truncated dump is
		// caught here and not as a puzzling AML error.
		ASSERT_EQ(h->length, table_.size());
		// load() takes the AML without its header. The revision goes along because ACPI lets it
		// choose the integer width, 32 bits below 2 and 64 bits from 2 on.
		ASSERT_EQ(load(table_.substr(sizeof(*h)), h->revision), (acpi_status)AE_OK);
	}

	void TearDown() override
	{
		acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, zero_memory);
		raw_pci_ops = saved_ops_;
		Namespace::TearDown();
	}

	std::string table_;
	const struct pci_raw_ops *saved_ops_ = nullptr;
};

TEST_P(QemuDsdt, SoftOffHasSleepTypeZero)
{
	// Both start at 9, so a call that succeeds without storing the values cannot look like the
	// expected 0.
	u8 a = 9, b = 9;

	ASSERT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), (acpi_status)AE_OK);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 0);
}

TEST_P(QemuDsdt, HostBridgeAndItsRoutingTable)
{
	std::vector<acpi_handle> found;
	// A lambda without captures converts to the plain function pointer ACPICA wants, so the vector
	// travels through ctx. AE_OK keeps the search going; a second device with the same identifier
	// would thus be found and fail the comparison below.
	auto cb = [](acpi_handle h, u32, void *ctx, void **) -> acpi_status {
		((std::vector<acpi_handle> *)ctx)->push_back(h);
		return AE_OK;
	};
	ASSERT_EQ(acpi_get_devices(GetParam().host_bridge, cb, &found, nullptr), (acpi_status)AE_OK);
	acpi_handle pci0;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0), (acpi_status)AE_OK);
	ASSERT_EQ(found, std::vector<acpi_handle>{pci0});

	/* Four pins of each slot, each routed to an interrupt link. */
	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_irq_routing_table(pci0, &buf), (acpi_status)AE_OK);
	std::set<std::string> links;
	u32 entries = 0;
	// Entries vary in size, so the step is the entry's own length in bytes, and an entry of length
	// 0 ends the table.
	for (auto *e = (struct acpi_pci_routing_table *)buf.pointer; e->length;
	     e = (struct acpi_pci_routing_table *)((u8 *)e + e->length)) {
		// The low word 0xffff stands for all functions of the slot in the high word: 0x0003ffff is
		// slot 3.
		EXPECT_EQ(e->address & 0xffff, 0xffffU);
		EXPECT_LT(e->pin, 4U);
		links.insert(e->source);
		entries++;
	}
	ACPI_FREE(buf.pointer);
	// That is 96 entries, or 24 slots with four pins. The link names were copied into strings, so
	// they can be looked up after the buffer is freed.
	EXPECT_GE(entries, 4U * 24);
	EXPECT_GE(links.size(), 4U);
	for (const std::string &l : links) {
		acpi_handle h;

		EXPECT_EQ(acpi_get_handle(nullptr, l.c_str(), &h), (acpi_status)AE_OK) << l;
	}
}

TEST_P(QemuDsdt, HostBridgeWindows)
{
	acpi_handle pci0;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0), (acpi_status)AE_OK);

	struct Seen {
		bool config_ports = false, vga = false;
		std::vector<struct acpi_resource_address64> windows;
	} seen;
	auto cb = [](struct acpi_resource *r, void *ctx) -> acpi_status {
		Seen *s = (Seen *)ctx;
		struct acpi_resource_address64 a;

		if (r->type == ACPI_RESOURCE_TYPE_IO && r->data.io.minimum == 0xcf8 && r->data.io.address_length == 8)
			s->config_ports = true;
		// The 16-, 32- and 64-bit address descriptors are brought to one 64-bit form; a resource
		// of another kind fails the conversion and is passed over.
		if (ACPI_SUCCESS(acpi_resource_to_address64(r, &a))) {
			if (a.resource_type == ACPI_MEMORY_RANGE && a.address.minimum == 0xa0000 &&
			    a.address.maximum == 0xbffff)
				s->vga = true;
			s->windows.push_back(a);
		}
		return AE_OK;
	};
	ASSERT_EQ(acpi_walk_resources(pci0, "_CRS", cb, &seen), (acpi_status)AE_OK);
	EXPECT_TRUE(seen.config_ports);
	EXPECT_TRUE(seen.vga);
	// Both limits are inclusive: a window from 0xa0000 to 0xbffff must give the length 0x20000.
	for (const auto &w : seen.windows)
		EXPECT_EQ(w.address.maximum - w.address.minimum + 1, w.address.address_length);
}

/* Every device's status, address, identity and resources evaluate
 * without an error. */
TEST_P(QemuDsdt, EveryDeviceEvaluates)
{
	struct Count {
		u32 devices = 0, evaluated = 0;
		std::vector<std::string> failures;
	} count;
	auto cb = [](acpi_handle h, u32, void *ctx, void **) -> acpi_status {
		Count *c = (Count *)ctx;

		c->devices++;
		for (const char *name : {"_STA", "_ADR", "_HID", "_UID", "_CRS", "_PRS"}) {
			acpi_handle m;
			struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};

			// A device need not have all of these names, so a missing one is no failure. The
			// lookup does not climb, so a parent's object is not counted for its child.
			if (ACPI_FAILURE(acpi_get_handle(h, name, &m)))
				continue;
			c->evaluated++;
			if (ACPI_FAILURE(acpi_evaluate_object(h, name, nullptr, &out))) {
				char path[64];
				struct acpi_buffer p = {sizeof(path), path};

				acpi_get_name(m, ACPI_FULL_PATHNAME, &p);
				c->failures.push_back(path);
			}
			ACPI_FREE(out.pointer);
		}
		return AE_OK;
	};
	ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, 0xffffffff, cb, nullptr, &count, nullptr),
		  (acpi_status)AE_OK);
	EXPECT_GT(count.devices, 10U);
	EXPECT_GT(count.evaluated, count.devices);
	EXPECT_EQ(count.failures, std::vector<std::string>{});
}

/* Every template a device's _CRS or _PRS gives decodes, and the list
 * encodes back to the very same bytes. */
TEST_P(QemuDsdt, EveryResourceTemplateRoundTrips)
{
	struct Seen {
		std::set<u32> kinds;
		u32 templates = 0;
		std::vector<std::string> failures;
	} seen;
	auto cb = [](acpi_handle h, u32, void *ctx, void **) -> acpi_status {
		Seen *s = (Seen *)ctx;

		for (const char *name : {"_CRS", "_PRS"}) {
			acpi_handle m;
			struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};

			if (ACPI_FAILURE(acpi_get_handle(h, name, &m)) ||
			    ACPI_FAILURE(acpi_evaluate_object(h, name, nullptr, &out)))
				continue;
			const union acpi_object *obj = (const union acpi_object *)out.pointer;
			char path[64];
			struct acpi_buffer p = {sizeof(path), path};

			acpi_get_name(m, ACPI_FULL_PATHNAME, &p);
			if (obj->type != ACPI_TYPE_BUFFER) {
				ACPI_FREE(out.pointer);
				continue;
			}
			s->templates++;
			// The copy lets the evaluation result be freed before decoding, and it is what the
			// encoded template is compared with at the end.
			bytes aml((const char *)obj->buffer.pointer, obj->buffer.length);
			ACPI_FREE(out.pointer);

			struct acpi_resource *list = nullptr;
			acpi_size list_length = 0;
			// The size is computed separately because the decoder returns the pointer alone, while
			// the encoder below needs the list's length in its input buffer.
			if (ACPI_FAILURE(acpi_rs_get_list_length((u8 *)aml.data(), (u32)aml.size(), &list_length)) ||
			    ACPI_FAILURE(acpi_buffer_to_resource((u8 *)aml.data(), (u16)aml.size(), &list))) {
				s->failures.push_back(std::string(path) + " does not decode");
				continue;
			}
			// Records vary in size, so r->length leads to the next. The end tag stops the loop
			// before it is inserted and does not appear in kinds.
			for (auto *r = list; r->type != ACPI_RESOURCE_TYPE_END_TAG;
			     r = (struct acpi_resource *)((u8 *)r + r->length))
				s->kinds.insert(r->type);
			struct acpi_buffer in = {list_length, list}, back = {ACPI_ALLOCATE_BUFFER, nullptr};
			acpi_status status = acpi_rs_create_aml_resources(&in, &back);

			if (ACPI_FAILURE(status) || bytes((const char *)back.pointer, back.length) != aml)
				s->failures.push_back(std::string(path) + " encodes to other bytes");
			ACPI_FREE(back.pointer);
			kfree(list);
		}
		return AE_OK;
	};
	ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, 0xffffffff, cb, nullptr, &seen, nullptr),
		  (acpi_status)AE_OK);
	EXPECT_EQ(seen.failures, std::vector<std::string>{});
	EXPECT_GT(seen.templates, 10U);
	/* The kinds both machines describe their devices with. */
	for (u32 kind : {ACPI_RESOURCE_TYPE_IRQ, ACPI_RESOURCE_TYPE_IO, ACPI_RESOURCE_TYPE_ADDRESS16,
			 ACPI_RESOURCE_TYPE_ADDRESS32, ACPI_RESOURCE_TYPE_ADDRESS64, ACPI_RESOURCE_TYPE_EXTENDED_IRQ,
			 ACPI_RESOURCE_TYPE_FIXED_MEMORY32})
		EXPECT_TRUE(seen.kinds.count(kind)) << "no record of type " << kind;
	std::string all;
	for (u32 k : seen.kinds)
		all += std::to_string(k) + " ";
	RecordProperty("kinds", all);
}

// The last argument names the instances q35 and pc instead of 0 and 1. GoogleTest allows letters,
// digits and underscores there, so a machine's name has to keep to those.
INSTANTIATE_TEST_SUITE_P(Machines, QemuDsdt,
			 ::testing::Values(Machine{"q35", "PNP0A08"}, Machine{"pc", "PNP0A03"}),
			 [](const ::testing::TestParamInfo<Machine> &i) { return std::string(i.param.name); });

} // namespace qemu_dsdt_test
