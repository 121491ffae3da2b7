// Host tests of device identification: IDs in their Integer and String
// forms, compatible-ID lists and class codes, the object information
// record that gathers them, handles from paths, and _PLD decoding.
#include "aml.h"

namespace ids_test {

using namespace aml;

/* PNP0C0A as a compressed EISA ID. */
constexpr unsigned long kPnp0c0a = 0x0a0cd041;

// Fixture for tests that name devices by path: a test loads its AML with load(), then passes the
// nodes found here to the functions under test.
class Ids : public Namespace {
protected:
	acpi_namespace_node *node(const char *path)
	{
		// The parent handle is null, so path must start at the root with a backslash; a relative
		// path would come back as AE_BAD_PARAMETER. A failed lookup is recorded and the test runs
		// on, because ASSERT_EQ cannot be used in a function that returns a value.
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
		return (acpi_namespace_node *)h;
	}
};

TEST_F(Ids, IdsInTheirIntegerAndStringForms)
{
	// D0__ holds the Integer forms and D1__ the String forms. D2__ has the largest 64-bit _UID and
	// a full class package, D3__ a class package with one element of three. D2__ must stay without
	// a _HID for the last check.
	ASSERT_EQ(load(aml::device("D0__", name("_HID", dword(kPnp0c0a)) + name("_UID", zero)) +
		       aml::device("D1__", name("_HID", str("ACPI0003")) + name("_UID", str("abc"))) +
		       aml::device("D2__", name("_UID", qword(~0ULL)) +
						   name("_CLS", package(3, byte_const(1) + byte_const(6) + byte_const(1)))) +
		       aml::device("D3__", name("_CLS", package(1, byte_const(0x0c))))),
		  (acpi_status)AE_OK);
	const struct {
		const char *path;
		acpi_status (*get)(struct acpi_namespace_node *, struct acpi_pnp_device_id **);
		const char *string;
		// Counts the terminating NUL: "PNP0C0A" gives 8, and the 20 digits of 2^64 - 1 give 21.
		// Each _CLS element becomes two hex digits, so 1, 6, 1 reads "010601"; elements absent
		// from the package read as 00, which turns a lone 0x0c into "0C0000".
		u32 length;
	} cases[] = {
		{"\\D0__", acpi_ut_execute_HID, "PNP0C0A", 8},
		{"\\D0__", acpi_ut_execute_UID, "0", 2},
		{"\\D1__", acpi_ut_execute_HID, "ACPI0003", 9},
		{"\\D1__", acpi_ut_execute_UID, "abc", 4},
		{"\\D2__", acpi_ut_execute_UID, "18446744073709551615", 21},
		{"\\D2__", acpi_ut_execute_CLS, "010601", 7},
		{"\\D3__", acpi_ut_execute_CLS, "0C0000", 7},
	};

	for (const auto &c : cases) {
		struct acpi_pnp_device_id *id = nullptr;

		// A failure has to end the test here, since the next lines dereference id. On success the
		// record belongs to the caller, who frees it.
		ASSERT_EQ(c.get(node(c.path), &id), (acpi_status)AE_OK) << c.path << " " << c.string;
		EXPECT_STREQ(id->string, c.string);
		EXPECT_EQ(id->length, c.length) << c.string;
		ACPI_FREE(id);
	}
	struct acpi_pnp_device_id *id;
	EXPECT_EQ(acpi_ut_execute_HID(node("\\D2__"), &id), (acpi_status)AE_NOT_FOUND);
}

TEST_F(Ids, CompatibleIdLists)
{
	// D0__ mixes an Integer and a String in one package, D1__ has a bare String in place of a
	// package, D2__ an empty package, and D3__ a nested package as its second element, which is no
	// ID at all.
	ASSERT_EQ(load(aml::device("D0__", name("_CID", package(2, dword(kPnp0c0a) + str("PNP0A03")))) +
		       aml::device("D1__", name("_CID", str("ONE"))) +
		       aml::device("D2__", name("_CID", package(0, bytes()))) +
		       aml::device("D3__", name("_CID", package(2, str("GOOD") + package(1, one))))),
		  (acpi_status)AE_OK);
	struct acpi_pnp_device_id_list *list;

	ASSERT_EQ(acpi_ut_execute_CID(node("\\D0__"), &list), (acpi_status)AE_OK);
	ASSERT_EQ(list->count, 2U);
	EXPECT_STREQ(list->ids[0].string, "PNP0C0A");
	EXPECT_EQ(list->ids[0].length, 8U);
	EXPECT_STREQ(list->ids[1].string, "PNP0A03");
	// The block is an 8-byte head, a 16-byte descriptor for each ID, then the strings with their
	// terminators: 8 + 2 * 16 + 8 + 8 = 56.
	EXPECT_EQ(list->list_size, 8U + 32 + 8 + 8);
	ACPI_FREE(list);

	ASSERT_EQ(acpi_ut_execute_CID(node("\\D1__"), &list), (acpi_status)AE_OK);
	ASSERT_EQ(list->count, 1U);
	EXPECT_STREQ(list->ids[0].string, "ONE");
	// A bare String makes a list of one: 8 + 16 + 4 bytes for "ONE" and its NUL, 28 in all.
	EXPECT_EQ(list->list_size, 8U + 16 + 4);
	ACPI_FREE(list);

	ASSERT_EQ(acpi_ut_execute_CID(node("\\D2__"), &list), (acpi_status)AE_OK);
	// An empty package is a success with no IDs, so there is still a block of 8 bytes to free.
	EXPECT_EQ(list->count, 0U);
	EXPECT_EQ(list->list_size, 8U);
	ACPI_FREE(list);

	// One element of the wrong type fails the whole list, even though "GOOD" comes before it.
	EXPECT_EQ(acpi_ut_execute_CID(node("\\D3__"), &list), (acpi_status)AE_TYPE);
}

TEST_F(Ids, ObjectInformationGathersEverythingInOneBlock)
{
	ASSERT_EQ(load(aml::device("PCI0", name("_HID", str("PNP0A08")) + name("_CID", package(1, dword(kPnp0c0a))) +
						   name("_UID", one) + name("_ADR", dword(0x00030001)) +
						   name("_S3D", byte_const(2)) + name("_S0W", byte_const(3)) +
						   name("_CLS", package(3, byte_const(6) + byte_const(4) + zero))) +
		       aml::device("BAD_", name("_HID", str("KRV0001")) +
						   name("_CID", package(1, package(1, one)))) +
		       aml::device("BARE", bytes()) + method("MTH_", 3, ret(zero))),
		  (acpi_status)AE_OK);
	struct acpi_device_info *info;

	ASSERT_EQ(acpi_get_object_info(node("\\PCI0"), &info), (acpi_status)AE_OK);
	EXPECT_EQ(info->type, (u32)ACPI_TYPE_DEVICE);
	EXPECT_EQ(memcmp(&info->name, "PCI0", 4), 0);
	// Compared as a whole, so a bit too many fails as well as a bit too few.
	EXPECT_EQ(info->valid, ACPI_VALID_HID | ACPI_VALID_UID | ACPI_VALID_CID | ACPI_VALID_CLS | ACPI_VALID_ADR |
				       ACPI_VALID_SXDS | ACPI_VALID_SXWS);
	// Follows from the _HID PNP0A08; BAD_, with another _HID, gets no flag.
	EXPECT_EQ(info->flags, ACPI_PCI_ROOT_BRIDGE);
	EXPECT_EQ(info->address, 0x00030001U);
	EXPECT_STREQ(info->hardware_id.string, "PNP0A08");
	EXPECT_STREQ(info->unique_id.string, "1");
	ASSERT_EQ(info->compatible_id_list.count, 1U);
	EXPECT_STREQ(info->compatible_id_list.ids[0].string, "PNP0C0A");
	EXPECT_STREQ(info->class_code.string, "060400");
	// A state without a method reads 0xff. The highest array starts at S1, so _S3D lands at index
	// 2; the lowest array starts at S0, so _S0W lands at index 0.
	EXPECT_EQ(info->highest_dstates[0], 0xff);
	EXPECT_EQ(info->highest_dstates[2], 2);
	EXPECT_EQ(info->lowest_dstates[0], 3);
	EXPECT_EQ(info->lowest_dstates[4], 0xff);
	/* Every string lies inside the block. */
	const char *begin = (const char *)info, *end = begin + info->info_size;
	// The strict bound leaves room for the terminator too. The strings must live in this block
	// because a single ACPI_FREE of info releases everything.
	for (const char *s : {info->hardware_id.string, info->unique_id.string,
			      info->compatible_id_list.ids[0].string, info->class_code.string})
		EXPECT_TRUE(s > begin && s + strlen(s) < end);
	// Behind the fixed record come one 16-byte ID descriptor and the strings: 8 for "PNP0A08", 2
	// for "1", 8 for "PNP0C0A" and 7 for "060400", 41 bytes together.
	EXPECT_EQ(info->info_size, sizeof(struct acpi_device_info) + 16 + 8 + 2 + 8 + 7);
	ACPI_FREE(info);

	/* A bad compatible list only leaves its bit clear. */
	ASSERT_EQ(acpi_get_object_info(node("\\BAD_"), &info), (acpi_status)AE_OK);
	EXPECT_EQ(info->valid, ACPI_VALID_HID);
	EXPECT_EQ(info->flags, 0);
	ACPI_FREE(info);

	ASSERT_EQ(acpi_get_object_info(node("\\BARE"), &info), (acpi_status)AE_OK);
	EXPECT_EQ(info->valid, 0);
	ACPI_FREE(info);

	/* A method: its name, type and argument count alone. */
	ASSERT_EQ(acpi_get_object_info(node("\\MTH_"), &info), (acpi_status)AE_OK);
	EXPECT_EQ(info->type, (u32)ACPI_TYPE_METHOD);
	EXPECT_EQ(info->param_count, 3);
	EXPECT_EQ(info->valid, 0);
	ACPI_FREE(info);

	// A null handle is refused, not taken to mean the root.
	EXPECT_EQ(acpi_get_object_info(nullptr, &info), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_get_object_info(node("\\MTH_"), nullptr), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_TRUE(acpi_ev_is_pci_root_bridge(node("\\PCI0")));
	EXPECT_FALSE(acpi_ev_is_pci_root_bridge(node("\\BAD_")));
}

TEST_F(Ids, HandlesFromPaths)
{
	ASSERT_EQ(load(aml::device("DEV_", bytes())), (acpi_status)AE_OK);
	acpi_handle h = nullptr;

	EXPECT_EQ(acpi_get_handle(nullptr, "DEV_", &h), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\", &h), (acpi_status)AE_OK);
	EXPECT_EQ(h, (acpi_handle)acpi_gbl_root_node);
	// h is both the parent and the result, so the parent has to be read before the result is
	// stored.
	ASSERT_EQ(acpi_get_handle(h, "DEV_", &h), (acpi_status)AE_OK);
	EXPECT_EQ(h, (acpi_handle)node("\\DEV_"));
	EXPECT_EQ(acpi_get_handle(nullptr, nullptr, &h), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_get_handle(nullptr, "\\DEV_", nullptr), (acpi_status)AE_BAD_PARAMETER);
}

TEST_F(Ids, MethodsInstalledFromATableImage)
{
	// MTH2 is there to be replaced, and DATA is an Integer that a method of the same name must not
	// displace.
	ASSERT_EQ(load(method("MTH2", 0, ret(one)) + name("DATA", one)), (acpi_status)AE_OK);
	const struct {
		bytes image;
		acpi_status status;
	} cases[] = {
		{table("SSDT", method("\\MTH1", 1, ret(op2(0x72, arg(0), one)))), AE_OK},
		{table("DSDT", method("MTH2", 0, ret(byte_const(2)))), AE_OK},
		{table("SSDT", method("DATA", 0, ret(zero))), AE_TYPE},
		{table("FACP", method("MTH3", 0, ret(zero))), AE_BAD_HEADER},
		{table("SSDT", name("MTH3", zero)), AE_BAD_PARAMETER},
		/* The method's package runs past the end of the table. */
		{table("SSDT", method("MTH3", 0, ret(zero))).substr(0, 36 + 4), AE_AML_PACKAGE_LIMIT},
	};

	for (const auto &c : cases) {
		bytes image = c.image;
		auto *h = (struct acpi_table_header *)image.data();

		// The header takes the size the image really has. This matters for the cut image: its
		// length then agrees with its 40 bytes, and the refusal comes from the method's package
		// length instead.
		h->length = (u32)image.size();
		EXPECT_EQ(acpi_install_method((u8 *)image.data()), c.status) << image.substr(36);
	}
	EXPECT_EQ(acpi_install_method(nullptr), (acpi_status)AE_BAD_PARAMETER);

	union acpi_object arg;
	struct acpi_object_list args = {1, &arg};
	unsigned long long v = 0;

	arg.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 41;
	// Each image was a local of the loop and is gone by now. The method adds one to its argument,
	// so 41 gives 42.
	ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\MTH1", &args, &v), (acpi_status)AE_OK);
	EXPECT_EQ(v, 42U) << "the image may go: the method runs from its own copy";
	EXPECT_EQ(integer("\\MTH2"), 2U) << "replaced";
	EXPECT_EQ(integer("\\DATA"), 1U);
	// Three images tried to bring in MTH3, and none of the refusals left the name behind.
	EXPECT_EQ(eval("\\MTH3"), (acpi_status)AE_NOT_FOUND);
}

TEST(AcpiPld, FieldsUnpackFromTheirBits)
{
	const u8 buf[20] = {
		0x82, 0x11, 0x22, 0x33,		/* revision 2, ignore color, red, green, blue */
		0x34, 0x12, 0x78, 0x56,		/* width 0x1234, height 0x5678 */
		0x4d, 0x8b, 0xff, 0x81,		/* word 2 */
		0x0d, 0x5c, 0xe5, 0x0a,		/* word 3 */
		0xcd, 0xab, 0x01, 0xef,		/* offsets */
	};
	struct acpi_pld_info *pld;

	ASSERT_EQ(acpi_decode_pld_buffer(buf, sizeof(buf), &pld), (acpi_status)AE_OK);
	// The third and fourth words of buf, read as little-endian. Several fields cross byte borders:
	// group_token takes bit 15 and the seven bits above it, 0xff here, and order takes bits 23 to
	// 27 of w3, which is 21.
	const u32 w2 = 0x81ff8b4d, w3 = 0x0ae55c0d;
	EXPECT_EQ(pld->revision, 2);
	EXPECT_EQ(pld->ignore_color, 1);
	EXPECT_EQ(pld->red, 0x11);
	EXPECT_EQ(pld->green, 0x22);
	EXPECT_EQ(pld->blue, 0x33);
	EXPECT_EQ(pld->width, 0x1234);
	EXPECT_EQ(pld->height, 0x5678);
	EXPECT_EQ(pld->user_visible, w2 & 1);
	EXPECT_EQ(pld->dock, (w2 >> 1) & 1);
	EXPECT_EQ(pld->lid, (w2 >> 2) & 1);
	EXPECT_EQ(pld->panel, (w2 >> 3) & 7);
	EXPECT_EQ(pld->vertical_position, (w2 >> 6) & 3);
	EXPECT_EQ(pld->horizontal_position, (w2 >> 8) & 3);
	EXPECT_EQ(pld->shape, (w2 >> 10) & 15);
	EXPECT_EQ(pld->group_orientation, (w2 >> 14) & 1);
	EXPECT_EQ(pld->group_token, (w2 >> 15) & 0xff);
	EXPECT_EQ(pld->group_position, (w2 >> 23) & 0xff);
	EXPECT_EQ(pld->bay, w2 >> 31);
	EXPECT_EQ(pld->ejectable, w3 & 1);
	EXPECT_EQ(pld->ospm_eject_required, (w3 >> 1) & 1);
	EXPECT_EQ(pld->cabinet_number, (w3 >> 2) & 0xff);
	EXPECT_EQ(pld->card_cage_number, (w3 >> 10) & 0xff);
	EXPECT_EQ(pld->reference, (w3 >> 18) & 1);
	EXPECT_EQ(pld->rotation, (w3 >> 19) & 15);
	EXPECT_EQ(pld->order, (w3 >> 23) & 31);
	EXPECT_EQ(pld->vertical_offset, 0xabcd);
	EXPECT_EQ(pld->horizontal_offset, 0xef01);
	ACPI_FREE(pld);

	/* Without the fifth word the offsets stay 0; below four words, no. */
	ASSERT_EQ(acpi_decode_pld_buffer(buf, 16, &pld), (acpi_status)AE_OK);
	// pld is a new record here, and the bytes of buf past the given 16 must not show up in it.
	EXPECT_EQ(pld->vertical_offset, 0);
	EXPECT_EQ(pld->horizontal_offset, 0);
	EXPECT_EQ(pld->width, 0x1234);
	ACPI_FREE(pld);
	// One byte short of the four words that are the least accepted.
	EXPECT_EQ(acpi_decode_pld_buffer(buf, 15, &pld), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_decode_pld_buffer(nullptr, 16, &pld), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_decode_pld_buffer(buf, 16, nullptr), (acpi_status)AE_BAD_PARAMETER);
}

} // namespace ids_test
