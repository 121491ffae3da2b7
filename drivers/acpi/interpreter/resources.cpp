// Resource templates: the byte buffers _CRS and _PRS return, decoded
// descriptor by descriptor into acpi_resource records, and the PCI
// interrupt routing tables of _PRT.
//
// Each descriptor is decoded by its own small reader; the formats are
// few and fixed. Records are laid end to end, each a multiple of 8 bytes
// long, and the list ends with an end-tag record.
#include "internal.h"

#include <korvu/bitops.h>
#include <korvu/irqflags.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

// Resource templates: the byte buffers _CRS and _PRS return, sized and
// decoded descriptor by descriptor into acpi_resource records through
// the conversion tables (resources_convert.cpp), lists encoded back into
// templates for _SRS, and the PCI interrupt routing tables of _PRT.
//
// Records are laid end to end, each a multiple of 8 bytes long, and the
// list ends with an end-tag record.
#include "internal.h"
#include "resources.h"

#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

const char rslist[] = "rslist";

/* Record sizes without their tails, by resource index. */
const u8 acpi_gbl_resource_struct_sizes[ACPI_RESOURCE_INDEX_COUNT] = {
	0, 0, 0, 0,
	ACPI_RS_SIZE(struct acpi_resource_irq),
	ACPI_RS_SIZE(struct acpi_resource_dma),
	ACPI_RS_SIZE(struct acpi_resource_start_dependent),
	ACPI_RS_SIZE_MIN,
	ACPI_RS_SIZE(struct acpi_resource_io),
	ACPI_RS_SIZE(struct acpi_resource_fixed_io),
	ACPI_RS_SIZE(struct acpi_resource_fixed_dma),
	0, 0, 0,
	ACPI_RS_SIZE(struct acpi_resource_vendor),
	ACPI_RS_SIZE_MIN,
	0,
	ACPI_RS_SIZE(struct acpi_resource_memory24),
	ACPI_RS_SIZE(struct acpi_resource_generic_register),
	0,
	ACPI_RS_SIZE(struct acpi_resource_vendor),
	ACPI_RS_SIZE(struct acpi_resource_memory32),
	ACPI_RS_SIZE(struct acpi_resource_fixed_memory32),
	ACPI_RS_SIZE(struct acpi_resource_address32),
	ACPI_RS_SIZE(struct acpi_resource_address16),
	ACPI_RS_SIZE(struct acpi_resource_extended_irq),
	ACPI_RS_SIZE(struct acpi_resource_address64),
	ACPI_RS_SIZE(struct acpi_resource_extended_address64),
	ACPI_RS_SIZE(struct acpi_resource_gpio),
	ACPI_RS_SIZE(struct acpi_resource_pin_function),
	ACPI_RS_SIZE(struct acpi_resource_common_serialbus),
	ACPI_RS_SIZE(struct acpi_resource_pin_config),
	ACPI_RS_SIZE(struct acpi_resource_pin_group),
	ACPI_RS_SIZE(struct acpi_resource_pin_group_function),
	ACPI_RS_SIZE(struct acpi_resource_pin_group_config),
	ACPI_RS_SIZE(struct acpi_resource_clock_input),
};
static_assert(ACPI_RS_SIZE(struct acpi_resource_irq) == 15 && ACPI_RS_SIZE(struct acpi_resource_address16) == 38 &&
		      ACPI_RS_SIZE(struct acpi_resource_address64) == 68 &&
		      ACPI_RS_SIZE(struct acpi_resource_extended_irq) == 29 &&
		      ACPI_RS_SIZE(struct acpi_resource_gpio) == 52 &&
		      ACPI_RS_SIZE(struct acpi_resource_clock_input) == 28,
	      "records are packed");

/* Serial-bus records and their smallest bodies, by bus type (1-4). */
const u8 acpi_gbl_resource_struct_serial_bus_sizes[5] = {
	0, ACPI_RS_SIZE(struct acpi_resource_i2c_serialbus), ACPI_RS_SIZE(struct acpi_resource_spi_serialbus),
	ACPI_RS_SIZE(struct acpi_resource_uart_serialbus), ACPI_RS_SIZE(struct acpi_resource_csi2_serialbus),
};
const u8 acpi_gbl_resource_aml_serial_bus_sizes[5] = {0, 15, 18, 19, 9};

