// Fields: reading and writing region, bank, index and buffer fields datum
// by datum in their access width, and the PCI ID of a configuration
// region. Caller holds the interpreter mutex.
#include "internal.h"

#include <korvu/acpi.h>

#include <korvu/io.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

/* An integer-valued name of node, or def. */
u64 node_integer(struct acpi_namespace_node *node, const char *name, u64 def)
{
	u32 seg;
	struct acpi_namespace_node *n;
	struct acpi_operand_object *v;

	memcpy(&seg, name, 4);
	n = acpi_ns_search_one_scope(node, seg);
	if (!n || ACPI_FAILURE(acpi_ex_resolve_node_to_value(n, &v)))
		return def;
	u64 r = v->type == ACPI_TYPE_INTEGER ? v->integer : def;

	acpi_ut_remove_reference(v);
	return r;
}

/* Device and function from an _ADR. */
void set_pci_function(struct acpi_pci_id *id, u64 adr)
{
	id->device = (u16)(adr >> 16);
	id->function = (u16)adr;
}

/* From the bridge down to the region's device: each PCI-to-PCI or CardBus
 * bridge on the way moves the functions below it onto its secondary bus. */
acpi_status acpi_hw_derive_pci_id(struct acpi_pci_id *id, struct acpi_namespace_node *bridge,
				  struct acpi_namespace_node *region_node)
{
	constexpr int max_depth = 64;
	struct acpi_namespace_node *chain[max_depth];
	int depth = 0;

	if (!id)
		return AE_BAD_PARAMETER;
	for (struct acpi_namespace_node *n = region_node->parent; n && n != bridge; n = n->parent) {
		if (depth == max_depth)
			return AE_AML_NO_OPERAND;
		chain[depth++] = n;
	}
	u16 bus = id->bus;
	bool below_bridge = true;

	while (depth--) {
		struct acpi_namespace_node *n = chain[depth];
		u64 adr = n->type == ACPI_TYPE_DEVICE ? node_integer(n, "_ADR", ~0ULL) : ~0ULL, v;

		if (adr == ~0ULL)
			continue;
		set_pci_function(id, adr);
		if (below_bridge)
			id->bus = bus;
		acpi_status status = acpi_os_read_pci_configuration(id, 0x0e, &v, 8);

		if (ACPI_FAILURE(status))
			return status;
		v &= 0x7f;
		below_bridge = v == 1 || v == 2;
		if (!below_bridge)
			continue;
		if (ACPI_FAILURE(status = acpi_os_read_pci_configuration(id, 0x18, &v, 8)))
			return status;
		id->bus = (u16)v;
		if (ACPI_FAILURE(status = acpi_os_read_pci_configuration(id, 0x19, &v, 8)))
			return status;
		bus = (u16)v;
	}
	return AE_OK;
}

/* The PCI ID of a configuration region: device and function from _ADR of
 * the nearest device, segment and bus from the nearest bridge above it
 * that gives a _BBN (else the root), then the bridges between them. */
acpi_status pci_region_id_derive(struct acpi_namespace_node *node, struct acpi_pci_id *id)
{
	struct acpi_namespace_node *dev = node ? node->parent : nullptr, *bridge = acpi_gbl_root_node;

	while (dev && dev->type != ACPI_TYPE_DEVICE)
		dev = dev->parent;
	if (!dev)
		return AE_AML_OPERAND_TYPE;
	set_pci_function(id, node_integer(dev, "_ADR", 0));
	for (struct acpi_namespace_node *b = dev; b; b = b->parent) {
		u64 v = node_integer(b, "_BBN", ~0ULL);

		if (v != ~0ULL) {
			id->bus = (u16)v;
			id->segment = (u16)node_integer(b, "_SEG", 0);
			bridge = b;
			break;
		}
	}
	return acpi_hw_derive_pci_id(id, bridge, node);
}

acpi_status pci_region_id(struct acpi_operand_object *region, struct acpi_pci_id *id)
{
	*id = {};
	/* An _ADR, _BBN or _SEG that is itself a field of a configuration
	 * region would need an ID to find the ID: refused, not recursed into
	 * without end. The interpreter lock makes this one flag enough. */
	static bool deriving;

	if (deriving)
		return AE_AML_CIRCULAR_REFERENCE;
	deriving = true;
	acpi_status status = pci_region_id_derive(region->region.node, id);

	deriving = false;
	return status;
}

} // namespace

