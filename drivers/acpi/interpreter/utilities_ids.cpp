// How devices are identified: their hardware, unique, compatible and
// class IDs as counted strings, the record of everything a driver asks of
// a node at once, and the physical location a _PLD buffer packs.
//
// Every ID comes back in one allocation with its string, and a list or an
// information record in one block with all its strings, so that the
// caller frees each with one ACPI_FREE.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

#define ACPI_MAX64_DECIMAL_DIGITS 20
#define ACPI_PCICLS_STRING_SIZE 7

/* Decimal digits of value and a NUL: at most 21 bytes. */
void acpi_ex_integer_to_string(char *out_string, u64 value)
{
	char digits[ACPI_MAX64_DECIMAL_DIGITS];
	u32 n = 0;

	do {
		digits[n++] = (char)('0' + value % 10);
		value /= 10;
	} while (value);
	while (n)
		*out_string++ = digits[--n];
	*out_string = '\0';
}

/* The bytes an ID takes as a string, its NUL included: an EISA ID for an
 * Integer _HID or _CID, decimal for an Integer _UID. */
static u32 acpi_ut_id_length(const struct acpi_operand_object *obj, bool decimal)
{
	if (obj->type == ACPI_TYPE_INTEGER)
		return decimal ? ACPI_MAX64_DECIMAL_DIGITS + 1 : ACPI_EISAID_STRING_SIZE;
	return obj->string.length + 1;
}

static void acpi_ut_id_fill(char *dst, const struct acpi_operand_object *obj, bool decimal)
{
	if (obj->type != ACPI_TYPE_INTEGER)
		memcpy(dst, obj->string.pointer, obj->string.length);
	else if (decimal)
		acpi_ex_integer_to_string(dst, obj->integer);
	else
		acpi_ex_eisa_id_to_string(dst, obj->integer);
}

/* One ID object of a node as a device ID record followed by its string. */
static acpi_status acpi_ut_execute_id(struct acpi_namespace_node *device_node, const char *name, bool decimal,
				      struct acpi_pnp_device_id **return_id)
{
	struct acpi_operand_object *obj;
	acpi_status status =
		acpi_ut_evaluate_object(device_node, name, ACPI_BTYPE_INTEGER | ACPI_BTYPE_STRING, &obj);

	if (ACPI_FAILURE(status))
		return status;
	u32 length = acpi_ut_id_length(obj, decimal);
	auto *id = (struct acpi_pnp_device_id *)kzalloc(sizeof(struct acpi_pnp_device_id) + length, GFP_KERNEL);

	if (id) {
		id->string = (char *)(id + 1);
		acpi_ut_id_fill(id->string, obj, decimal);
		/* A decimal string is counted as it came out, not as its room. */
		id->length = decimal && obj->type == ACPI_TYPE_INTEGER ? (u32)strlen(id->string) + 1 : length;
		*return_id = id;
	}
	acpi_release_object(obj);
	return id ? AE_OK : AE_NO_MEMORY;
}

acpi_status acpi_ut_execute_HID(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id)
{
	return acpi_ut_execute_id(device_node, "_HID", false, return_id);
}

acpi_status acpi_ut_execute_UID(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id)
{
	return acpi_ut_execute_id(device_node, "_UID", true, return_id);
}

/* Class, subclass and programming interface, as six hexadecimal digits. */
acpi_status acpi_ut_execute_CLS(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id)
{
	struct acpi_operand_object *obj;
	acpi_status status = acpi_ut_evaluate_object(device_node, "_CLS", ACPI_BTYPE_PACKAGE, &obj);

	if (ACPI_FAILURE(status))
		return status;
	u8 cls[3] = {};

	for (u32 i = 0; i < 3 && i < obj->package.count; i++) {
		struct acpi_operand_object *e = obj->package.elements[i];

		if (e && e->type == ACPI_TYPE_INTEGER)
			cls[i] = (u8)e->integer;
	}
	acpi_release_object(obj);
	auto *id = (struct acpi_pnp_device_id *)kzalloc(sizeof(struct acpi_pnp_device_id) + ACPI_PCICLS_STRING_SIZE,
							GFP_KERNEL);

	if (!id)
		return AE_NO_MEMORY;
	id->string = (char *)(id + 1);
	id->length = ACPI_PCICLS_STRING_SIZE;
	acpi_ex_pci_cls_to_string(id->string, cls);
	*return_id = id;
	return AE_OK;
}

/* One ID or a package of them, each an Integer or a String. */
acpi_status acpi_ut_execute_CID(struct acpi_namespace_node *device_node,
				struct acpi_pnp_device_id_list **return_cid_list)
{
	struct acpi_operand_object *obj;
	acpi_status status = acpi_ut_evaluate_object(device_node, "_CID",
						     ACPI_BTYPE_INTEGER | ACPI_BTYPE_STRING | ACPI_BTYPE_PACKAGE, &obj);