/* The smallest descriptors, header included, by record type. */
const u8 acpi_gbl_aml_resource_sizes[ACPI_RESOURCE_TYPE_MAX + 1] = {
	4, 3, 2, 1, 8, 4, 1, 2, 12, 20, 12, 16, 26, 46, 56, 9, 15, 23, 6, 12, 18, 20, 14, 17, 20, 12,
};
const u8 acpi_gbl_aml_resource_serial_bus_sizes[5] = {0, 18, 21, 22, 12};

/* Room a resource source past a body of minimum bytes needs. */
u32 source_allowance(u32 body, u32 minimum)
{
	return body <= minimum ? 0 : (body - minimum - 1 + 7) & ~7U;
}

/* The tail of the pin and pin-group descriptors: the parts that the
 * offset words at first, middle and next begin, each running to the
 * next one, and the vendor bytes (their length at vendor) after the
 * last; without vendor bytes the part before runs to the descriptor's
 * end, as the decoding reads it. The parts must lie in order after the
 * fixed fields and inside the descriptor, else the decoding could read
 * them overlapping and outgrow this size. */
acpi_status offset_span(const u8 *aml, u32 total, u32 first, u32 middle, u32 next, u32 vendor, u32 *extra)
{
	u32 start = get_unaligned_le16(aml + first), mid = get_unaligned_le16(aml + middle);
	u32 stop = get_unaligned_le16(aml + next), vendor_length = get_unaligned_le16(aml + vendor);

	if (start < vendor + 2 || start > mid || mid > stop || stop + vendor_length > total)
		return AE_AML_BAD_RESOURCE_LENGTH;
	*extra = (vendor_length ? stop + vendor_length : total) - start;
	return AE_OK;
}

/* The record one descriptor decodes to needs *size bytes at most. */
acpi_status record_size(const u8 *aml, u8 index, u32 *size)
{
	u32 body = acpi_ut_get_resource_length((void *)aml);
	u32 total = acpi_ut_get_descriptor_length((void *)aml);
	u32 fixed = acpi_gbl_resource_struct_sizes[index];
	u32 extra = 0;
	acpi_status status = AE_OK;

	switch (index) {
	case 4: /* IRQ */
		extra = hweight16(get_unaligned_le16(aml + 1));
		break;
	case 5: /* DMA */
		extra = hweight8(aml[1]);
		break;
	case 14: /* vendor */
	case 20:
		/* Every byte lies in the tail: byte_data has none of its own. */
		extra = body;
		break;
	case 23: /* DWord */
		extra = source_allowance(body, 23);
		break;
	case 24: /* Word */
		extra = source_allowance(body, 13);
		break;
	case 26: /* QWord */
		extra = source_allowance(body, 43);
		break;
	case 35: /* clock input */
		extra = source_allowance(body, 9);
		break;
	case 25: { /* extended IRQ */
		u32 count = aml[4];

		if (!count || 5 + 4 * count > total)
			return AE_AML_BAD_RESOURCE_LENGTH;
		extra = 4 * (count - 1) + source_allowance(body - 4 * (count - 1), 6);
		break;
	}
	case 28: /* GPIO */
		status = offset_span(aml, total, 14, 17, 19, 21, &extra);
		break;
	case 29: /* pin function */
		status = offset_span(aml, total, 9, 12, 14, 16, &extra);
		break;
	case 31: /* pin configuration */
		status = offset_span(aml, total, 11, 14, 16, 18, &extra);
		break;
	case 32: /* pin group */
		status = offset_span(aml, total, 6, 8, 10, 12, &extra);
		break;
	case 33: /* pin group function */
		status = offset_span(aml, total, 9, 11, 13, 15, &extra);
		break;
	case 34: /* pin group configuration */
		status = offset_span(aml, total, 12, 14, 16, 18, &extra);
		break;
	case ACPI_RESOURCE_INDEX_SERIAL_BUS:
		if (body < acpi_gbl_resource_aml_serial_bus_sizes[aml[5]])
			return AE_AML_BAD_RESOURCE_LENGTH;
		fixed = acpi_gbl_resource_struct_serial_bus_sizes[aml[5]];
		extra = body - acpi_gbl_resource_aml_serial_bus_sizes[aml[5]];
		break;
	}
	*size = (fixed + extra + 7) & ~7U;
	return status;
}