extern "C" {

acpi_status acpi_ex_pci_region_id(struct acpi_operand_object *region, struct acpi_pci_id *id)
{
	return pci_region_id(region, id);
}

} // extern "C"

namespace {

const char exfldio[] = "exfldio";
const char exprep[] = "exprep";

acpi_status read_field(struct acpi_operand_object *obj_desc, struct acpi_operand_object **ret_buffer_desc);
acpi_status write_field(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc);

u64 low_bits(u32 n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

/* Access width in bits and the alignment of the first datum, by the
 * access type of a field's flags; false for the reserved types. */
bool access_geometry(u8 flags, u32 *bit_width, u32 *alignment)
{
	switch (flags & AML_FIELD_ACCESS_TYPE_MASK) {
	case AML_FIELD_ACCESS_ANY:
	case AML_FIELD_ACCESS_BYTE:
	case AML_FIELD_ACCESS_BUFFER:
		*bit_width = 8;
		break;
	case AML_FIELD_ACCESS_WORD:
		*bit_width = 16;
		break;
	case AML_FIELD_ACCESS_DWORD:
		*bit_width = 32;
		break;
	case AML_FIELD_ACCESS_QWORD:
		*bit_width = 64;
		break;
	default:
		return false;
	}
	*alignment = *bit_width / 8;
	return true;
}

/* The spaces whose fields move whole transfer buffers through one handler
 * call instead of datums. */
bool is_buffer_space(u8 space_id)
{
	return space_id == ACPI_ADR_SPACE_SMBUS || space_id == ACPI_ADR_SPACE_IPMI ||
	       space_id == ACPI_ADR_SPACE_GSBUS || space_id == ACPI_ADR_SPACE_PLATFORM_RT ||
	       space_id == ACPI_ADR_SPACE_FIXED_HARDWARE;
}

u8 region_space(struct acpi_operand_object *f)
{
	if (f->type != ACPI_TYPE_LOCAL_REGION_FIELD || !f->field.region_obj ||
	    f->field.region_obj->type != ACPI_TYPE_REGION)
		return 0xff;
	return f->field.region_obj->region.space_id;
}

const char *field_name(struct acpi_operand_object *f)
{
	return f->field.node ? f->field.node->name.ascii : "????";
}

/* A bank or index value must fit its register. */
acpi_status check_register_value(struct acpi_operand_object *reg, u64 value)
{
	u32 bits = reg->field.bit_length;

	if (bits < 64 && value > low_bits(bits)) {
		acpi_error(exfldio, __LINE__, "Index value 0x%8.8X%8.8X overflows field width 0x%X", (u32)(value >> 32),
			   (u32)value, bits);
		return AE_AML_REGISTER_LIMIT;
	}
	return AE_OK;
}

/* Writes value into a bank or index register. */
acpi_status write_register(struct acpi_operand_object *reg, u64 value)
{
	struct acpi_operand_object *v = acpi_ut_create_integer_object(value);

	if (!v)
		return AE_NO_MEMORY;
	acpi_status status = write_field(v, reg);

	acpi_ut_remove_reference(v);
	return status;
}

/* Transfer-buffer size and handler function of a serial-bus access. */
acpi_status serial_transfer(struct acpi_operand_object *f, u32 function, bool direct_read, u32 *length,
			    u32 *handler_function)
{
	u32 protocol = f->field.attribute;

	*handler_function = function;
	switch (region_space(f)) {
	case ACPI_ADR_SPACE_SMBUS:
		*length = 34;
		*handler_function = function | protocol << 16;
		return AE_OK;
	case ACPI_ADR_SPACE_IPMI:
		*length = 66;
		return AE_OK;
	case ACPI_ADR_SPACE_PLATFORM_RT:
		*length = 26;
		return AE_OK;
	case ACPI_ADR_SPACE_FIXED_HARDWARE:
		*length = 256;
		return AE_OK;
	case ACPI_ADR_SPACE_GSBUS: {
		/* Raw process bytes write first and then read: a read alone
		 * cannot start it. */
		if (direct_read && protocol == 15) {
			acpi_error(exfldio, __LINE__, "Invalid direct read using bidirectional write-then-read protocol");
			return AE_AML_PROTOCOL;
		}
		acpi_status status = acpi_ex_get_protocol_buffer_length(protocol, length);

		if (ACPI_FAILURE(status)) {
			acpi_error(exfldio, __LINE__, "Invalid protocol ID for GSBus: 0x%4.4X", protocol);
			return status;
		}
		*length += 2; /* status and length bytes before the data */
		*handler_function = function | protocol << 16;
		return AE_OK;
	}
	}
	return AE_AML_INVALID_SPACE_ID;
}

/* One handler call over a whole transfer buffer, under the lock rule: the
 * buffer (holding what a write sends) is the result of a read or a write;
 * a failed call gives none. */
acpi_status serial_access(struct acpi_operand_object *f, u32 function, struct acpi_operand_object *source,
			  struct acpi_operand_object **return_buffer)
{
	u32 length, handler_function;
	acpi_status status = serial_transfer(f, function, !source, &length, &handler_function);

	if (ACPI_FAILURE(status))
		return status;
	/* Handlers take a datum's pointer: never less room than a datum,
	 * whatever the transfer's length. */
	struct acpi_operand_object *buf = acpi_ut_create_buffer_object(length < 8 ? 8 : length);

	if (!buf)
		return AE_NO_MEMORY;
	buf->buffer.length = length;
	/* An empty source may have no storage at all. */
	if (source && min_u32(length, source->buffer.length))
		memcpy(buf->buffer.pointer, source->buffer.pointer, min_u32(length, source->buffer.length));
	acpi_ex_acquire_global_lock(f->field.field_flags);
	status = acpi_ev_address_space_dispatch(f->field.region_obj, f, handler_function, 0, length * 8,
						(u64 *)buf->buffer.pointer);
	acpi_ex_release_global_lock(f->field.field_flags);
	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(buf);
		buf = nullptr;
	}
	*return_buffer = buf;
	return status;
}

} // namespace

