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

acpi_status read_field(struct acpi_operand_object *obj_desc, struct acpi_operand_object **ret_buffer_desc);
acpi_status write_field(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc);

u64 low_bits(u32 n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

/* A bank or index value must fit its register. */
acpi_status check_register_value(struct acpi_operand_object *reg, u64 value)
{
	u32 bits = reg->field.bit_length;

	if (bits < 64 && value > low_bits(bits)) {
		acpi_error("exfldio", __LINE__, "Index value 0x%8.8X%8.8X overflows field width 0x%X", (u32)(value >> 32),
			   (u32)value, bits);
		return AE_AML_REGISTER_LIMIT;
	}
	return AE_OK;
}

} // namespace

extern "C" {

/* One datum of a field at byte offset, in the field's access width; a
 * read without a place for the value reads into a scratch datum. */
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

		if (offset + width > buf->buffer.length)
			return AE_AML_BUFFER_LIMIT;
		if (function == ACPI_READ)
			*value = buf->buffer.pointer[offset];
		else
			buf->buffer.pointer[offset] = (u8)*value;
		return AE_OK;
	}
	case ACPI_TYPE_LOCAL_BANK_FIELD: {
		/* Select the bank, then reach the region as a region field does. */
		acpi_status status = check_register_value(f->field.aux_obj, f->field.value);

		if (ACPI_FAILURE(status))
			return status;
		struct acpi_operand_object *bank = acpi_ut_create_integer_object(f->field.value);

		if (!bank)
			return AE_NO_MEMORY;
		status = write_field(bank, f->field.aux_obj);

		acpi_ut_remove_reference(bank);
		if (ACPI_FAILURE(status))
			return status;
	}
		[[fallthrough]];
	case ACPI_TYPE_LOCAL_REGION_FIELD: {
		struct acpi_operand_object *r = f->field.region_obj;

		if ((u64)offset + width > r->region.length) {
			acpi_error("exfldio", __LINE__, "Field Base+Offset+Width %u+%u is beyond end of region (length %u)",
				   offset, width, r->region.length);
			return AE_AML_REGION_LIMIT;
		}
		return acpi_ev_address_space_dispatch(r, function, offset, width * 8, value);
	}
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		/* The index register takes the datum's offset; the data register
		 * then moves the datum. */
		acpi_status status = check_register_value(f->field.aux_obj, offset);

		if (ACPI_FAILURE(status))
			return status;
		struct acpi_operand_object *idx = acpi_ut_create_integer_object(offset);

		if (!idx)
			return AE_NO_MEMORY;
		status = write_field(idx, f->field.aux_obj);

		acpi_ut_remove_reference(idx);
		if (ACPI_FAILURE(status))
			return status;
		struct acpi_operand_object *data = f->field.region_obj;

		if (function == ACPI_READ) {
			struct acpi_operand_object *v;

			status = read_field(data, &v);
			if (ACPI_FAILURE(status))
				return status;
			*value = v->type == ACPI_TYPE_INTEGER ? v->integer : 0;
			acpi_ut_remove_reference(v);
			return AE_OK;
		}
		struct acpi_operand_object *v = acpi_ut_create_integer_object(*value);

		if (!v)
			return AE_NO_MEMORY;
		status = write_field(v, data);
		acpi_ut_remove_reference(v);
		return status;
	}
	}
	acpi_error("exfldio", __LINE__, "Wrong object type in field I/O %u", f->type);
	return AE_AML_INTERNAL;
}

/* The field's bits into buf, which must hold the whole field. */
acpi_status acpi_ex_extract_from_field(struct acpi_operand_object *f, void *buffer, u32 length)
{
	u32 width_bits = f->field.access_byte_width * 8;
	u32 bit = f->field.bit_offset, left = f->field.bit_length, out = 0;
	u8 *buf = (u8 *)buffer;

	if (length < (left + 7) / 8) {
		acpi_error("exfldio", __LINE__, "Field size %u (bits) is too large for buffer (%u)", left, length);
		return AE_BUFFER_OVERFLOW;
	}
	memset(buf, 0, length);

	while (left) {
		u32 datum_bit = bit % width_bits;
		u32 offset = (bit - datum_bit) / 8;
		u32 n = width_bits - datum_bit < left ? width_bits - datum_bit : left;
		u64 v;
		acpi_status status = acpi_ex_field_datum_io(f, offset, &v, ACPI_READ);

		if (ACPI_FAILURE(status))
			return status;
		v = (v >> datum_bit) & low_bits(n);
		for (u32 i = 0; i < n; i++, out++)
			if (v & (1ULL << i) && out / 8 < length)
				buf[out / 8] |= (u8)(1U << (out % 8));
		bit += n;
		left -= n;
	}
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
			acpi_error("exfldio", __LINE__, "Unknown UpdateRule value: 0x%X", rule);
			return AE_AML_OPERAND_VALUE;
		}
	}
	return acpi_ex_field_datum_io(f, offset, &merged, ACPI_WRITE);
}