/* The descriptor a record encodes to takes *size bytes at most. */
acpi_status aml_size(const struct acpi_resource *res, u32 *size)
{
	const auto &d = res->data;
	u32 n = acpi_gbl_aml_resource_sizes[res->type];
	auto source = [](const struct acpi_resource_source &s) { return s.string_length ? s.string_length + 1U : 0U; };

	switch (res->type) {
	case ACPI_RESOURCE_TYPE_IRQ:
		if (d.irq.descriptor_length == 2)
			n--;
		break;
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
		if (!d.start_dpf.descriptor_length)
			n--;
		break;
	case ACPI_RESOURCE_TYPE_VENDOR:
		n = d.vendor.byte_length > 7 ? 3U + d.vendor.byte_length : 1U + d.vendor.byte_length;
		break;
	case ACPI_RESOURCE_TYPE_ADDRESS16:
		n += source(d.address16.resource_source);
		break;
	case ACPI_RESOURCE_TYPE_ADDRESS32:
		n += source(d.address32.resource_source);
		break;
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		n += source(d.address64.resource_source);
		break;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		if (!d.extended_irq.interrupt_count)
			return AE_AML_BAD_RESOURCE_LENGTH;
		n += 4U * (d.extended_irq.interrupt_count - 1U) + source(d.extended_irq.resource_source);
		break;
	case ACPI_RESOURCE_TYPE_GPIO:
		n += 2U * d.gpio.pin_table_length + d.gpio.resource_source.string_length + d.gpio.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_PIN_FUNCTION:
		n += 2U * d.pin_function.pin_table_length + d.pin_function.resource_source.string_length +
		     d.pin_function.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_PIN_CONFIG:
		n += 2U * d.pin_config.pin_table_length + d.pin_config.resource_source.string_length +
		     d.pin_config.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_SERIAL_BUS:
		if (d.common_serial_bus.type < 1 || d.common_serial_bus.type > 4)
			return AE_AML_INVALID_RESOURCE_TYPE;
		n = acpi_gbl_aml_resource_serial_bus_sizes[d.common_serial_bus.type] +
		    d.common_serial_bus.resource_source.string_length + d.common_serial_bus.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_PIN_GROUP:
		n += 2U * d.pin_group.pin_table_length + d.pin_group.resource_label.string_length +
		     d.pin_group.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_PIN_GROUP_FUNCTION:
		n += d.pin_group_function.resource_source.string_length +
		     d.pin_group_function.resource_source_label.string_length + d.pin_group_function.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_PIN_GROUP_CONFIG:
		n += d.pin_group_config.resource_source.string_length +
		     d.pin_group_config.resource_source_label.string_length + d.pin_group_config.vendor_length;
		break;
	case ACPI_RESOURCE_TYPE_CLOCK_INPUT:
		/* The index byte goes out with the string. */
		n += source(d.clock_input.resource_source);
		break;
	}
	/* A descriptor's body length is a 16-bit field. */
	if (n > 0xffff)
		return AE_AML_BAD_RESOURCE_LENGTH;
	*size = n;
	return AE_OK;
}

/* The walk's sizer: the end tag's record is the smallest there is. */
acpi_status add_record_size(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context)
{
	u32 size = ACPI_RS_SIZE_MIN;
	acpi_status status = resource_index == ACPI_RESOURCE_INDEX_END_TAG ? AE_OK
									    : record_size(aml, resource_index, &size);

	if (ACPI_SUCCESS(status))
		*(acpi_size *)context += size;
	return status;
}

