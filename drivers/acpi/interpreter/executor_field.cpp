// Operation regions and fields: the address-space handlers, and reading
// and writing region, bank, index and buffer fields datum by datum in
// their access width.
//
// Handlers are kept per address space for the whole namespace: a handler
// installed on any node serves every region of its space. Caller holds
// the interpreter mutex.
#include "internal.h"

#include <korvu/acpi.h>

#include <korvu/io.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

struct space_handler {
	acpi_adr_space_handler handler;
	void *context;
	bool is_default;
};

/* Indexed by space ID; 0x7e and 0x7f are folded to the end. */
struct space_handler acpi_gbl_space_handlers[ACPI_NUM_PREDEFINED_REGIONS];

int space_slot(u8 space_id) { return space_id < ACPI_NUM_PREDEFINED_REGIONS ? space_id : -1; }

acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *,
			   void *)
{
	u32 bytes = bit_width / 8;
	/* AML runs after boot too, where only lasting mappings serve. */
	void *va = (void *)ioremap(address, bytes);

	if (!va)
		return AE_NO_MEMORY;
	if (function == ACPI_READ)
		*value = acpi_mem_read_width(va, bit_width);
	else
		acpi_mem_write_width(va, bit_width, *value);
	iounmap(va);
	return AE_OK;
}

acpi_status io_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	u16 port = (u16)address;

	if (address > 0xffff)
		return AE_AML_ILLEGAL_ADDRESS;
	if (function == ACPI_READ)
		*value = acpi_port_read_width(port, bit_width);
	else
		acpi_port_write_width(port, bit_width, (u32)*value);
	return AE_OK;
}

/* Configuration space through the host; the region's PCI ID comes as the
 * region context and the register in the address's low 16 bits. */
acpi_status pci_config_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *,
			       void *region_context)
{
	struct acpi_pci_id *id = (struct acpi_pci_id *)region_context;
	u32 reg = (u32)address & 0xffff;

	if (!id)
		return AE_NOT_EXIST;
	if (function == ACPI_READ) {
		*value = 0;
		return acpi_os_read_pci_configuration(id, reg, value, bit_width);
	}
	if (function == ACPI_WRITE)
		return acpi_os_write_pci_configuration(id, reg, *value, bit_width);
	return AE_BAD_PARAMETER;
}

/* CMOS and PCI BAR target regions need no work of their own. */
acpi_status null_handler(u32, acpi_physical_address, u32, u64 *, void *, void *) { return AE_OK; }

acpi_adr_space_handler default_handler(u8 space_id)
{
	switch (space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		return memory_handler;
	case ACPI_ADR_SPACE_SYSTEM_IO:
		return io_handler;
	case ACPI_ADR_SPACE_PCI_CONFIG:
		return pci_config_handler;
	case ACPI_ADR_SPACE_CMOS:
	case ACPI_ADR_SPACE_PCI_BAR_TARGET:
		return null_handler;
	}
	return nullptr;
}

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

void acpi_ev_install_region_handlers(void)
{
	for (u8 id = 0; id < ACPI_NUM_PREDEFINED_REGIONS; id++) {
		struct space_handler *h = &acpi_gbl_space_handlers[id];

		if (!h->handler) {
			h->handler = default_handler(id);
			h->context = nullptr;
			h->is_default = true;
		}
	}
}

bool acpi_ev_has_space_handler(u8 space_id)
{
	int slot = space_slot(space_id);

	return slot >= 0 && acpi_gbl_space_handlers[slot].handler;
}

/* Handlers serve the whole namespace here, so every node sees the same. */
bool acpi_ev_has_default_handler(struct acpi_namespace_node *node, u8 space_id)
{
	int slot = space_slot(space_id);

	return slot >= 0 && acpi_gbl_space_handlers[slot].handler && acpi_gbl_space_handlers[slot].is_default;
}

static acpi_status acpi_install_address_space_handler_internal(acpi_handle device, u8 space_id,
							       acpi_adr_space_handler handler, void *context,
							       bool run_reg)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);
	int slot = space_slot(space_id);

	if (!device || !node || slot < 0)
		return AE_BAD_PARAMETER;
	if (node != acpi_gbl_root_node && node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR &&
	    node->type != ACPI_TYPE_THERMAL)
		return AE_BAD_PARAMETER;
	if (!handler) {
		handler = default_handler(space_id);
		if (!handler)
			return AE_BAD_PARAMETER;
	}
	acpi_ex_enter_interpreter();
	struct space_handler *h = &acpi_gbl_space_handlers[slot];
	acpi_status status = AE_OK;

	if (h->handler == handler && !h->is_default)
		status = AE_SAME_HANDLER;
	else if (h->handler && !h->is_default)
		status = AE_ALREADY_EXISTS;
	else {
		h->handler = handler;
		h->context = context;
		h->is_default = handler == default_handler(space_id);
	}
	acpi_ex_exit_interpreter();
	if (ACPI_SUCCESS(status) && run_reg)
		acpi_ev_execute_reg_methods(node, ACPI_UINT32_MAX, space_id, ACPI_REG_CONNECT);
	return status;
}

acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context)
{
	return acpi_install_address_space_handler_internal(device, space_id, handler, context, true);
}

acpi_status acpi_install_address_space_handler_no_reg(acpi_handle device, u8 space_id,
						      acpi_adr_space_handler handler, acpi_adr_space_setup setup,
						      void *context)
{
	return acpi_install_address_space_handler_internal(device, space_id, handler, context, false);
}