extern "C" {

/* A host switch: tolerate accesses that run past a region's end but stay
 * inside its length rounded up to the access width. */
bool acpi_gbl_enable_interpreter_slack;

/* Data bytes of each serial protocol; 0x80 marks the invalid ones and
 * 0xff the variable-length ones. */
static const u8 acpi_protocol_lengths[] = {
	0x80, 0x80, 0x00, 0x80, 0x01, 0x80, 0x01, 0x80, 0x02, 0x80, 0xff, 0xff, 0x02, 0xff, 0xff, 0xff,
};

acpi_status acpi_ex_get_protocol_buffer_length(u32 protocol_id, u32 *return_length)
{
	if (protocol_id >= ARRAY_SIZE(acpi_protocol_lengths) || acpi_protocol_lengths[protocol_id] == 0x80) {
		acpi_error(exfldio, __LINE__, "Invalid Field/AccessAs protocol ID: 0x%4.4X", protocol_id);
		return AE_AML_PROTOCOL;
	}
	*return_length = acpi_protocol_lengths[protocol_id];
	return AE_OK;
}

acpi_status acpi_ex_prep_common_field_object(struct acpi_operand_object *obj_desc, u8 field_flags,
					     u8 field_attribute, u32 field_bit_position, u32 field_bit_length)
{
	u32 bit_width, alignment;

	obj_desc->field.field_flags = field_flags;
	obj_desc->field.attribute = field_attribute;
	obj_desc->field.bit_length = field_bit_length;
	if (!access_geometry(field_flags, &bit_width, &alignment)) {
		acpi_error(exprep, __LINE__, "Unknown field access type 0x%X", field_flags & AML_FIELD_ACCESS_TYPE_MASK);
		return AE_AML_OPERAND_VALUE;
	}
	if (obj_desc->type == ACPI_TYPE_BUFFER_FIELD)
		alignment = 1;
	obj_desc->field.access_byte_width = (u8)(bit_width / 8);
	obj_desc->field.base_byte_offset = field_bit_position / 8 / alignment * alignment;
	obj_desc->field.start_field_bit_offset = (u8)(field_bit_position - 8 * obj_desc->field.base_byte_offset);
	return AE_OK;
}

acpi_status acpi_ex_prep_field_value(struct acpi_create_field_info *info)
{
	u8 type = info->field_type;
	struct acpi_namespace_node *region_node = info->region_node;

	if (type == ACPI_TYPE_LOCAL_REGION_FIELD || type == ACPI_TYPE_LOCAL_BANK_FIELD) {
		if (!region_node) {
			acpi_error(exprep, __LINE__, "Null RegionNode");
			return AE_AML_NO_OPERAND;
		}
		if (region_node->type != ACPI_TYPE_REGION || !region_node->object) {
			acpi_error(exprep, __LINE__, "Needed Region, found type 0x%X (%s)", region_node->type,
				   acpi_ut_get_type_name(region_node->type));
			return AE_AML_OPERAND_TYPE;
		}
	}
	if (type == ACPI_TYPE_LOCAL_INDEX_FIELD &&
	    (!info->register_node || !info->register_node->object || !info->data_register_node ||
	     !info->data_register_node->object)) {
		acpi_error(exprep, __LINE__, "Null Index Object during field prep");
		return AE_AML_INTERNAL;
	}
	struct acpi_operand_object *f = acpi_ut_create_internal_object(type);

	if (!f)
		return AE_NO_MEMORY;
	f->flags |= AOPOBJ_DATA_VALID;
	f->field.node = info->field_node;
	acpi_status status = acpi_ex_prep_common_field_object(f, info->field_flags, info->attribute,
							      info->field_bit_position, info->field_bit_length);

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(f);
		return AE_AML_OPERAND_VALUE;
	}
	switch (type) {
	case ACPI_TYPE_LOCAL_REGION_FIELD: {
		struct acpi_operand_object *region = region_node->object;
		const u8 *resource = info->resource_buffer;
		u32 resource_length = info->resource_length;

		f->field.region_obj = region;
		acpi_ut_add_reference(region);
		f->field.access_length = info->access_length;
		if (info->connection_node) {
			struct acpi_operand_object *conn = info->connection_node->object;

			/* A Connection to a name without a value yet: the field
			 * has no template, pins or whole-field EC access. */
			if (!conn)
				break;
			if (conn->type != ACPI_TYPE_BUFFER) {
				acpi_ut_remove_reference(f);
				return AE_AML_OPERAND_TYPE;
			}
			resource = conn->buffer.pointer;
			resource_length = conn->buffer.length;
		}
		/* The field keeps its own copy: the template's Buffer may be
		 * stored over or go away while the field lives. */
		if (resource && resource_length) {
			resource_length = min_u32(resource_length, 0xffff);
			f->field.resource_buffer = (u8 *)kmemdup(resource, resource_length, GFP_KERNEL);
			if (!f->field.resource_buffer) {
				acpi_ut_remove_reference(f);
				return AE_NO_MEMORY;
			}
			f->field.resource_length = (u16)resource_length;
		}
		f->field.pin_number_index = info->pin_number_index;
		/* An embedded controller is read in one transfer per field. */
		if (region->region.space_id == ACPI_ADR_SPACE_EC && f->field.bit_length > 8) {
			u32 width = (f->field.bit_length + 7) / 8;

			if (width < 256)
				f->field.access_byte_width = (u8)width;
		}
		break;
	}
	case ACPI_TYPE_LOCAL_BANK_FIELD:
		f->field.value = info->bank_value;
		f->field.region_obj = region_node->object;
		acpi_ut_add_reference(f->field.region_obj);
		f->field.aux_obj = info->register_node ? info->register_node->object : nullptr;
		acpi_ut_add_reference(f->field.aux_obj);
		break;
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		/* The index register takes the field's offset in units of the
		 * access width; the data register its datums. */
		f->field.aux_obj = info->register_node->object;
		acpi_ut_add_reference(f->field.aux_obj);
		f->field.region_obj = info->data_register_node->object;
		acpi_ut_add_reference(f->field.region_obj);
		f->field.value = info->field_bit_position / 8 / f->field.access_byte_width * f->field.access_byte_width;
		break;
	}
	status = acpi_ns_attach_object(info->field_node, f, info->field_node->type);
	acpi_ut_remove_reference(f);
	return status;
}