/* A record's header, and its length, lie inside the list. */
bool record_fits(const u8 *p, const u8 *end)
{
	if (end - p < ACPI_RS_SIZE_NO_DATA)
		return false;
	u32 length = ((const struct acpi_resource *)p)->length;

	return length <= (u32)(end - p);
}

acpi_status evaluate_buffer(acpi_handle handle, const char *name, u32 btype, struct acpi_operand_object **obj)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(handle);

	if (!handle || !node || !name)
		return AE_BAD_PARAMETER;
	if (node->type != ACPI_TYPE_DEVICE)
		return AE_TYPE;
	return acpi_ut_evaluate_object(node, name, btype, obj);
}

void release(struct acpi_operand_object *obj)
{
	acpi_ex_enter_interpreter();
	acpi_ut_remove_reference(obj);
	acpi_ex_exit_interpreter();
}

/* Word and DWord records widened to the QWord form. */
template <typename A> void widen_address(const A *a, struct acpi_resource_address64 *out)
{
	memcpy(out, a, sizeof(struct acpi_resource_address));
	out->address.granularity = a->address.granularity;
	out->address.minimum = a->address.minimum;
	out->address.maximum = a->address.maximum;
	out->address.translation_offset = a->address.translation_offset;
	out->address.address_length = a->address.address_length;
	out->resource_source = a->resource_source;
}

} // namespace

