// Address-space handlers: installed on namespace nodes (the root, devices,
// processors and thermal zones), each region served by the nearest
// handler of its space at or above its scope, set up on its first access
// and deactivated when it leaves its handler; and the interpreter's own
// handlers of system memory, system I/O, PCI configuration, CMOS and PCI
// BAR target space.
//
// Handler lists and region lists change with the interpreter held, which
// every region access, setup and handler call holds too. A handler belongs to its node's object
// (the root's list is kept here, as the root has no object); a region
// leaves its handler's list when either goes.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/io.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

struct acpi_address_handler {
	u8 space_id;
	u8 handler_flags;
	acpi_adr_space_handler handler;
	acpi_adr_space_setup setup;
	struct acpi_namespace_node *node;
	void *context;
	struct acpi_operand_object *region_list; /* newest first */
	struct acpi_address_handler *next;	 /* the node's next handler */
};

/* A handler the interpreter installed itself. */
#define ACPI_ADDR_HANDLER_DEFAULT_INSTALLED 0x01

/* One mapping never covers more than this. */
#define ACPI_MEM_MAPPING_MAX 4096

extern "C" {
static struct acpi_address_handler *acpi_gbl_root_handler_list;
}

namespace {

/* ---- the interpreter's handlers and their setups ---- */

acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *,
			   void *region_context)
{
	auto *ctx = (struct acpi_mem_space_context *)region_context;
	u32 bytes = bit_width / 8;

	if (bit_width != 8 && bit_width != 16 && bit_width != 32 && bit_width != 64) {
		acpi_error("exregion", __LINE__, "Invalid SystemMemory width %u", bit_width);
		return AE_AML_OPERAND_VALUE;
	}
	if (!ctx)
		return AE_NOT_EXIST;
	auto covers = [&](const struct acpi_mem_mapping *mm) {
		return mm && address >= mm->physical_address && address + bytes <= mm->physical_address + mm->length;
	};
	struct acpi_mem_mapping *mm = ctx->cur_mm;

	if (!covers(mm)) {
		for (mm = ctx->first_mm; mm && !covers(mm); mm = mm->next_mm)
			;
	}
	if (!mm) {
		/* Up to the region's end, at most a page, never less than the
		 * access: an access may reach a little past a short region. */
		u64 to_end = ctx->address + ctx->length > address ? ctx->address + ctx->length - address : 0;
		acpi_size length = (acpi_size)max_t(u64, min_t(u64, to_end, ACPI_MEM_MAPPING_MAX), bytes);

		mm = (struct acpi_mem_mapping *)kzalloc(sizeof(*mm), GFP_KERNEL);
		if (!mm) {
			acpi_error("exregion", __LINE__, "Unable to save memory mapping at 0x%8.8X%8.8X, size %u",
				   (u32)(address >> 32), (u32)address, (u32)length);
			return AE_NO_MEMORY;
		}
		/* AML runs after boot too, where only lasting mappings serve. */
		mm->logical_address = (u8 *)ioremap(address, length);
		if (!mm->logical_address) {
			acpi_error("exregion", __LINE__, "Could not map memory at 0x%8.8X%8.8X, size %u",
				   (u32)(address >> 32), (u32)address, (u32)length);
			kfree(mm);
			return AE_NO_MEMORY;
		}
		mm->physical_address = address;
		mm->length = length;
		mm->next_mm = ctx->first_mm;
		ctx->first_mm = mm;
	}
	ctx->cur_mm = mm;
	u8 *va = mm->logical_address + (address - mm->physical_address);

	if (function == ACPI_READ)
		*value = acpi_mem_read_width(va, bit_width);
	else if (function == ACPI_WRITE)
		acpi_mem_write_width(va, bit_width, *value);
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status memory_setup(acpi_handle handle, u32 function, void *, void **region_context)
{
	auto *region = (struct acpi_operand_object *)handle;
	auto *ctx = (struct acpi_mem_space_context *)*region_context;

	if (function == ACPI_REGION_DEACTIVATE) {
		while (ctx && ctx->first_mm) {
			struct acpi_mem_mapping *mm = ctx->first_mm;

			ctx->first_mm = mm->next_mm;
			iounmap(mm->logical_address);
			kfree(mm);
		}
		kfree(ctx);
		*region_context = nullptr;
		return AE_OK;
	}
	ctx = (struct acpi_mem_space_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return AE_NO_MEMORY;
	ctx->address = region->region.address;
	ctx->length = region->region.length;
	*region_context = ctx;
	return AE_OK;
}

acpi_status io_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	u32 v = 0;
	acpi_status status;

	if (function == ACPI_READ) {
		status = acpi_hw_read_port(address, &v, bit_width);
		*value = v;
	} else if (function == ACPI_WRITE) {
		status = acpi_hw_write_port(address, (u32)*value, bit_width);
	} else {
		status = AE_BAD_PARAMETER;
	}
	return status;
}

/* The handler's context serves every region. */
acpi_status default_setup(acpi_handle, u32 function, void *handler_context, void **region_context)
{
	*region_context = function == ACPI_REGION_DEACTIVATE ? nullptr : handler_context;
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

acpi_status pci_config_setup(acpi_handle handle, u32 function, void *, void **region_context)
{
	auto *region = (struct acpi_operand_object *)handle;

	if (function == ACPI_REGION_DEACTIVATE) {
		kfree(*region_context);
		*region_context = nullptr;
		return AE_OK;
	}
	auto *id = (struct acpi_pci_id *)kzalloc(sizeof(struct acpi_pci_id), GFP_KERNEL);

	if (!id)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ex_pci_region_id(region, id);

	if (ACPI_FAILURE(status)) {
		kfree(id);
		return status;
	}
	*region_context = id;
	return AE_OK;
}

/* CMOS and PCI BAR target regions need no work of their own. */
acpi_status null_handler(u32, acpi_physical_address, u32, u64 *, void *, void *) { return AE_OK; }
acpi_status null_setup(acpi_handle, u32, void *, void **) { return AE_OK; }

struct default_pair {
	acpi_adr_space_handler handler;
	acpi_adr_space_setup setup;
};

struct default_pair default_handler(u8 space_id)
{
	switch (space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		return {memory_handler, memory_setup};
	case ACPI_ADR_SPACE_SYSTEM_IO:
		return {io_handler, default_setup};
	case ACPI_ADR_SPACE_PCI_CONFIG:
		return {pci_config_handler, pci_config_setup};
	case ACPI_ADR_SPACE_CMOS:
	case ACPI_ADR_SPACE_PCI_BAR_TARGET:
		return {null_handler, null_setup};
	}
	return {nullptr, nullptr};
}

/* ---- handler lists ---- */

bool handler_node(const struct acpi_namespace_node *node)
{
	return node == acpi_gbl_root_node || node->type == ACPI_TYPE_DEVICE || node->type == ACPI_TYPE_PROCESSOR ||
	       node->type == ACPI_TYPE_THERMAL;
}

/* The node's list of handlers; with create, a node without an object
 * gets one of its type. Null for nodes that hold no handlers. */
struct acpi_address_handler **handler_list(struct acpi_namespace_node *node, bool create)
{
	if (node == acpi_gbl_root_node)
		return &acpi_gbl_root_handler_list;
	if (!handler_node(node))
		return nullptr;
	struct acpi_operand_object *obj = acpi_ns_get_attached_object(node);

	if (!obj && create) {
		obj = acpi_ut_create_internal_object(node->type);
		if (!obj)
			return nullptr;
		acpi_ns_attach_object(node, obj, node->type);
		acpi_ut_remove_reference(obj);
	}
	return obj && obj->type == node->type ? &obj->device.address_handlers : nullptr;
}

struct acpi_address_handler *find_handler(struct acpi_address_handler *list, u8 space_id)
{
	for (; list; list = list->next)
		if (list->space_id == space_id)
			return list;
	return nullptr;
}

/* The nearest handler of the region's space at or above its scope. */
struct acpi_address_handler *nearest_handler(struct acpi_operand_object *region)
{
	struct acpi_namespace_node *n = region->region.node ? region->region.node->parent : acpi_gbl_root_node;

	for (; n; n = n->parent) {
		struct acpi_address_handler **list = handler_list(n, false);
		struct acpi_address_handler *h = list ? find_handler(*list, region->region.space_id) : nullptr;

		if (h)
			return h;
	}
	return find_handler(acpi_gbl_root_handler_list, region->region.space_id);
}

void attach_region(struct acpi_address_handler *handler, struct acpi_operand_object *region)
{
	region->region.handler = handler;
	region->region.next_region = handler->region_list;
	handler->region_list = region;
}

} // namespace

extern "C" {

/* The region leaves its handler: deactivated if it was set up. Its _REG
 * is the caller's. Caller holds the interpreter. */
void acpi_ev_detach_region(struct acpi_operand_object *region_obj)
{
	struct acpi_address_handler *h = region_obj->region.handler;

	if (!h)
		return;
	for (struct acpi_operand_object **link = &h->region_list; *link; link = &(*link)->region.next_region) {
		if (*link == region_obj) {
			*link = region_obj->region.next_region;
			break;
		}
	}
	struct acpi_operand_object *extra = acpi_ns_get_secondary_object(region_obj);

	if ((region_obj->flags & AOPOBJ_SETUP_COMPLETE) && extra) {
		acpi_status status = h->setup((acpi_handle)region_obj, ACPI_REGION_DEACTIVATE, h->context,
					      &extra->extra.region_context);

		if (ACPI_FAILURE(status))
			acpi_exception("evrgnini", __LINE__, status, "from region handler - deactivate, [%s]",
				       acpi_ut_get_region_name(region_obj->region.space_id));
		region_obj->flags &= ~AOPOBJ_SETUP_COMPLETE;
	}
	if (extra)
		extra->extra.region_context = nullptr;
	region_obj->region.handler = nullptr;
	region_obj->region.next_region = nullptr;
}

/* Caller holds the interpreter. */
acpi_status acpi_ev_attach_region(struct acpi_address_handler *handler_obj, struct acpi_operand_object *region_obj)
{
	if (region_obj->region.handler)
		return AE_ALREADY_EXISTS;
	attach_region(handler_obj, region_obj);
	return AE_OK;
}

/* Whether a handler serves the region, which is attached to it if it was
 * not yet. Caller holds the interpreter. */
bool acpi_ev_region_has_handler(struct acpi_operand_object *region_obj)
{
	if (!region_obj->region.handler) {
		struct acpi_address_handler *h = nearest_handler(region_obj);

		if (h)
			attach_region(h, region_obj);
	}
	return region_obj->region.handler != nullptr;
}

bool acpi_ev_has_default_handler(struct acpi_namespace_node *node, u8 space_id)
{
	struct acpi_address_handler **list = node ? handler_list(node, false) : nullptr;
	struct acpi_address_handler *h = list ? find_handler(*list, space_id) : nullptr;

	return h && (h->handler_flags & ACPI_ADDR_HANDLER_DEFAULT_INSTALLED);
}

/* The regions of the space below node move to a handler installed there,
 * unless a device between keeps its own. Caller holds the interpreter. */
static void acpi_ev_move_regions(struct acpi_namespace_node *top, struct acpi_address_handler *handler)
{
	struct acpi_namespace_node *n = top->child;

	while (n) {
		struct acpi_address_handler **list = n != top ? handler_list(n, false) : nullptr;
		bool own = list && find_handler(*list, handler->space_id);
		struct acpi_operand_object *r = n->type == ACPI_TYPE_REGION ? n->object : nullptr;

		if (r && r->region.space_id == handler->space_id && r->region.handler != handler) {
			acpi_ev_detach_region(r);
			attach_region(handler, r);
		}
		if (n->child && !own) {
			n = n->child;
			continue;
		}
		while (n != top && !n->peer)
			n = n->parent;
		n = n == top ? nullptr : n->peer;
	}
}

/* Caller holds the interpreter. */
acpi_status acpi_ev_install_space_handler(struct acpi_namespace_node *node, u8 space_id,
					  acpi_adr_space_handler handler, acpi_adr_space_setup setup, void *context)
{
	u8 flags = 0;

	if (!node || !handler_node(node))
		return AE_BAD_PARAMETER;
	if (handler == ACPI_DEFAULT_HANDLER) {
		struct default_pair d = default_handler(space_id);

		if (!d.handler)
			return AE_BAD_PARAMETER;
		handler = d.handler;
		setup = d.setup;
		flags = ACPI_ADDR_HANDLER_DEFAULT_INSTALLED;
	}
	if (!setup)
		setup = default_setup;
	struct acpi_address_handler **list = handler_list(node, true);

	if (!list)
		return AE_NO_MEMORY;
	struct acpi_address_handler *h = find_handler(*list, space_id);

	if (h)
		return h->handler == handler ? AE_SAME_HANDLER : AE_ALREADY_EXISTS;
	h = (struct acpi_address_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return AE_NO_MEMORY;
	h->space_id = space_id;
	h->handler_flags = flags;
	h->handler = handler;
	h->setup = setup;
	h->node = node;
	h->context = context;
	h->next = *list;
	*list = h;
	acpi_ev_move_regions(node, h);
	return AE_OK;
}

/* Every region of the node's handlers leaves them, and the handlers go:
 * the node's object is deleted. Caller holds the interpreter. */
void acpi_ev_delete_address_handlers(struct acpi_address_handler **list)
{
	while (*list) {
		struct acpi_address_handler *h = *list;

		while (h->region_list)
			acpi_ev_detach_region(h->region_list);
		*list = h->next;
		kfree(h);
	}
}

void acpi_ev_install_region_handlers(void)
{
	static const u8 default_spaces[] = {ACPI_ADR_SPACE_SYSTEM_MEMORY, ACPI_ADR_SPACE_SYSTEM_IO,
					    ACPI_ADR_SPACE_PCI_CONFIG, ACPI_ADR_SPACE_CMOS,
					    ACPI_ADR_SPACE_PCI_BAR_TARGET};

	/* A host handler installed before stays. */
	for (u8 space_id : default_spaces)
		acpi_ev_install_space_handler(acpi_gbl_root_node, space_id, ACPI_DEFAULT_HANDLER, nullptr, nullptr);
}

/* The root's handlers go with the namespace. Caller holds the
 * interpreter. */
void acpi_ev_terminate_region_handlers(void) { acpi_ev_delete_address_handlers(&acpi_gbl_root_handler_list); }

static acpi_status acpi_install_address_space_handler_internal(acpi_handle device, u8 space_id,
							       acpi_adr_space_handler handler,
							       acpi_adr_space_setup setup, void *context, bool run_reg)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);

	if (!device || !node)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_install_space_handler(node, space_id, handler, setup, context);

	acpi_ex_exit_interpreter();
	if (ACPI_SUCCESS(status) && run_reg)
		acpi_ev_execute_reg_methods(node, ACPI_UINT32_MAX, space_id, ACPI_REG_CONNECT);
	return status;
}

acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context)
{
	return acpi_install_address_space_handler_internal(device, space_id, handler, setup, context, true);
}