acpi_status acpi_ex_access_region(struct acpi_operand_object *f, u32 offset, u64 *value, u32 function)
{
	struct acpi_operand_object *r = f->field.region_obj;

	if (!r || r->type != ACPI_TYPE_REGION) {
		u8 t = r ? r->type : 0;

		acpi_error(exfldio, __LINE__, "Needed Region, found type 0x%X (%s)", t, acpi_ut_get_type_name(t));
		return AE_AML_OPERAND_TYPE;
	}
	u8 space = r->region.space_id;

	if (!acpi_is_valid_space_id(space)) {
		acpi_error(exfldio, __LINE__, "Invalid/unknown Address Space ID: 0x%2.2X", space);
		return AE_AML_INVALID_SPACE_ID;
	}
	u32 width = f->field.access_byte_width;
	u64 end = (u64)f->field.base_byte_offset + offset + width;

	if (space != ACPI_ADR_SPACE_SMBUS && space != ACPI_ADR_SPACE_IPMI && space != ACPI_ADR_SPACE_GSBUS &&
	    r->region.length < end) {
		u64 rounded = ((u64)r->region.length + width - 1) / width * width;

		if (!acpi_gbl_enable_interpreter_slack || rounded < end) {
			const char *region_name = r->region.node ? r->region.node->name.ascii : "????";

			if (r->region.length < width)
				acpi_error(exfldio, __LINE__,
					   "Field [%4.4s] access width (%u bytes) too large for region [%4.4s] (length %u)",
					   field_name(f), width, region_name, r->region.length);
			acpi_error(exfldio, __LINE__,
				   "Field [%4.4s] Base+Offset+Width %u+%u+%u is beyond end of region [%4.4s] (length %u)",
				   field_name(f), f->field.base_byte_offset, offset, width, region_name, r->region.length);
			return AE_AML_REGION_LIMIT;
		}
	}
	acpi_status status =
		acpi_ev_address_space_dispatch(r, f, function, f->field.base_byte_offset + offset, width * 8, value);

	if (status == AE_NOT_IMPLEMENTED)
		acpi_error(exfldio, __LINE__, "Region %s (ID=%u) not implemented", acpi_ut_get_region_name(space), space);
	else if (status == AE_NOT_EXIST)
		acpi_error(exfldio, __LINE__, "Region %s (ID=%u) has no handler", acpi_ut_get_region_name(space), space);
	return status;
}