extern "C" {

/* The bytes the decoded list of a template takes, end record included.
 * A template without an end tag is sized as if it had one, and the
 * missing end tag is the status. */
acpi_status acpi_rs_get_list_length(u8 *aml_buffer, u32 aml_buffer_length, acpi_size *size_needed)
{
	acpi_size total = 0;

	/* Too short even for an end tag: the walk would not make one up,
	 * and an empty list would be no list at all. */
	if (aml_buffer_length < 2) {
		*size_needed = 0;
		return AE_AML_BUFFER_LENGTH;
	}
	acpi_status status = acpi_ut_walk_aml_resources(nullptr, aml_buffer, aml_buffer_length, add_record_size,
							(void **)&total);

	*size_needed = ACPI_SUCCESS(status) || status == AE_AML_NO_RESOURCE_END_TAG ? total : 0;
	return status;
}

/* The bytes the template of a list takes, end tag included. */
acpi_status acpi_rs_get_aml_length(struct acpi_resource *resource, acpi_size resource_list_size, acpi_size *size_needed)
{
	u8 *p = (u8 *)resource, *end = p + resource_list_size;
	acpi_size total = 0;

	while (p < end && record_fits(p, end)) {
		struct acpi_resource *res = (struct acpi_resource *)p;

		if (res->type > ACPI_RESOURCE_TYPE_MAX)
			return AE_AML_INVALID_RESOURCE_TYPE;
		if (!res->length)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (res->type == ACPI_RESOURCE_TYPE_END_TAG) {
			*size_needed = total + 2;
			return AE_OK;
		}
		u32 size;
		acpi_status status = aml_size(res, &size);

		if (ACPI_FAILURE(status))
			return status;
		total += size;
		p += res->length;
	}
	return AE_AML_NO_RESOURCE_END_TAG;
}

/* The walk's converter: one descriptor into the record at *context,
 * which then moves past it. */
acpi_status acpi_rs_convert_aml_to_resources(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context)
{
	u8 **record = (u8 **)context;
	struct acpi_resource *resource = (struct acpi_resource *)*record;
	const struct acpi_rsconvert_info *info;

	if ((uintptr_t)resource & 7)
		acpi_warning(rslist, __LINE__, "Misaligned resource pointer %p", resource);
	if (acpi_ut_get_resource_type(aml) == 0x8e)
		info = aml[5] < 5 ? acpi_gbl_convert_resource_serial_bus_dispatch[aml[5]] : nullptr;
	else
		info = acpi_gbl_get_resource_dispatch[resource_index];
	if (!info) {
		acpi_error(rslist, __LINE__, "Invalid/unsupported resource descriptor: Type 0x%2.2X", resource_index);
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	acpi_status status = acpi_rs_convert_aml_to_resource(resource, aml, info);

	if (ACPI_FAILURE(status)) {
		acpi_error(rslist, __LINE__, "Could not convert AML resource (Type 0x%X)", *aml);
		return status;
	}
	if (!resource->length)
		acpi_error(rslist, __LINE__, "Zero-length resource returned from RsConvertAmlToResource");
	*record += resource->length;
	return AE_OK;
}

/* Each record of a list up to its end tag into the template at
 * output_buffer, aml_size_needed bytes long (the list's sized length). */
acpi_status acpi_rs_convert_resources_to_aml(struct acpi_resource *resource, acpi_size aml_size_needed,
					     u8 *output_buffer)
{
	u8 *aml = output_buffer, *end = output_buffer + aml_size_needed;

	while (aml < end) {
		if (resource->type > ACPI_RESOURCE_TYPE_MAX) {
			acpi_error(rslist, __LINE__, "Invalid descriptor type (0x%X) in resource list", resource->type);
			return AE_BAD_DATA;
		}
		if (!resource->length) {
			acpi_error(rslist, __LINE__, "Invalid zero length descriptor in resource list\n");
			return AE_AML_BAD_RESOURCE_LENGTH;
		}
		const struct acpi_rsconvert_info *info;

		if (resource->type == ACPI_RESOURCE_TYPE_SERIAL_BUS)
			info = resource->data.common_serial_bus.type < 5
				       ? acpi_gbl_convert_resource_serial_bus_dispatch[resource->data.common_serial_bus.type]
				       : nullptr;
		else
			info = acpi_gbl_set_resource_dispatch[resource->type];
		if (!info) {
			acpi_error(rslist, __LINE__, "Invalid/unsupported resource descriptor: Type 0x%2.2X", resource->type);
			return AE_AML_INVALID_RESOURCE_TYPE;
		}
		/* The sizing walk saw this record; the room left must hold it. */
		u32 size;
		acpi_status status = aml_size(resource, &size);

		if (ACPI_SUCCESS(status) && size > (u32)(end - aml))
			status = AE_AML_BUFFER_LENGTH;
		if (ACPI_SUCCESS(status))
			status = acpi_rs_convert_resource_to_aml(resource, aml, info);
		if (ACPI_FAILURE(status)) {
			acpi_error(rslist, __LINE__, "Could not convert resource (type 0x%X) to AML", resource->type);
			return status;
		}
		status = acpi_ut_validate_resource(nullptr, aml, nullptr);
		if (ACPI_FAILURE(status))
			return status;
		if (resource->type == ACPI_RESOURCE_TYPE_END_TAG)
			return AE_OK;
		aml += acpi_ut_get_descriptor_length(aml);
		resource = (struct acpi_resource *)((u8 *)resource + resource->length);
	}
	return AE_AML_NO_RESOURCE_END_TAG;
}

/* A decoded list (resource_list's pointer and length) into a template
 * in output_buffer. */
acpi_status acpi_rs_create_aml_resources(struct acpi_buffer *resource_list, struct acpi_buffer *output_buffer)
{
	acpi_size need;
	acpi_status status = acpi_rs_get_aml_length((struct acpi_resource *)resource_list->pointer,
						    resource_list->length, &need);

	if (ACPI_SUCCESS(status))
		status = acpi_ut_initialize_buffer(output_buffer, need);
	if (ACPI_FAILURE(status))
		return status;
	status = acpi_rs_convert_resources_to_aml((struct acpi_resource *)resource_list->pointer, need,
						  (u8 *)output_buffer->pointer);
	/* An IRQ record that leaves its flags byte to the encoder may come
	 * out a byte shorter than sized: the template ends at its end tag. */
	u8 *end_tag;

	if (ACPI_SUCCESS(status))
		status = acpi_ut_walk_aml_resources(nullptr, (u8 *)output_buffer->pointer, need, nullptr,
						    (void **)&end_tag);
	if (ACPI_SUCCESS(status))
		output_buffer->length = (acpi_size)(end_tag + 2 - (u8 *)output_buffer->pointer);
	return status;
}

/* A Buffer's template into a decoded list in the caller's buffer. */
acpi_status acpi_rs_create_resource_list(struct acpi_operand_object *aml_buffer, struct acpi_buffer *output_buffer)
{
	acpi_size need;
	acpi_status status = acpi_rs_get_list_length(aml_buffer->buffer.pointer, aml_buffer->buffer.length, &need);

	if (ACPI_SUCCESS(status))
		status = acpi_ut_initialize_buffer(output_buffer, need);
	if (ACPI_FAILURE(status))
		return status;
	u8 *record = (u8 *)output_buffer->pointer;

	return acpi_ut_walk_aml_resources(nullptr, aml_buffer->buffer.pointer, aml_buffer->buffer.length,
					  acpi_rs_convert_aml_to_resources, (void **)&record);
}

/* A raw template into a new list, which the caller frees. A template
 * without an end tag still decodes, the list closed by an end record. */
acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length, struct acpi_resource **resource_ptr)
{
	acpi_size need;
	acpi_status status = acpi_rs_get_list_length(aml_buffer, aml_buffer_length, &need);

	if (ACPI_FAILURE(status) && status != AE_AML_NO_RESOURCE_END_TAG)
		return status;
	u8 *list = (u8 *)kzalloc(need, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);

	if (!list)
		return AE_NO_MEMORY;
	u8 *record = list;

	status = acpi_ut_walk_aml_resources(nullptr, aml_buffer, aml_buffer_length, acpi_rs_convert_aml_to_resources,
					    (void **)&record);
	if (ACPI_FAILURE(status) && status != AE_AML_NO_RESOURCE_END_TAG) {
		kfree(list);
		return status;
	}
	*resource_ptr = (struct acpi_resource *)list;
	return AE_OK;
}

/* The decoded list of a device's _CRS, _PRS or _AEI. */
static acpi_status acpi_rs_get_method_data(acpi_handle device_handle, const char *name, struct acpi_buffer *ret_buffer)
{
	struct acpi_operand_object *obj;

	if (!ret_buffer)
		return AE_BAD_PARAMETER;
	acpi_status status = evaluate_buffer(device_handle, name, ACPI_BTYPE_BUFFER, &obj);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_rs_create_resource_list(obj, ret_buffer);
	release(obj);
	return status;
}

acpi_status acpi_get_current_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
	return acpi_rs_get_method_data(device_handle, "_CRS", ret_buffer);
}

