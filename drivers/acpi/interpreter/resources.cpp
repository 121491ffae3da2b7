// Resource templates: the byte buffers _CRS and _PRS return, decoded
// descriptor by descriptor into acpi_resource records, and the PCI
// interrupt routing tables of _PRT.
//
// Each descriptor is decoded by its own small reader; the formats are
// few and fixed. Records are laid end to end, each a multiple of 8 bytes
// long, and the list ends with an end-tag record.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

/* Record length: the header and the data, rounded to 8 bytes. */
constexpr u32 record_length(u32 data_bytes) { return (8 + data_bytes + 7) & ~7U; }

u8 bits_to_list(u32 mask, u32 nbits, u8 *list)
{
	u8 n = 0;

	for (u32 i = 0; i < nbits; i++)
		if (mask & (1U << i))
			list[n++] = (u8)i;
	return n;
}

/* The optional resource source after the fixed part of a large
 * descriptor: an index byte and a NUL-terminated path. The string is
 * copied into the record's tail at *tail. */
void resource_source(const u8 *aml, u32 fixed, u32 total, struct acpi_resource_source *src, char **tail)
{
	src->index = 0;
	src->string_length = 0;
	src->string_ptr = nullptr;
	if (total <= fixed + 1)
		return;
	src->index = aml[fixed];
	u32 n = 0;

	while (fixed + 1 + n < total && aml[fixed + 1 + n])
		n++;
	if (!tail || !*tail)
		return;
	memcpy(*tail, aml + fixed + 1, n);
	(*tail)[n] = 0;
	src->string_ptr = *tail;
	src->string_length = (u16)(n + 1);
	*tail += n + 1;
}

u32 source_bytes(const u8 *aml, u32 fixed, u32 total)
{
	if (total <= fixed + 1)
		return 0;
	u32 n = 0;

	while (fixed + 1 + n < total && aml[fixed + 1 + n])
		n++;
	return n + 1;
}

void address_flags(const u8 *aml, struct acpi_resource_address64 *a)
{
	a->resource_type = aml[3];
	a->producer_consumer = aml[4] & 1;
	a->decode = (aml[4] >> 1) & 1;
	a->min_address_fixed = (aml[4] >> 2) & 1;
	a->max_address_fixed = (aml[4] >> 3) & 1;
	u8 t = aml[5];

	memset(a->info, 0, sizeof(a->info));
	if (a->resource_type == ACPI_MEMORY_RANGE) {
		a->info[0] = t & 1;	    /* write protect */
		a->info[1] = (t >> 1) & 3;  /* caching */
		a->info[2] = (t >> 3) & 3;  /* range type */
		a->info[3] = (t >> 5) & 1;  /* translation */
	} else if (a->resource_type == ACPI_IO_RANGE) {
		a->info[0] = t & 3;	    /* range type */
		a->info[1] = (t >> 4) & 1;  /* translation */
		a->info[2] = (t >> 5) & 1;  /* translation type */
	} else {
		a->info[0] = t;
	}
}

/* Decodes the descriptor at aml (total bytes long) into res, or, with
 * res null, only says how long its record is. */