acpi_status acpi_install_address_space_handler_no_reg(acpi_handle device, u8 space_id,
						      acpi_adr_space_handler handler, acpi_adr_space_setup setup,
						      void *context)
{
	return acpi_install_address_space_handler_internal(device, space_id, handler, setup, context, false);
}

/* The regions hear of the disconnection while the handler still serves
 * them, then leave it. */
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);

	if (!device || !node || !handler_node(node))
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	struct acpi_address_handler **list = handler_list(node, false);
	struct acpi_address_handler *h = list ? find_handler(*list, space_id) : nullptr;
	acpi_status status = !list ? AE_NOT_EXIST : !h ? AE_NOT_EXIST : h->handler != handler ? AE_BAD_PARAMETER : AE_OK;

	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(status))
		return status;
	acpi_ev_execute_reg_methods(node, ACPI_UINT32_MAX, space_id, ACPI_REG_DISCONNECT);
	acpi_ex_enter_interpreter();
	list = handler_list(node, false);
	h = list ? find_handler(*list, space_id) : nullptr;
	if (h && h->handler == handler) {
		while (h->region_list)
			acpi_ev_detach_region(h->region_list);
		for (struct acpi_address_handler **link = list; *link; link = &(*link)->next) {
			if (*link == h) {
				*link = h->next;
				break;
			}
		}
		kfree(h);
	} else {
		status = AE_NOT_EXIST;
	}
	acpi_ex_exit_interpreter();
	return status;
}