/* The list encoded into a template of its own, which the Buffer
 * argument of _SRS then owns. */
static acpi_status acpi_rs_set_srs_method_data(struct acpi_namespace_node *node, struct acpi_buffer *in_buffer)
{
	struct acpi_evaluate_info *info = (struct acpi_evaluate_info *)kzalloc(sizeof(*info), GFP_KERNEL);

	if (!info)
		return AE_NO_MEMORY;
	struct acpi_buffer aml = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_rs_create_aml_resources(in_buffer, &aml);

	if (ACPI_FAILURE(status)) {
		ACPI_FREE(aml.pointer);
		kfree(info);
		return status;
	}
	struct acpi_operand_object *args[2] = {acpi_ut_create_internal_object(ACPI_TYPE_BUFFER), nullptr};

	if (!args[0]) {
		ACPI_FREE(aml.pointer);
		kfree(info);
		return AE_NO_MEMORY;
	}
	args[0]->buffer.pointer = (u8 *)aml.pointer;
	args[0]->buffer.length = (u32)aml.length;
	args[0]->flags |= AOPOBJ_DATA_VALID;
	info->prefix_node = node;
	info->relative_pathname = "_SRS";
	info->parameters = args;
	info->flags = ACPI_IGNORE_RETURN_VALUE;
	status = acpi_ns_evaluate(info);
	acpi_ex_enter_interpreter();
	acpi_ut_remove_reference(args[0]);
	if (info->return_object)
		acpi_ut_remove_reference(info->return_object);
	acpi_ex_exit_interpreter();
	kfree(info);
	return status;
}