acpi_status decode(const u8 *aml, u32 total, struct acpi_resource *res, u32 *rec_len)
{
	u8 tag = aml[0];
	u8 type = tag & 0x80 ? tag : tag & 0x78;
	u32 body = total - (tag & 0x80 ? 3 : 1);
	u32 len;

	switch (type) {
	case 0x20: /* IRQ */
		if (body != 2 && body != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_irq));
		if (res) {
			struct acpi_resource_irq *r = &res->data.irq;
			u8 flags = body == 3 ? aml[3] : 0x01; /* edge, high, exclusive */

			res->type = ACPI_RESOURCE_TYPE_IRQ;
			r->descriptor_length = (u8)body;
			r->triggering = flags & 1;
			r->polarity = (flags >> 3) & 1;
			r->shareable = (flags >> 4) & 1;
			r->wake_capable = (flags >> 5) & 1;
			r->interrupt_count = bits_to_list(get_unaligned_le16(aml + 1), 16, r->interrupts);
		}
		break;
	case 0x28: /* DMA */
		if (body != 2)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_dma));
		if (res) {
			struct acpi_resource_dma *r = &res->data.dma;

			res->type = ACPI_RESOURCE_TYPE_DMA;
			r->transfer = aml[2] & 3;
			r->bus_master = (aml[2] >> 2) & 1;
			r->type = (aml[2] >> 5) & 3;
			r->channel_count = bits_to_list(aml[1], 8, r->channels);
		}
		break;
	case 0x30: /* start dependent functions */
	case 0x38: /* end dependent functions */
		len = record_length(4);
		if (res)
			res->type = type == 0x30 ? ACPI_RESOURCE_TYPE_START_DEPENDENT : ACPI_RESOURCE_TYPE_END_DEPENDENT;
		break;
	case 0x40: /* I/O */
		if (body != 7)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_io));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_IO;
			res->data.io.io_decode = aml[1] & 1;
			res->data.io.minimum = get_unaligned_le16(aml + 2);
			res->data.io.maximum = get_unaligned_le16(aml + 4);
			res->data.io.alignment = aml[6];
			res->data.io.address_length = aml[7];
		}
		break;
	case 0x48: /* fixed I/O */
		if (body != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_fixed_io));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_FIXED_IO;
			res->data.fixed_io.address = get_unaligned_le16(aml + 1) & 0x3ff;
			res->data.fixed_io.address_length = aml[3];
		}
		break;
	case 0x70: /* vendor, small */
	case 0x84: /* vendor, large */
		len = record_length(sizeof(struct acpi_resource_vendor) + body);
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_VENDOR;
			res->data.vendor.byte_length = (u16)body;
			memcpy(res->data.vendor.byte_data, aml + (tag & 0x80 ? 3 : 1), body);
		}
		break;
	case 0x81: /* memory24 */
		if (body != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_memory24));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_MEMORY24;
			res->data.memory24.write_protect = aml[3] & 1;
			res->data.memory24.minimum = get_unaligned_le16(aml + 4);
			res->data.memory24.maximum = get_unaligned_le16(aml + 6);
			res->data.memory24.alignment = get_unaligned_le16(aml + 8);
			res->data.memory24.address_length = get_unaligned_le16(aml + 10);
		}
		break;
	case 0x82: /* generic register */
		if (body != 12)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_generic_register));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
			res->data.generic_reg.space_id = aml[3];
			res->data.generic_reg.bit_width = aml[4];
			res->data.generic_reg.bit_offset = aml[5];
			res->data.generic_reg.access_size = aml[6];
			res->data.generic_reg.address = get_unaligned_le64(aml + 7);
		}
		break;
	case 0x85: /* memory32 */
		if (body != 17)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_memory32));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_MEMORY32;
			res->data.memory32.write_protect = aml[3] & 1;
			res->data.memory32.minimum = get_unaligned_le32(aml + 4);
			res->data.memory32.maximum = get_unaligned_le32(aml + 8);
			res->data.memory32.alignment = get_unaligned_le32(aml + 12);
			res->data.memory32.address_length = get_unaligned_le32(aml + 16);
		}
		break;
	case 0x86: /* fixed memory32 */
		if (body != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_fixed_memory32));
		if (res) {
			res->type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
			res->data.fixed_memory32.write_protect = aml[3] & 1;
			res->data.fixed_memory32.address = get_unaligned_le32(aml + 4);
			res->data.fixed_memory32.address_length = get_unaligned_le32(aml + 8);
		}
		break;
	case 0x87: /* DWord address */
	case 0x88: /* Word address */
	case 0x8a: /* QWord address */ {
		u32 w = type == 0x88 ? 2 : type == 0x87 ? 4 : 8;
		u32 fixed = 6 + 5 * w;

		if (total < fixed)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (aml[3] > 2 && aml[3] < 0xc0)
			return AE_AML_INVALID_RESOURCE_TYPE;
		len = record_length(sizeof(struct acpi_resource_address64) + source_bytes(aml, fixed, total));
		if (res) {
			struct acpi_resource_address64 *a = &res->data.address64;
			u64 v[5];

			res->type = type == 0x88   ? ACPI_RESOURCE_TYPE_ADDRESS16
				    : type == 0x87 ? ACPI_RESOURCE_TYPE_ADDRESS32
						   : ACPI_RESOURCE_TYPE_ADDRESS64;
			address_flags(aml, a);
			for (u32 i = 0; i < 5; i++) {
				const u8 *f = aml + 6 + i * w;

				v[i] = w == 2 ? get_unaligned_le16(f) : w == 4 ? get_unaligned_le32(f) : get_unaligned_le64(f);
			}
			a->address.granularity = v[0];
			a->address.minimum = v[1];
			a->address.maximum = v[2];
			a->address.translation_offset = v[3];
			a->address.address_length = v[4];
			char *tail = (char *)(a + 1);

			resource_source(aml, fixed, total, &a->resource_source, &tail);
		}
		break;
	}
	case 0x89: /* extended IRQ */ {
		if (body < 6)
			return AE_AML_BAD_RESOURCE_LENGTH;
		u32 count = aml[4];
		u32 fixed = 5 + 4 * count;

		if (!count || total < fixed)
			return AE_AML_BAD_RESOURCE_LENGTH;
		len = record_length(sizeof(struct acpi_resource_extended_irq) + 4 * (count - 1) +
				    source_bytes(aml, fixed, total));
		if (res) {
			struct acpi_resource_extended_irq *r = &res->data.extended_irq;

			res->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
			r->producer_consumer = aml[3] & 1;
			r->triggering = (aml[3] >> 1) & 1;
			r->polarity = (aml[3] >> 2) & 1;
			r->shareable = (aml[3] >> 3) & 1;
			r->wake_capable = (aml[3] >> 4) & 1;
			r->interrupt_count = (u8)count;
			for (u32 i = 0; i < count; i++)
				r->interrupts[i] = get_unaligned_le32(aml + 5 + 4 * i);
			char *tail = (char *)&r->interrupts[count];

			resource_source(aml, fixed, total, &r->resource_source, &tail);
		}
		break;
	}
	case 0x78: /* end tag */
		len = record_length(4);
		if (res)
			res->type = ACPI_RESOURCE_TYPE_END_TAG;
		break;
	default:
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	if (res)
		res->length = len;
	*rec_len = len;
	return AE_OK;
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