/* One datum of a field at byte offset from its first datum, in the
 * field's access width; a read without a place for the value reads into
 * a scratch datum. */
acpi_status acpi_ex_field_datum_io(struct acpi_operand_object *f, u32 offset, u64 *value, u32 function)
{
	u32 width = f->field.access_byte_width;
	u64 scratch;

	if (!value)
		value = &scratch;
	if (function == ACPI_READ)
		*value = 0;
	switch (f->type) {
	case ACPI_TYPE_BUFFER_FIELD: {
		struct acpi_operand_object *buf = f->field.region_obj;
		u64 at = (u64)f->field.base_byte_offset + offset;

		/* The buffer may have shrunk since the field was made. */
		if (!buf || width > 8 || at + width > buf->buffer.length)
			return AE_AML_BUFFER_LIMIT;
		if (function == ACPI_READ)
			memcpy(value, buf->buffer.pointer + at, width);
		else
			memcpy(buf->buffer.pointer + at, value, width);
		return AE_OK;
	}
	case ACPI_TYPE_LOCAL_BANK_FIELD: {
		/* Select the bank, then reach the region as a region field does. */
		acpi_status status = check_register_value(f->field.aux_obj, f->field.value);

		if (ACPI_SUCCESS(status))
			status = write_register(f->field.aux_obj, f->field.value);
		if (ACPI_FAILURE(status))
			return status;
	}
		[[fallthrough]];
	case ACPI_TYPE_LOCAL_REGION_FIELD:
		return acpi_ex_access_region(f, offset, value, function);
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		/* The index register selects the datum; the data register then
		 * moves it. */
		u64 index = f->field.value + offset;
		acpi_status status = check_register_value(f->field.aux_obj, index);

		if (ACPI_SUCCESS(status))
			status = write_register(f->field.aux_obj, index);
		if (ACPI_FAILURE(status))
			return status;
		struct acpi_operand_object *data = f->field.region_obj;

		if (function == ACPI_READ) {
			struct acpi_operand_object *v;

			status = read_field(data, &v);
			if (ACPI_FAILURE(status))
				return status;
			if (v->type == ACPI_TYPE_INTEGER)
				*value = v->integer;
			else if (v->buffer.length)
				memcpy(value, v->buffer.pointer, min_u32(v->buffer.length, 8));
			acpi_ut_remove_reference(v);
			return AE_OK;
		}
		return write_register(data, *value);
	}
	}
	acpi_error(exfldio, __LINE__, "Wrong object type in field I/O %u", f->type);
	return AE_AML_INTERNAL;
}