/* Caller holds the interpreter, which handlers and setups run with, as
 * the executor keeps the objects of the access in use meanwhile. */
acpi_status acpi_ev_address_space_dispatch(struct acpi_operand_object *region_obj, struct acpi_operand_object *field_obj,
					   u32 function, u32 region_offset, u32 bit_width, u64 *value)
{
	u8 space = region_obj->region.space_id;
	struct acpi_operand_object *extra = acpi_ns_get_secondary_object(region_obj);

	if (!acpi_ev_region_has_handler(region_obj) || !extra) {
		acpi_error("evregion", __LINE__, "No handler for Region [%4.4s] (%p) [%s]",
			   region_obj->region.node ? region_obj->region.node->name.ascii : "????", region_obj,
			   acpi_ut_get_region_name(space));
		return AE_NOT_EXIST;
	}
	struct acpi_address_handler *h = region_obj->region.handler;

	if (!(region_obj->flags & AOPOBJ_SETUP_COMPLETE)) {
		void *region_context = nullptr;

		/* The setup of these spaces learns the region from the
		 * handler's context. */
		if (h->context && field_obj && space == ACPI_ADR_SPACE_PLATFORM_COMM) {
			struct acpi_pcc_info *pcc = (struct acpi_pcc_info *)h->context;

			pcc->internal_buffer = region_obj->region.pcc_buffer;
			pcc->length = (u16)region_obj->region.length;
			pcc->subspace_id = (u8)region_obj->region.address;
		} else if (h->context && space == ACPI_ADR_SPACE_FIXED_HARDWARE) {
			struct acpi_ffh_info *ffh = (struct acpi_ffh_info *)h->context;

			ffh->offset = region_obj->region.address;
			ffh->length = region_obj->region.length;
		}
		acpi_status status = h->setup((acpi_handle)region_obj, ACPI_REGION_ACTIVATE, h->context, &region_context);

		if (ACPI_FAILURE(status)) {
			acpi_exception("evregion", __LINE__, status, "During region initialization: [%s]",
				       acpi_ut_get_region_name(space));
			return status;
		}
		region_obj->flags |= AOPOBJ_SETUP_COMPLETE;
		if (!extra->extra.region_context)
			extra->extra.region_context = region_context;
	}
	acpi_physical_address address = region_obj->region.address + region_offset;

	/* Serial buses and pins are reached through the field's Connection;
	 * the handler finds it in its context (the interpreter, held across
	 * the call, keeps accesses from overlapping). A pin field is
	 * addressed by its first pin and sized in pins. */
	if (h->context && field_obj && field_obj->type == ACPI_TYPE_LOCAL_REGION_FIELD &&
	    (space == ACPI_ADR_SPACE_GSBUS || space == ACPI_ADR_SPACE_GPIO)) {
		struct acpi_connection_info *conn = (struct acpi_connection_info *)h->context;

		conn->connection = field_obj->field.resource_buffer;
		conn->length = field_obj->field.resource_length;
		conn->access_length = field_obj->field.access_length;
		if (space == ACPI_ADR_SPACE_GPIO) {
			address = field_obj->field.pin_number_index;
			bit_width = field_obj->field.bit_length;
		}
	}
	acpi_status status =
		h->handler(function, address, bit_width, value, h->context, extra->extra.region_context);

	if (ACPI_FAILURE(status)) {
		acpi_exception("evregion", __LINE__, status, "Returned by Handler for [%s]",
			       acpi_ut_get_region_name(space));
		if (space == ACPI_ADR_SPACE_EC && status == AE_TIME)
			acpi_error("evregion", __LINE__, "Timeout from EC hardware or EC device driver");
	}
	return status;
}

} // extern "C"