	if (ACPI_FAILURE(status))
		return status;
	bool pkg = obj->type == ACPI_TYPE_PACKAGE;
	u32 count = pkg ? obj->package.count : 1;
	struct acpi_operand_object **elements = pkg ? obj->package.elements : &obj;
	u32 string_area = 0;

	for (u32 i = 0; i < count; i++) {
		struct acpi_operand_object *e = elements[i];

		if (!e || (e->type != ACPI_TYPE_INTEGER && e->type != ACPI_TYPE_STRING)) {
			acpi_release_object(obj);
			return AE_TYPE;
		}
		string_area += acpi_ut_id_length(e, false);
	}
	u32 size = (u32)(sizeof(struct acpi_pnp_device_id_list) + count * sizeof(struct acpi_pnp_device_id)) +
		   string_area;
	auto *list = (struct acpi_pnp_device_id_list *)kzalloc(size, GFP_KERNEL);

	if (!list) {
		acpi_release_object(obj);
		return AE_NO_MEMORY;
	}
	char *s = (char *)&list->ids[count];

	for (u32 i = 0; i < count; i++) {
		list->ids[i].string = s;
		list->ids[i].length = acpi_ut_id_length(elements[i], false);
		acpi_ut_id_fill(s, elements[i], false);
		s += list->ids[i].length;
	}
	list->count = count;
	list->list_size = size;
	acpi_release_object(obj);
	*return_cid_list = list;
	return AE_OK;
}

u8 acpi_ut_is_pci_root_bridge(const char *id)
{
	return !strcmp(id, "PNP0A03") || !strcmp(id, "PNP0A08");
}

/* Copies source's string to string_area, points dest at the copy, and
 * returns where the next string goes. */
char *acpi_ns_copy_device_id(struct acpi_pnp_device_id *dest, const struct acpi_pnp_device_id *source,
			     char *string_area)
{
	dest->string = string_area;
	dest->length = source->length;
	memcpy(string_area, source->string, source->length);
	return string_area + source->length;
}

/* Results of the power methods named in names, one byte each, 0xff where
 * a method fails; AE_OK if any succeeded. */
acpi_status acpi_ut_execute_power_methods(struct acpi_namespace_node *device_node, const char **method_names,
					  u8 method_count, u8 *out_values)
{
	acpi_status final = AE_NOT_FOUND;

	for (u8 i = 0; i < method_count; i++) {
		u64 value;
		acpi_status status = acpi_ut_evaluate_numeric_object(method_names[i], device_node, &value);

		out_values[i] = ACPI_FAILURE(status) ? 0xff : (u8)value;
		if (ACPI_SUCCESS(status))
			final = AE_OK;
	}
	return final;
}

acpi_status acpi_get_object_info(acpi_handle handle, struct acpi_device_info **return_buffer)
{
	static const char *const lowest_names[] = {"_S0W", "_S1W", "_S2W", "_S3W", "_S4W"};
	static const char *const highest_names[] = {"_S1D", "_S2D", "_S3D", "_S4D"};
	struct acpi_pnp_device_id *hid = nullptr, *uid = nullptr, *cls = nullptr;
	struct acpi_pnp_device_id_list *cid = nullptr;
	struct acpi_namespace_node *node;
	u32 size = sizeof(struct acpi_device_info), type, name;
	struct acpi_device_info *info;
	char *area;
	u8 param_count = 0;
	u16 valid = 0;
	bool device;

	if (!handle || !return_buffer)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	node = acpi_ns_validate_handle(handle);
	if (!node) {
		acpi_ex_exit_interpreter();
		return AE_BAD_PARAMETER;
	}
	type = node->type;
	name = node->name.integer;
	if (type == ACPI_TYPE_METHOD && node->object)
		param_count = node->object->method.param_count;
	acpi_ex_exit_interpreter();

	device = type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_PROCESSOR;

	if (device) {
		if (ACPI_SUCCESS(acpi_ut_execute_HID(node, &hid))) {
			size += hid->length;
			valid |= ACPI_VALID_HID;
		}
		if (ACPI_SUCCESS(acpi_ut_execute_UID(node, &uid))) {
			size += uid->length;
			valid |= ACPI_VALID_UID;
		}
		if (ACPI_SUCCESS(acpi_ut_execute_CID(node, &cid))) {
			size += cid->list_size - (u32)sizeof(struct acpi_pnp_device_id_list);
			valid |= ACPI_VALID_CID;
		}
		if (ACPI_SUCCESS(acpi_ut_execute_CLS(node, &cls))) {
			size += cls->length;
			valid |= ACPI_VALID_CLS;
		}
	}
	info = (struct acpi_device_info *)kzalloc(size, GFP_KERNEL);
	if (!info)
		goto out;
	if (device) {
		u64 address;

		if (ACPI_SUCCESS(acpi_ut_evaluate_numeric_object("_ADR", node, &address))) {
			info->address = address;
			valid |= ACPI_VALID_ADR;
		}
		if (ACPI_SUCCESS(acpi_ut_execute_power_methods(node, (const char **)lowest_names, 5,
							       info->lowest_dstates)))
			valid |= ACPI_VALID_SXWS;
		if (ACPI_SUCCESS(acpi_ut_execute_power_methods(node, (const char **)highest_names, 4,
							       info->highest_dstates)))
			valid |= ACPI_VALID_SXDS;
	}
	/* The strings follow the compatible IDs' records. */
	area = (char *)&info->compatible_id_list.ids[cid ? cid->count : 0];

	if (hid) {
		area = acpi_ns_copy_device_id(&info->hardware_id, hid, area);
		if (acpi_ut_is_pci_root_bridge(hid->string))
			info->flags |= ACPI_PCI_ROOT_BRIDGE;
	}
	if (uid)
		area = acpi_ns_copy_device_id(&info->unique_id, uid, area);
	if (cid) {
		info->compatible_id_list.count = cid->count;
		info->compatible_id_list.list_size = cid->list_size;
		for (u32 i = 0; i < cid->count; i++) {
			area = acpi_ns_copy_device_id(&info->compatible_id_list.ids[i], &cid->ids[i], area);
			if (acpi_ut_is_pci_root_bridge(cid->ids[i].string))
				info->flags |= ACPI_PCI_ROOT_BRIDGE;
		}
	}
	if (cls)
		acpi_ns_copy_device_id(&info->class_code, cls, area);
	info->info_size = size;
	info->type = type;
	info->name = name;
	info->param_count = param_count;
	info->valid = valid;
	*return_buffer = info;
out:
	ACPI_FREE(hid);
	ACPI_FREE(uid);
	ACPI_FREE(cid);
	ACPI_FREE(cls);
	return info ? AE_OK : AE_NO_MEMORY;
}