/* The field's bits into buffer, which must hold the whole field. */
acpi_status acpi_ex_extract_from_field(struct acpi_operand_object *f, void *buffer, u32 length)
{
	u32 bit_length = f->field.bit_length;
	u32 start = f->field.start_field_bit_offset;
	u8 *out = (u8 *)buffer;

	if (length < (bit_length + 7) / 8) {
		acpi_error(exfldio, __LINE__, "Field size %u (bits) is too large for buffer (%u)", bit_length, length);
		return AE_BUFFER_OVERFLOW;
	}
	memset(out, 0, length);
	/* A field that is exactly one datum is one transfer, also for the
	 * embedded controller's whole-field widths. */
	if (!start && bit_length == 8u * f->field.access_byte_width) {
		if (length >= 8)
			return acpi_ex_field_datum_io(f, 0, (u64 *)buffer, ACPI_READ);
		u64 raw;
		acpi_status status = acpi_ex_field_datum_io(f, 0, &raw, ACPI_READ);

		memcpy(out, &raw, length);
		return status;
	}
	if (f->field.access_byte_width > 8)
		f->field.access_byte_width = 8;
	u32 width = f->field.access_byte_width, access_bits = 8 * width;
	u32 datum_count = (bit_length + access_bits - 1) / access_bits;
	u32 field_datum_count = (bit_length + start + access_bits - 1) / access_bits;
	u32 done = 0, offset = 0;
	u64 raw, merged;
	acpi_status status = acpi_ex_field_datum_io(f, 0, &raw, ACPI_READ);

	if (ACPI_FAILURE(status))
		return status;
	merged = raw >> start;
	for (u32 i = 1; i < field_datum_count; i++) {
		offset += width;
		status = acpi_ex_field_datum_io(f, offset, &raw, ACPI_READ);
		if (ACPI_FAILURE(status))
			return status;
		if (access_bits - start < 64)
			merged |= raw << (access_bits - start);
		if (i == datum_count)
			break;
		memcpy(out + done, &merged, min_u32(width, length - done));
		done += width;
		merged = raw >> start;
	}
	if (bit_length % access_bits)
		merged &= low_bits(bit_length % access_bits);
	memcpy(out + done, &merged, min_u32(width, length - done));
	return AE_OK;
}

/* One datum written under the field's update rule; mask holds the bits
 * of the datum that belong to the field. Buffer fields always keep the
 * bits around them. */
acpi_status acpi_ex_write_with_update_rule(struct acpi_operand_object *f, u64 mask, u64 value, u32 offset)
{
	u32 width_bits = f->field.access_byte_width * 8;
	u8 rule = f->type == ACPI_TYPE_BUFFER_FIELD ? AML_FIELD_UPDATE_PRESERVE
						    : f->field.field_flags & AML_FIELD_UPDATE_RULE_MASK;
	u64 merged = value;

	if (mask != low_bits(width_bits)) {
		switch (rule) {
		case AML_FIELD_UPDATE_PRESERVE: {
			u64 cur;
			acpi_status status = acpi_ex_field_datum_io(f, offset, &cur, ACPI_READ);

			if (ACPI_FAILURE(status))
				return status;
			merged = (cur & ~mask) | value;
			break;
		}
		case AML_FIELD_UPDATE_WRITE_AS_ONES:
			merged = (low_bits(width_bits) & ~mask) | value;
			break;
		case AML_FIELD_UPDATE_WRITE_AS_ZEROS:
			merged = value & mask;
			break;
		default:
			acpi_error(exfldio, __LINE__, "Unknown UpdateRule value: 0x%X", rule);
			return AE_AML_OPERAND_VALUE;
		}
	}
	return acpi_ex_field_datum_io(f, offset, &merged, ACPI_WRITE);
}

/* The field is written whole: bytes beyond length are written as 0. */
acpi_status acpi_ex_insert_into_field(struct acpi_operand_object *f, void *buffer, u32 length)
{
	u32 bit_length = f->field.bit_length;
	u32 start = f->field.start_field_bit_offset;
	u32 byte_length = (bit_length + 7) / 8;
	const u8 *in = (const u8 *)buffer;
	u8 *whole = nullptr;

	if (length < byte_length) {
		whole = (u8 *)kzalloc(byte_length, GFP_KERNEL);
		if (!whole)
			return AE_NO_MEMORY;
		if (length)
			memcpy(whole, buffer, length);
		in = whole;
		length = byte_length;
	}
	if (f->field.access_byte_width > 8)
		f->field.access_byte_width = 8;
	u32 width = f->field.access_byte_width, access_bits = 8 * width;
	u64 width_mask = low_bits(access_bits);
	u64 mask = width_mask & ~low_bits(start);
	u32 datum_count = (bit_length + access_bits - 1) / access_bits;
	u32 field_datum_count = (bit_length + start + access_bits - 1) / access_bits;
	u32 done = min_u32(width, length), offset = 0;
	u64 raw = 0, merged;
	acpi_status status = AE_OK;

	memcpy(&raw, in, done);
	merged = raw << start;
	for (u32 i = 1; i < field_datum_count; i++) {
		status = acpi_ex_write_with_update_rule(f, mask, merged & mask, offset);
		if (ACPI_FAILURE(status))
			break;
		offset += width;
		merged = access_bits - start < 64 ? raw >> (access_bits - start) : 0;
		mask = width_mask;
		if (i == datum_count)
			break;
		raw = 0;
		memcpy(&raw, in + done, min_u32(width, length - done));
		done += width;
		merged |= raw << start;
	}
	if (ACPI_SUCCESS(status)) {
		if ((bit_length + start) % access_bits)
			mask &= low_bits((bit_length + start) % access_bits);
		status = acpi_ex_write_with_update_rule(f, mask, merged & mask, offset);
	}
	kfree(whole);
	return status;
}