acpi_status acpi_set_current_resources(acpi_handle device_handle, struct acpi_buffer *in_buffer)
{
	if (!in_buffer || !in_buffer->pointer || !in_buffer->length)
		return AE_BAD_PARAMETER;
	struct acpi_namespace_node *node = device_handle ? acpi_ns_validate_handle(device_handle) : nullptr;

	if (!node)
		return AE_BAD_PARAMETER;
	if (node->type != ACPI_TYPE_DEVICE)
		return AE_TYPE;
	return acpi_rs_set_srs_method_data(node, in_buffer);
}

acpi_status acpi_get_possible_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
	return acpi_rs_get_method_data(device_handle, "_PRS", ret_buffer);
}

acpi_status acpi_get_event_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
	return acpi_rs_get_method_data(device_handle, "_AEI", ret_buffer);
}

/* Each record of a decoded list up to its end tag, which is not passed. */
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer, acpi_walk_resource_callback user_function,
				      void *context)
{
	if (!buffer || !buffer->pointer || !user_function)
		return AE_BAD_PARAMETER;
	u8 *p = (u8 *)buffer->pointer, *end = p + buffer->length;

	while (p < end) {
		struct acpi_resource *res = (struct acpi_resource *)p;

		if (res->type > ACPI_RESOURCE_TYPE_MAX)
			return AE_AML_INVALID_RESOURCE_TYPE;
		if (!res->length)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (res->type == ACPI_RESOURCE_TYPE_END_TAG)
			break;
		acpi_status status = user_function(res, context);

		if (status == AE_CTRL_TERMINATE)
			break;
		if (ACPI_FAILURE(status))
			return status;
		p += res->length;
	}
	return AE_OK;
}

acpi_status acpi_walk_resources(acpi_handle device_handle, const char *name,
				acpi_walk_resource_callback user_function, void *context)
{
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};

	if (!device_handle || !user_function || !name ||
	    (strncmp(name, "_CRS", 4) && strncmp(name, "_PRS", 4) && strncmp(name, "_AEI", 4) &&
	     strncmp(name, "_DMA", 4)))
		return AE_BAD_PARAMETER;
	acpi_status status = acpi_rs_get_method_data(device_handle, name, &buffer);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_walk_resource_buffer(&buffer, user_function, context);
	ACPI_FREE(buffer.pointer);
	return status;
}

struct acpi_vendor_walk_info {
	struct acpi_vendor_uuid *uuid;
	struct acpi_buffer *buffer;
	acpi_status status;
};

/* A vendor record with at least a subtype and a UUID, both matching:
 * copied whole into the caller's buffer, and the walk ends. */
static acpi_status acpi_rs_match_vendor_resource(struct acpi_resource *resource, void *context)
{
	struct acpi_vendor_walk_info *info = (struct acpi_vendor_walk_info *)context;
	struct acpi_resource_vendor_typed *vendor = &resource->data.vendor_typed;

	if (resource->type != ACPI_RESOURCE_TYPE_VENDOR || vendor->byte_length < 17 ||
	    vendor->uuid_subtype != info->uuid->subtype || memcmp(vendor->uuid, info->uuid->data, 16))
		return AE_OK;
	acpi_status status = acpi_ut_initialize_buffer(info->buffer, resource->length);

	if (ACPI_FAILURE(status))
		return status;
	memcpy(info->buffer->pointer, resource, resource->length);
	info->buffer->length = resource->length;
	info->status = AE_OK;
	return AE_CTRL_TERMINATE;
}

acpi_status acpi_get_vendor_resource(acpi_handle device_handle, const char *name, struct acpi_vendor_uuid *uuid,
				     struct acpi_buffer *ret_buffer)
{
	if (!uuid || !ret_buffer)
		return AE_BAD_PARAMETER;
	struct acpi_vendor_walk_info info = {uuid, ret_buffer, AE_NOT_EXIST};
	acpi_status status = acpi_walk_resources(device_handle, name, acpi_rs_match_vendor_resource, &info);

	return ACPI_FAILURE(status) ? status : info.status;
}