/* Bits first..first + count - 1 of a little-endian 32-bit word. */
static u32 acpi_pld_bits(const u8 *buffer, u32 word, u32 first, u32 count)
{
	u32 w = (u32)buffer[4 * word] | (u32)buffer[4 * word + 1] << 8 | (u32)buffer[4 * word + 2] << 16 |
		(u32)buffer[4 * word + 3] << 24;

	return (w >> first) & (count == 32 ? ~0U : (1U << count) - 1);
}

acpi_status acpi_decode_pld_buffer(const u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer)
{
	if (!in_buffer || !return_buffer || length < 16)
		return AE_BAD_PARAMETER;
	auto *pld = (struct acpi_pld_info *)kzalloc(sizeof(struct acpi_pld_info), GFP_KERNEL);

	if (!pld)
		return AE_NO_MEMORY;
	const u8 *b = in_buffer;

	pld->revision = (u8)acpi_pld_bits(b, 0, 0, 7);
	pld->ignore_color = (u8)acpi_pld_bits(b, 0, 7, 1);
	pld->red = (u8)acpi_pld_bits(b, 0, 8, 8);
	pld->green = (u8)acpi_pld_bits(b, 0, 16, 8);
	pld->blue = (u8)acpi_pld_bits(b, 0, 24, 8);
	pld->width = (u16)acpi_pld_bits(b, 1, 0, 16);
	pld->height = (u16)acpi_pld_bits(b, 1, 16, 16);
	pld->user_visible = (u8)acpi_pld_bits(b, 2, 0, 1);
	pld->dock = (u8)acpi_pld_bits(b, 2, 1, 1);
	pld->lid = (u8)acpi_pld_bits(b, 2, 2, 1);
	pld->panel = (u8)acpi_pld_bits(b, 2, 3, 3);
	pld->vertical_position = (u8)acpi_pld_bits(b, 2, 6, 2);
	pld->horizontal_position = (u8)acpi_pld_bits(b, 2, 8, 2);
	pld->shape = (u8)acpi_pld_bits(b, 2, 10, 4);
	pld->group_orientation = (u8)acpi_pld_bits(b, 2, 14, 1);
	pld->group_token = (u8)acpi_pld_bits(b, 2, 15, 8);
	pld->group_position = (u8)acpi_pld_bits(b, 2, 23, 8);
	pld->bay = (u8)acpi_pld_bits(b, 2, 31, 1);
	pld->ejectable = (u8)acpi_pld_bits(b, 3, 0, 1);
	pld->ospm_eject_required = (u8)acpi_pld_bits(b, 3, 1, 1);
	pld->cabinet_number = (u8)acpi_pld_bits(b, 3, 2, 8);
	pld->card_cage_number = (u8)acpi_pld_bits(b, 3, 10, 8);
	pld->reference = (u8)acpi_pld_bits(b, 3, 18, 1);
	pld->rotation = (u8)acpi_pld_bits(b, 3, 19, 4);
	pld->order = (u8)acpi_pld_bits(b, 3, 23, 5);
	if (length >= 20) {
		pld->vertical_offset = (u16)acpi_pld_bits(b, 4, 0, 16);
		pld->horizontal_offset = (u16)acpi_pld_bits(b, 4, 16, 16);
	}
	*return_buffer = pld;
	return AE_OK;
}

} // extern "C"