acpi_status add_record_length(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context)
{
	u32 rec;
	acpi_status status = decode(aml, length, nullptr, &rec);

	if (ACPI_SUCCESS(status))
		*(acpi_size *)context += rec;
	return status;
}

} // namespace

extern "C" {

/* The bytes the decoded list of a template takes, end record included. */
acpi_status acpi_rs_get_list_length(u8 *aml_buffer, u32 aml_buffer_length, acpi_size *size_needed)
{
	acpi_size size = 0;
	acpi_status status = acpi_ut_walk_aml_resources(nullptr, aml_buffer, aml_buffer_length, add_record_length,
						       (void **)&size);

	if (ACPI_SUCCESS(status))
		*size_needed = size;
	return status;
}

/* The walk's converter: one descriptor into the record at *context,
 * which then moves past it. */
acpi_status acpi_rs_convert_aml_to_resources(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context)
{
	u8 **record = (u8 **)context;
	u32 rec;
	acpi_status status = decode(aml, length, (struct acpi_resource *)*record, &rec);

	if (ACPI_SUCCESS(status))
		*record += rec;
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

/* A raw template into a new list, which the caller frees. */
acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length, struct acpi_resource **resource_ptr)
{
	acpi_size need;
	acpi_status status = acpi_rs_get_list_length(aml_buffer, aml_buffer_length, &need);

	if (ACPI_FAILURE(status))
		return status;
	u8 *list = (u8 *)kzalloc(need, GFP_KERNEL);

	if (!list)
		return AE_NO_MEMORY;
	u8 *record = list;

	status = acpi_ut_walk_aml_resources(nullptr, aml_buffer, aml_buffer_length, acpi_rs_convert_aml_to_resources,
					    (void **)&record);
	if (ACPI_FAILURE(status)) {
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
	case ACPI_RESOURCE_TYPE_ADDRESS32:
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