/* The field is written whole: bytes beyond length are written as 0. */
acpi_status acpi_ex_insert_into_field(struct acpi_operand_object *f, void *buffer, u32 length)
{
	u32 width_bits = f->field.access_byte_width * 8;
	u32 bit = f->field.bit_offset, left = f->field.bit_length, in = 0;
	const u8 *buf = (const u8 *)buffer;

	while (left) {
		u32 datum_bit = bit % width_bits;
		u32 offset = (bit - datum_bit) / 8;
		u32 n = width_bits - datum_bit < left ? width_bits - datum_bit : left;
		u64 mask = low_bits(n) << datum_bit, v = 0;

		for (u32 i = 0; i < n; i++, in++)
			if (in / 8 < length && (buf[in / 8] >> (in % 8)) & 1)
				v |= 1ULL << i;
		v <<= datum_bit;
		acpi_status status = acpi_ex_write_with_update_rule(f, mask, v, offset);

		if (ACPI_FAILURE(status))
			return status;
		bit += n;
		left -= n;
	}
	return AE_OK;
}

} // extern "C"

namespace {

/* An Integer when the field fits one, else a Buffer. The index, data and
 * bank registers of a field are moved through here, inside the access of
 * their field and its lock. */
acpi_status read_field(struct acpi_operand_object *obj_desc, struct acpi_operand_object **ret_buffer_desc)
{
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	u32 bits = obj_desc->field.bit_length;
	u32 length = (bits + 7) / 8;
	u8 scratch[8] = {};
	struct acpi_operand_object *buf = nullptr;
	u8 *dst = scratch;

	if (bits > acpi_gbl_integer_bit_width) {
		buf = acpi_ut_create_buffer_object(length);
		if (!buf)
			return AE_NO_MEMORY;
		dst = buf->buffer.pointer;
	}
	acpi_status status = acpi_ex_extract_from_field(obj_desc, dst, buf ? length : sizeof(scratch));

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(buf);
		return status;
	}
	if (!buf) {
		u64 v = 0;

		for (u32 i = 0; i < 8; i++)
			v |= (u64)scratch[i] << (8 * i);
		buf = acpi_ut_create_integer_object(v);
		if (!buf)
			return AE_NO_MEMORY;
	}
	*ret_buffer_desc = buf;
	return AE_OK;
}

acpi_status write_field(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc)
{
	u8 scratch[8];
	const u8 *src;
	u32 length;

	switch (source_desc->type) {
	case ACPI_TYPE_INTEGER:
		for (u32 i = 0; i < 8; i++)
			scratch[i] = (u8)(source_desc->integer >> (8 * i));
		src = scratch;
		length = acpi_gbl_integer_byte_width;
		break;
	case ACPI_TYPE_BUFFER:
		src = source_desc->buffer.pointer;
		length = source_desc->buffer.length;
		break;
	case ACPI_TYPE_STRING:
		src = (const u8 *)source_desc->string.pointer;
		length = source_desc->string.length;
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	return acpi_ex_insert_into_field(obj_desc, (void *)src, length);
}

} // namespace

extern "C" {

acpi_status acpi_ex_read_data_from_field(struct acpi_operand_object *obj_desc,
					 struct acpi_operand_object **ret_buffer_desc)
{
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	acpi_ex_acquire_global_lock(obj_desc->field.field_flags);
	acpi_status status = read_field(obj_desc, ret_buffer_desc);

	acpi_ex_release_global_lock(obj_desc->field.field_flags);
	return status;
}

acpi_status acpi_ex_write_data_to_field(struct acpi_operand_object *source_desc,
					struct acpi_operand_object *obj_desc)
{
	if (!acpi_ex_is_field_unit(obj_desc))
		return AE_AML_OPERAND_TYPE;
	acpi_ex_acquire_global_lock(obj_desc->field.field_flags);
	acpi_status status = write_field(source_desc, obj_desc);

	acpi_ex_release_global_lock(obj_desc->field.field_flags);
	return status;
}

} // extern "C"