acpi_status acpi_ex_read_serial_bus(struct acpi_operand_object *f, struct acpi_operand_object **return_buffer)
{
	return serial_access(f, ACPI_READ, nullptr, return_buffer);
}

acpi_status acpi_ex_write_serial_bus(struct acpi_operand_object *source, struct acpi_operand_object *f,
				     struct acpi_operand_object **return_buffer)
{
	if (source->type != ACPI_TYPE_BUFFER) {
		acpi_error(exfldio, __LINE__, "SMBus/IPMI/GenericSerialBus write requires Buffer, found type %s",
			   acpi_ut_get_object_type_name(source));
		return AE_AML_OPERAND_TYPE;
	}
	return serial_access(f, ACPI_WRITE, source, return_buffer);
}

/* The handler sees the field's pins: the dispatch turns the field into
 * its pin index and pin count. */
acpi_status acpi_ex_read_gpio(struct acpi_operand_object *f, void *buffer)
{
	acpi_ex_acquire_global_lock(f->field.field_flags);
	acpi_status status = acpi_ex_access_region(f, 0, (u64 *)buffer, ACPI_READ);

	acpi_ex_release_global_lock(f->field.field_flags);
	return status;
}

acpi_status acpi_ex_write_gpio(struct acpi_operand_object *source, struct acpi_operand_object *f,
			       struct acpi_operand_object ** /* return_buffer */)
{
	if (source->type != ACPI_TYPE_INTEGER)
		return AE_AML_OPERAND_TYPE;
	u64 value = source->integer;

	acpi_ex_acquire_global_lock(f->field.field_flags);
	acpi_status status = acpi_ex_access_region(f, 0, &value, ACPI_WRITE);

	acpi_ex_release_global_lock(f->field.field_flags);
	return status;
}

} // extern "C"

namespace {

/* An Integer when the field fits one (and is not a CreateField), else a
 * Buffer. The index, data and bank registers of a field are moved through
 * here, inside the access of their field and its lock. */
acpi_status read_field(struct acpi_operand_object *obj_desc, struct acpi_operand_object **ret_buffer_desc)
{
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	u32 length = (obj_desc->field.bit_length + 7) / 8;
	alignas(u64) u8 scratch[8] = {};
	struct acpi_operand_object *buf = nullptr;
	u8 *dst = scratch;

	if (length > acpi_gbl_integer_byte_width ||
	    (obj_desc->type == ACPI_TYPE_BUFFER_FIELD && obj_desc->field.is_create_field)) {
		buf = acpi_ut_create_buffer_object(length);
		if (!buf)
			return AE_NO_MEMORY;
		dst = buf->buffer.pointer;
	} else {
		length = acpi_gbl_integer_byte_width;
	}
	acpi_status status;

	if (region_space(obj_desc) == ACPI_ADR_SPACE_GPIO) {
		status = acpi_ex_read_gpio(obj_desc, dst);
	} else if (region_space(obj_desc) == ACPI_ADR_SPACE_PLATFORM_COMM) {
		/* PCC fields read the shared buffer; the handler is not called. */
		struct acpi_operand_object *r = obj_desc->field.region_obj;
		u64 at = obj_desc->field.base_byte_offset;
		u32 n = (obj_desc->field.bit_length + 7) / 8;

		status = r->region.pcc_buffer && at + n <= r->region.length ? AE_OK : AE_AML_REGION_LIMIT;
		if (ACPI_SUCCESS(status))
			memcpy(dst, r->region.pcc_buffer + at, min_u32(n, length));
	} else {
		status = acpi_ex_extract_from_field(obj_desc, dst, length);
	}
	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(buf);
		return status;
	}
	if (!buf) {
		u64 v;

		memcpy(&v, scratch, sizeof(v));
		buf = acpi_ut_create_integer_object(v);
		if (!buf)
			return AE_NO_MEMORY;
	}
	*ret_buffer_desc = buf;
	return AE_OK;
}