acpi_status acpi_resource_to_address64(struct acpi_resource *resource, struct acpi_resource_address64 *out)
{
	if (!resource || !out)
		return AE_BAD_PARAMETER;
	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
		widen_address(&resource->data.address16, out);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS32:
		widen_address(&resource->data.address32, out);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		*out = resource->data.address64;
		return AE_OK;
	}
	return AE_BAD_PARAMETER;
}

/* _PRT: packages of address, pin, source and source index; a source
 * that names a link device goes out as that device's path. */
acpi_status acpi_get_irq_routing_table(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
	struct acpi_operand_object *prt;

	if (!ret_buffer)
		return AE_BAD_PARAMETER;
	acpi_status status = evaluate_buffer(device_handle, "_PRT", ACPI_BTYPE_PACKAGE, &prt);

	if (ACPI_FAILURE(status))
		return status;
	char path[128];
	u32 need = 0;

	acpi_ex_enter_interpreter();
	for (int pass = 0; pass < 2 && ACPI_SUCCESS(status); pass++) {
		u8 *dst = pass ? (u8 *)ret_buffer->pointer : nullptr;

		for (u32 i = 0; i < prt->package.count; i++) {
			struct acpi_operand_object *e = prt->package.elements[i];

			if (!e || e->type != ACPI_TYPE_PACKAGE || e->package.count != 4) {
				acpi_error("rscreate", __LINE__, "(PRT[%u]) Need sub-package of 4 elements", i);
				status = AE_AML_OPERAND_TYPE;
				break;
			}
			struct acpi_operand_object **f = e->package.elements;

			if (!f[0] || f[0]->type != ACPI_TYPE_INTEGER || !f[1] || f[1]->type != ACPI_TYPE_INTEGER ||
			    !f[3] || f[3]->type != ACPI_TYPE_INTEGER) {
				status = AE_AML_OPERAND_TYPE;
				break;
			}
			path[0] = 0;
			if (f[2] && f[2]->type == ACPI_TYPE_LOCAL_REFERENCE) {
				if (!f[2]->reference.node ||
				    ACPI_FAILURE(acpi_ns_get_pathname(f[2]->reference.node, path, sizeof(path)))) {
					status = AE_AML_OPERAND_TYPE;
					break;
				}
			} else if (f[2] && f[2]->type == ACPI_TYPE_STRING) {
				/* A name the package met before its object was declared:
				 * found now, from the bridge, by the usual search. */
				struct acpi_namespace_node *link;

				if (ACPI_SUCCESS(acpi_ns_lookup_path((struct acpi_namespace_node *)device_handle,
								     f[2]->string.pointer, ACPI_NS_SEARCH_PARENT,
								     &link)))
					acpi_ns_get_pathname(link, path, sizeof(path));
				else
					strscpy(path, f[2]->string.pointer, sizeof(path));
			} else if (!f[2] || f[2]->type != ACPI_TYPE_INTEGER) {
				acpi_error("rscreate", __LINE__, "(PRT[%u].Source) Need Ref/String/Integer", i);
				status = AE_AML_OPERAND_TYPE;
				break;
			}
			u32 len = (u32)((offsetof(struct acpi_pci_routing_table, source) + strlen(path) + 1 + 7) & ~7UL);

			if (dst) {
				struct acpi_pci_routing_table *r = (struct acpi_pci_routing_table *)dst;

				r->length = len;
				r->address = f[0]->integer;
				r->pin = (u32)f[1]->integer;
				r->source_index = (u32)f[3]->integer;
				strcpy(r->source, path);
				dst += len;
			} else {
				need += len;
			}
		}
		if (!pass && ACPI_SUCCESS(status)) {
			/* A zero-length entry closes the table. */
			need += sizeof(u64);
			acpi_ex_exit_interpreter();
			status = acpi_ut_initialize_buffer(ret_buffer, need);
			acpi_ex_enter_interpreter();
		}
	}
	acpi_ut_remove_reference(prt);
	acpi_ex_exit_interpreter();
	return status;
}

} // extern "C"