/* The regions of the space hear of the disconnection while the handler
 * still serves them. */
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);
	int slot = space_slot(space_id);

	if (!device || !node || !handler || slot < 0)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	struct space_handler *h = &acpi_gbl_space_handlers[slot];
	bool installed = h->handler == handler;

	acpi_ex_exit_interpreter();
	if (!installed)
		return AE_NOT_EXIST;
	acpi_ev_execute_reg_methods(node, ACPI_UINT32_MAX, space_id, ACPI_REG_DISCONNECT);
	acpi_ex_enter_interpreter();
	acpi_status status = AE_NOT_EXIST;

	if (h->handler == handler) {
		h->handler = default_handler(space_id);
		h->context = nullptr;
		h->is_default = true;
		status = AE_OK;
	}
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_ev_address_space_dispatch(struct acpi_operand_object *region_obj, u32 function,
					   u32 region_offset, u32 bit_width, u64 *value)
{
	u8 space = region_obj->region.space_id;
	int slot = space_slot(space);
	struct space_handler *h = slot >= 0 ? &acpi_gbl_space_handlers[slot] : nullptr;

	if (!h || !h->handler) {
		acpi_error("evregion", __LINE__, "No handler for Region [%4.4s] (%p) [%s]",
			   region_obj->region.node ? region_obj->region.node->name.ascii : "????", region_obj,
			   acpi_ut_get_region_name(space));
		return AE_NOT_EXIST;
	}
	u64 address = region_obj->region.address + region_offset;
	struct acpi_pci_id pci_id;
	void *region_context = nullptr;

	if (space == ACPI_ADR_SPACE_PCI_CONFIG) {
		acpi_status status = pci_region_id(region_obj, &pci_id);

		if (ACPI_FAILURE(status))
			return status;
		region_context = &pci_id;
	}
	acpi_status status = h->handler(function, address, bit_width, value, h->context, region_context);

	if (ACPI_FAILURE(status))
		acpi_exception("evregion", __LINE__, status, "Returned by Handler for [%s]",
			       acpi_ut_get_region_name(space));
	return status;
}

} // extern "C"

namespace {

acpi_status read_field(struct acpi_operand_object *obj_desc, struct acpi_operand_object **ret_buffer_desc);
acpi_status write_field(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc);

/* One datum of a field at byte offset, in the field's access width. */
acpi_status datum_io(struct acpi_operand_object *f, u32 function, u32 offset, u64 *value)
{
	u32 width = f->field.access_byte_width;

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
		struct acpi_operand_object *bank = acpi_ut_create_integer_object(f->field.value);

		if (!bank)
			return AE_NO_MEMORY;
		acpi_status status = write_field(bank, f->field.aux_obj);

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
		if (function == ACPI_READ)
			*value = 0;
		return acpi_ev_address_space_dispatch(r, function, offset, width * 8, value);
	}
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		/* The index register takes the datum's offset; the data register
		 * then moves the datum. */
		struct acpi_operand_object *idx = acpi_ut_create_integer_object(offset);

		if (!idx)
			return AE_NO_MEMORY;
		acpi_status status = write_field(idx, f->field.aux_obj);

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
	return AE_AML_OPERAND_TYPE;
}

u64 low_bits(u32 n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

/* The field's bits into buf (length bytes, zeroed by the caller). */
acpi_status extract(struct acpi_operand_object *f, u8 *buf, u32 length)
{
	u32 width_bits = f->field.access_byte_width * 8;
	u32 bit = f->field.bit_offset, left = f->field.bit_length, out = 0;

	while (left) {
		u32 datum_bit = bit % width_bits;
		u32 offset = (bit - datum_bit) / 8;
		u32 n = width_bits - datum_bit < left ? width_bits - datum_bit : left;
		u64 v;
		acpi_status status = datum_io(f, ACPI_READ, offset, &v);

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

acpi_status insert(struct acpi_operand_object *f, const u8 *buf, u32 length)
{
	u32 width_bits = f->field.access_byte_width * 8;
	u32 bit = f->field.bit_offset, left = f->field.bit_length, in = 0;
	u8 rule = f->field.field_flags & AML_FIELD_UPDATE_RULE_MASK;

	if (f->type == ACPI_TYPE_BUFFER_FIELD)
		rule = AML_FIELD_UPDATE_PRESERVE;
	while (left) {
		u32 datum_bit = bit % width_bits;
		u32 offset = (bit - datum_bit) / 8;
		u32 n = width_bits - datum_bit < left ? width_bits - datum_bit : left;
		u64 mask = low_bits(n) << datum_bit, v = 0, merged;

		for (u32 i = 0; i < n; i++, in++)
			if (in / 8 < length && (buf[in / 8] >> (in % 8)) & 1)
				v |= 1ULL << i;
		v <<= datum_bit;
		if (mask == low_bits(width_bits))
			merged = v;
		else if (rule == AML_FIELD_UPDATE_WRITE_AS_ONES)
			merged = (low_bits(width_bits) & ~mask) | v;
		else if (rule == AML_FIELD_UPDATE_WRITE_AS_ZEROS)
			merged = v;
		else {
			u64 cur;
			acpi_status status = datum_io(f, ACPI_READ, offset, &cur);

			if (ACPI_FAILURE(status))
				return status;
			merged = (cur & ~mask) | v;
		}
		acpi_status status = datum_io(f, ACPI_WRITE, offset, &merged);

		if (ACPI_FAILURE(status))
			return status;
		bit += n;
		left -= n;
	}
	return AE_OK;
}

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
	acpi_status status = extract(obj_desc, dst, buf ? length : sizeof(scratch));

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
	return insert(obj_desc, src, length);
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