/* The bytes a source gives a field: an Integer's, a Buffer's or a
 * String's own. */
acpi_status source_bytes(struct acpi_operand_object *source_desc, u8 scratch[8], const u8 **src, u32 *length)
{
	switch (source_desc->type) {
	case ACPI_TYPE_INTEGER:
		memcpy(scratch, &source_desc->integer, 8);
		*src = scratch;
		*length = acpi_gbl_integer_byte_width;
		return AE_OK;
	case ACPI_TYPE_BUFFER:
		*src = source_desc->buffer.pointer;
		*length = source_desc->buffer.length;
		return AE_OK;
	case ACPI_TYPE_STRING:
		*src = (const u8 *)source_desc->string.pointer;
		*length = source_desc->string.length;
		return AE_OK;
	}
	return AE_AML_OPERAND_TYPE;
}

acpi_status write_field(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc)
{
	u8 scratch[8];
	const u8 *src;
	u32 length;
	acpi_status status = source_bytes(source_desc, scratch, &src, &length);

	if (ACPI_FAILURE(status))
		return status;
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	return acpi_ex_insert_into_field(obj_desc, (void *)src, length);
}

/* A PCC field writes the shared buffer; a write to the command field of
 * the shared memory's header (bytes 12-15) hands the buffer to the
 * handler. */
acpi_status write_pcc(struct acpi_operand_object *source_desc, struct acpi_operand_object *f)
{
	struct acpi_operand_object *r = f->field.region_obj;
	u8 scratch[8];
	const u8 *src;
	u32 length;
	u32 at = f->field.base_byte_offset, n = (f->field.bit_length + 7) / 8;
	acpi_status status = source_bytes(source_desc, scratch, &src, &length);

	if (ACPI_FAILURE(status))
		return status;
	if (!r->region.pcc_buffer || (u64)at + n > r->region.length)
		return AE_AML_REGION_LIMIT;
	/* Never more than the source holds. */
	memcpy(r->region.pcc_buffer + at, src, min_u32(n, length));
	if (at < 12 || at > 15)
		return AE_OK;
	return acpi_ev_address_space_dispatch(r, f, ACPI_WRITE, 0, 8 * n, (u64 *)r->region.pcc_buffer);
}

} // namespace

extern "C" {

acpi_status acpi_ex_read_data_from_field(struct acpi_operand_object *obj_desc,
					 struct acpi_operand_object **ret_buffer_desc)
{
	if (!obj_desc)
		return AE_AML_NO_OPERAND;
	if (!ret_buffer_desc)
		return AE_BAD_PARAMETER;
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	if (is_buffer_space(region_space(obj_desc)))
		return acpi_ex_read_serial_bus(obj_desc, ret_buffer_desc);
	/* GPIO takes the lock rule around its own access. */
	bool gpio = region_space(obj_desc) == ACPI_ADR_SPACE_GPIO;

	if (!gpio)
		acpi_ex_acquire_global_lock(obj_desc->field.field_flags);
	acpi_status status = read_field(obj_desc, ret_buffer_desc);

	if (!gpio)
		acpi_ex_release_global_lock(obj_desc->field.field_flags);
	return status;
}

acpi_status acpi_ex_write_data_to_field(struct acpi_operand_object *source_desc,
					struct acpi_operand_object *obj_desc,
					struct acpi_operand_object **result_desc)
{
	if (!source_desc || !obj_desc)
		return AE_AML_NO_OPERAND;
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	u8 space = region_space(obj_desc);

	if (space == ACPI_ADR_SPACE_GPIO)
		return acpi_ex_write_gpio(source_desc, obj_desc, result_desc);
	if (is_buffer_space(space)) {
		struct acpi_operand_object *buf = nullptr;
		acpi_status status = acpi_ex_write_serial_bus(source_desc, obj_desc, &buf);

		if (result_desc)
			*result_desc = buf;
		else
			acpi_ut_remove_reference(buf);
		return status;
	}
	if (space == ACPI_ADR_SPACE_PLATFORM_COMM)
		return write_pcc(source_desc, obj_desc);
	acpi_ex_acquire_global_lock(obj_desc->field.field_flags);
	acpi_status status = write_field(source_desc, obj_desc);

	acpi_ex_release_global_lock(obj_desc->field.field_flags);
	return status;
}

} // extern "C"
