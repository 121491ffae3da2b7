// The GPE blocks: the two of the FADT and those of GPE block devices,
// grouped by the interrupt line they are wired to, with the _Lxx and
// _Exx methods that serve their GPEs, their status and enable registers,
// and the operations on whole blocks that sleep and shutdown use.
//
// Interrupt records and blocks are appended and unlinked under
// acpi_gbl_gpe_lock, and created and deleted with the interpreter held.
// Detection at interrupt level drops the lock around each GPE, so a block
// is freed only once no detection pass that may still see it is running.
#include "events_gpe.h"

#include <korvu/acpi.h>
#include <korvu/io.h>
#include <arch/special_insns.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

DEFINE_RAW_SPINLOCK(acpi_gbl_gpe_lock);

struct acpi_gpe_xrupt_info *acpi_gbl_gpe_xrupt_list_head;
struct acpi_gpe_block_info *acpi_gbl_gpe_fadt_blocks[2];
struct acpi_namespace_node *acpi_gbl_fadt_gpe_device;
u8 acpi_gbl_all_gpes_initialized;
u64 acpi_gbl_xgpe0_block_logical_address, acpi_gbl_xgpe1_block_logical_address;
u32 acpi_current_gpe_count;

/* Detection passes running with the lock dropped; changed under it. */
static u32 acpi_gbl_gpe_detect_passes;

static const char evgpeblk[] = "evgpeblk";

/* ---- registers ---- */

acpi_status acpi_hw_gpe_read(u64 *value, struct acpi_gpe_address *reg)
{
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		*value = acpi_port_read_width((u16)reg->address, 8);
	else
		*value = readb((const volatile void *)(uintptr_t)reg->address);
	return AE_OK;
}

acpi_status acpi_hw_gpe_write(u64 value, struct acpi_gpe_address *reg)
{
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_port_write_width((u16)reg->address, 8, (u8)value);
	else
		writeb((u8)value, (volatile void *)(uintptr_t)reg->address);
	return AE_OK;
}

u32 acpi_hw_get_gpe_register_bit(struct acpi_gpe_event_info *gpe_event_info)
{
	return 1U << ((gpe_event_info->gpe_number - gpe_event_info->register_info->base_gpe_number) % 32);
}

acpi_status acpi_hw_low_set_gpe(struct acpi_gpe_event_info *gpe_event_info, u32 action)
{
	struct acpi_gpe_register_info *reg = gpe_event_info->register_info;
	u64 enable;

	if (!reg)
		return AE_NOT_EXIST;
	acpi_status status = acpi_hw_gpe_read(&enable, &reg->enable_address);

	if (ACPI_FAILURE(status))
		return status;
	u32 bit = acpi_hw_get_gpe_register_bit(gpe_event_info);

	switch (action) {
	case ACPI_GPE_CONDITIONAL_ENABLE:
		if (!(reg->enable_mask & bit))
			return AE_BAD_PARAMETER;
		[[fallthrough]];
	case ACPI_GPE_ENABLE:
		enable |= bit;
		break;
	case ACPI_GPE_DISABLE:
		enable &= ~(u64)bit;
		break;
	default:
		acpi_error("hwgpe", __LINE__, "Invalid GPE Action, %u", action);
		return AE_BAD_PARAMETER;
	}
	/* A masked GPE is never touched in hardware. */
	if (reg->mask_for_run & bit)
		return AE_OK;
	return acpi_hw_gpe_write(enable, &reg->enable_address);
}

acpi_status acpi_hw_clear_gpe(struct acpi_gpe_event_info *gpe_event_info)
{
	struct acpi_gpe_register_info *reg = gpe_event_info->register_info;

	if (!reg)
		return AE_NOT_EXIST;
	/* Writing 1 clears a status bit; the others are left alone. */
	return acpi_hw_gpe_write(acpi_hw_get_gpe_register_bit(gpe_event_info), &reg->status_address);
}

acpi_status acpi_hw_get_gpe_status(struct acpi_gpe_event_info *gpe_event_info, acpi_event_status *event_status)
{
	struct acpi_gpe_register_info *reg = gpe_event_info ? gpe_event_info->register_info : nullptr;
	u64 in_enable, in_status;

	if (!event_status)
		return AE_BAD_PARAMETER;
	if (!reg)
		return AE_NOT_EXIST;
	u32 bit = acpi_hw_get_gpe_register_bit(gpe_event_info);
	acpi_event_status local = 0;

	if (ACPI_GPE_DISPATCH_TYPE(gpe_event_info->flags) != ACPI_GPE_DISPATCH_NONE)
		local |= ACPI_EVENT_FLAG_HAS_HANDLER;
	if (reg->enable_for_run & bit)
		local |= ACPI_EVENT_FLAG_ENABLED;
	if (reg->mask_for_run & bit)
		local |= ACPI_EVENT_FLAG_MASKED;
	if (reg->enable_for_wake & bit)
		local |= ACPI_EVENT_FLAG_WAKE_ENABLED;
	acpi_status status = acpi_hw_gpe_read(&in_enable, &reg->enable_address);

	if (ACPI_SUCCESS(status))
		status = acpi_hw_gpe_read(&in_status, &reg->status_address);
	if (ACPI_FAILURE(status))
		return status;
	if (in_enable & bit)
		local |= ACPI_EVENT_FLAG_ENABLE_SET;
	if (in_status & bit)
		local |= ACPI_EVENT_FLAG_STATUS_SET;
	*event_status = local;
	return AE_OK;
}

/* ---- whole blocks ---- */

acpi_status acpi_hw_disable_gpe_block(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block, void *)
{
	for (u32 i = 0; i < gpe_block->register_count; i++) {
		struct acpi_gpe_register_info *reg = &gpe_block->register_info[i];
		acpi_status status = acpi_hw_gpe_write(0x00, &reg->enable_address);

		if (ACPI_FAILURE(status))
			return status;
		reg->enable_mask = 0;
	}
	return AE_OK;
}

acpi_status acpi_hw_clear_gpe_block(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block, void *)
{
	for (u32 i = 0; i < gpe_block->register_count; i++) {
		acpi_status status = acpi_hw_gpe_write(0xff, &gpe_block->register_info[i].status_address);

		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

/* Registers without run-time GPEs are left alone: every GPE is taken to
 * be disabled before this runs. */
acpi_status acpi_hw_enable_runtime_gpe_block(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block,
					     void *)
{
	for (u32 i = 0; i < gpe_block->register_count; i++) {
		struct acpi_gpe_register_info *reg = &gpe_block->register_info[i];

		if (!reg->enable_for_run)
			continue;
		u8 mask = reg->enable_for_run & ~reg->mask_for_run;
		acpi_status status = acpi_hw_gpe_write(mask, &reg->enable_address);

		if (ACPI_FAILURE(status))
			return status;
		reg->enable_mask = mask;
	}
	return AE_OK;
}

/* The wake enables go to every register, which switches all others off. */
acpi_status acpi_hw_enable_wakeup_gpe_block(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block,
					    void *)
{
	for (u32 i = 0; i < gpe_block->register_count; i++) {
		struct acpi_gpe_register_info *reg = &gpe_block->register_info[i];
		acpi_status status = acpi_hw_gpe_write(reg->enable_for_wake, &reg->enable_address);

		if (ACPI_FAILURE(status))
			return status;
		reg->enable_mask = reg->enable_for_wake;
	}
	return AE_OK;
}

/* Caller holds acpi_gbl_gpe_lock. */
static acpi_status acpi_ev_walk_gpe_list_locked(acpi_gpe_callback gpe_walk_callback, void *context)
{
	for (struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head; x; x = x->next) {
		for (struct acpi_gpe_block_info *b = x->gpe_block_list_head; b; b = b->next) {
			acpi_status status = gpe_walk_callback(x, b, context);

			if (status == AE_CTRL_END)
				return AE_OK;
			if (ACPI_FAILURE(status))
				return status;
		}
	}
	return AE_OK;
}

acpi_status acpi_ev_walk_gpe_list(acpi_gpe_callback gpe_walk_callback, void *context)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	acpi_status status = acpi_ev_walk_gpe_list_locked(gpe_walk_callback, context);

	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

acpi_status acpi_hw_disable_all_gpes(void)
{
	acpi_status status = acpi_ev_walk_gpe_list(acpi_hw_disable_gpe_block, nullptr);

	if (ACPI_SUCCESS(status))
		status = acpi_ev_walk_gpe_list(acpi_hw_clear_gpe_block, nullptr);
	return status;
}

acpi_status acpi_hw_enable_all_runtime_gpes(void)
{
	return acpi_ev_walk_gpe_list(acpi_hw_enable_runtime_gpe_block, nullptr);
}

acpi_status acpi_hw_enable_all_wakeup_gpes(void)
{
	return acpi_ev_walk_gpe_list(acpi_hw_enable_wakeup_gpe_block, nullptr);
}

struct acpi_gpe_check_info {
	struct acpi_gpe_register_info *skip_register;
	u32 skip_bit;
	u8 active;
};

static acpi_status acpi_hw_get_gpe_block_status(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block,
						void *context)
{
	auto *check = (struct acpi_gpe_check_info *)context;

	for (u32 i = 0; i < gpe_block->register_count; i++) {
		struct acpi_gpe_register_info *reg = &gpe_block->register_info[i];
		u64 in_enable, in_status;

		if (ACPI_FAILURE(acpi_hw_gpe_read(&in_enable, &reg->enable_address)) ||
		    ACPI_FAILURE(acpi_hw_gpe_read(&in_status, &reg->status_address)))
			continue;
		u8 active = (u8)(in_enable & in_status);

		if (reg == check->skip_register)
			active &= (u8)~check->skip_bit;
		check->active |= active;
	}
	return AE_OK;
}

u8 acpi_hw_check_all_gpes(acpi_handle gpe_skip_device, u32 gpe_skip_number)
{
	struct acpi_gpe_check_info check = {};
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *skip = acpi_ev_get_gpe_event_info(gpe_skip_device, gpe_skip_number);

	if (skip && skip->register_info) {
		check.skip_register = skip->register_info;
		check.skip_bit = acpi_hw_get_gpe_register_bit(skip);
	}
	acpi_ev_walk_gpe_list_locked(acpi_hw_get_gpe_block_status, &check);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return check.active != 0;
}

/* ---- finding a GPE ---- */

struct acpi_gpe_event_info *acpi_ev_low_get_gpe_info(u32 gpe_number, struct acpi_gpe_block_info *gpe_block)
{
	if (!gpe_block || gpe_number < gpe_block->block_base_number)
		return nullptr;
	u32 index = gpe_number - gpe_block->block_base_number;

	return index < gpe_block->gpe_count ? &gpe_block->event_info[index] : nullptr;
}

/* The block a device's object holds, if any. */
static struct acpi_gpe_block_info *acpi_ev_device_gpe_block(struct acpi_namespace_node *node)
{
	struct acpi_operand_object *obj = node ? acpi_ns_get_attached_object(node) : nullptr;

	return obj && obj->type == ACPI_TYPE_DEVICE ? obj->device.gpe_block : nullptr;
}

struct acpi_gpe_event_info *acpi_ev_get_gpe_event_info(acpi_handle gpe_device, u32 gpe_number)
{
	if (!gpe_device) {
		for (struct acpi_gpe_block_info *b : acpi_gbl_gpe_fadt_blocks) {
			struct acpi_gpe_event_info *info = acpi_ev_low_get_gpe_info(gpe_number, b);

			if (info)
				return info;
		}
		return nullptr;
	}
	return acpi_ev_low_get_gpe_info(gpe_number, acpi_ev_device_gpe_block(acpi_ns_validate_handle(gpe_device)));
}

/* ---- interrupt records ---- */

static bool acpi_ev_is_sci(u32 interrupt_number) { return interrupt_number == acpi_gbl_FADT.sci_interrupt; }

acpi_status acpi_ev_get_gpe_xrupt_block(u32 interrupt_number, struct acpi_gpe_xrupt_info **gpe_xrupt_block)
{
	unsigned long flags;

	for (struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head; x; x = x->next) {
		if (x->interrupt_number == interrupt_number) {
			*gpe_xrupt_block = x;
			return AE_OK;
		}
	}
	auto *x = (struct acpi_gpe_xrupt_info *)kzalloc(sizeof(struct acpi_gpe_xrupt_info), GFP_KERNEL);

	if (!x)
		return AE_NO_MEMORY;
	x->interrupt_number = interrupt_number;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_xrupt_info **link = &acpi_gbl_gpe_xrupt_list_head;

	while (*link) {
		x->previous = *link;
		link = &(*link)->next;
	}
	*link = x;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	if (!acpi_ev_is_sci(interrupt_number)) {
		acpi_status status = acpi_os_install_interrupt_handler(interrupt_number, acpi_ev_gpe_xrupt_handler, x);

		if (ACPI_FAILURE(status)) {
			acpi_exception(evgpeblk, __LINE__, status, "Could not install GPE interrupt handler at level 0x%X",
				       interrupt_number);
			return status;
		}
	}
	*gpe_xrupt_block = x;
	return AE_OK;
}

acpi_status acpi_ev_delete_gpe_xrupt(struct acpi_gpe_xrupt_info *gpe_xrupt)
{
	unsigned long flags;

	/* The SCI's handler serves the fixed events too and is never removed. */
	if (acpi_ev_is_sci(gpe_xrupt->interrupt_number)) {
		gpe_xrupt->gpe_block_list_head = nullptr;
		return AE_OK;
	}
	acpi_status status = acpi_os_remove_interrupt_handler(gpe_xrupt->interrupt_number, acpi_ev_gpe_xrupt_handler);

	if (ACPI_FAILURE(status))
		return status;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	if (gpe_xrupt->previous)
		gpe_xrupt->previous->next = gpe_xrupt->next;
	else
		acpi_gbl_gpe_xrupt_list_head = gpe_xrupt->next;
	if (gpe_xrupt->next)
		gpe_xrupt->next->previous = gpe_xrupt->previous;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	kfree(gpe_xrupt);
	return AE_OK;
}

/* Called by acpi_ev_gpe_detect around a pass over an interrupt's blocks. */
void acpi_ev_gpe_detect_begin(void) { acpi_gbl_gpe_detect_passes++; }
void acpi_ev_gpe_detect_end(void) { acpi_gbl_gpe_detect_passes--; }

/* After a block was unlinked: no pass that may still hold it runs. */
static void acpi_ev_wait_for_detection(void)
{
	unsigned long flags;

	for (;;) {
		raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
		u32 passes = acpi_gbl_gpe_detect_passes;

		raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
		if (!passes)
			return;
		cpu_relax();
	}
}

/* ---- methods ---- */

static int acpi_ev_hex_digit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

acpi_status acpi_ev_match_gpe_method(acpi_handle obj_handle, u32, void *context, void **)
{
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;
	auto *walk = (struct acpi_gpe_walk_info *)context;
	const char *n = node->name.ascii;
	unsigned long flags;

	if (node->type != ACPI_TYPE_METHOD || (walk->execute_by_owner_id && node->owner_id != walk->owner_id))
		return AE_OK;
	if (n[0] != '_' || (n[1] != 'L' && n[1] != 'E'))
		return AE_OK;
	int hi = acpi_ev_hex_digit(n[2]), lo = acpi_ev_hex_digit(n[3]);

	if (hi < 0 || lo < 0)
		return AE_OK;
	u32 number = (u32)(hi * 16 + lo);
	u8 type = n[1] == 'L' ? ACPI_GPE_LEVEL_TRIGGERED : ACPI_GPE_EDGE_TRIGGERED;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	/* Both FADT blocks keep their methods under \_GPE: the other block
	 * may own this number. */
	struct acpi_gpe_event_info *info = acpi_ev_low_get_gpe_info(number, walk->gpe_block);
	u8 dispatch = info ? ACPI_GPE_DISPATCH_TYPE(info->flags) : ACPI_GPE_DISPATCH_NONE;
	bool mismatch = false;

	if (!info || dispatch == ACPI_GPE_DISPATCH_HANDLER || dispatch == ACPI_GPE_DISPATCH_RAW_HANDLER) {
		info = nullptr;
	} else if (dispatch == ACPI_GPE_DISPATCH_METHOD) {
		/* The first method found keeps the GPE. */
		mismatch = (info->flags & ACPI_GPE_XRUPT_TYPE_MASK) != type;
		info = nullptr;
	} else {
		acpi_hw_low_set_gpe(info, ACPI_GPE_DISABLE);
		info->flags &= (u8) ~(ACPI_GPE_XRUPT_TYPE_MASK | ACPI_GPE_DISPATCH_MASK);
		info->flags |= (u8)(type | ACPI_GPE_DISPATCH_METHOD);
		info->dispatch.method_node = node;
		walk->count++;
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	if (mismatch)
		acpi_error(evgpeblk, __LINE__, "For GPE 0x%.2X, found both _L%2.2X and _E%2.2X methods", number, number,
			   number);
	return AE_OK;
}

/* Every method below the block's device, at any depth, with the
 * interpreter kept throughout: the namespace must not change under the
 * walk. Caller holds the interpreter. */
static acpi_status acpi_ev_match_block_methods(struct acpi_gpe_block_info *block, struct acpi_gpe_walk_info *walk)
{
	struct acpi_namespace_node *top = block->node, *n = top ? top->child : nullptr;

	walk->gpe_block = block;
	walk->gpe_device = top;
	while (n) {
		if (n->type == ACPI_TYPE_METHOD)
			acpi_ev_match_gpe_method(n, 0, walk, nullptr);
		if (n->child) {
			n = n->child;
			continue;
		}
		while (n != top && !n->peer)
			n = n->parent;
		n = n == top ? nullptr : n->peer;
	}
	return AE_OK;
}

/* A newly loaded table's GPE methods; enabling them is the host's part. */
void acpi_ev_update_gpes(u16 table_owner_id)
{
	struct acpi_gpe_walk_info walk = {};

	walk.owner_id = table_owner_id;
	walk.execute_by_owner_id = true;
	acpi_ex_enter_interpreter();
	for (struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head; x; x = x->next) {
		for (struct acpi_gpe_block_info *b = x->gpe_block_list_head; b; b = b->next) {
			acpi_status status = acpi_ev_match_block_methods(b, &walk);

			if (ACPI_FAILURE(status))
				acpi_exception(evgpeblk, __LINE__, status, "While decoding _Lxx/_Exx methods");
		}
	}
	acpi_ex_exit_interpreter();
	if (walk.count)
		acpi_info("Enabled %u new GPEs", walk.count);
}

/* The GPEs served by methods of a table that is unloaded lose them and
 * are disabled. Caller holds the interpreter. */
void acpi_ev_delete_gpe_methods(u16 table_owner_id)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head; x; x = x->next) {
		for (struct acpi_gpe_block_info *b = x->gpe_block_list_head; b; b = b->next) {
			for (u32 i = 0; i < b->gpe_count; i++) {
				struct acpi_gpe_event_info *info = &b->event_info[i];

				if (ACPI_GPE_DISPATCH_TYPE(info->flags) != ACPI_GPE_DISPATCH_METHOD ||
				    info->dispatch.method_node->owner_id != table_owner_id)
					continue;
				info->runtime_count = 0;
				acpi_ev_update_gpe_enable_mask(info);
				acpi_hw_low_set_gpe(info, ACPI_GPE_DISABLE);
				info->dispatch.method_node = nullptr;
				info->flags &= (u8) ~(ACPI_GPE_DISPATCH_MASK | ACPI_GPE_AUTO_ENABLED);
			}
		}
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
}

/* ---- blocks ---- */

static void acpi_ev_free_gpe_block(struct acpi_gpe_block_info *block)
{
	kfree(block->register_info);
	kfree(block->event_info);
	kfree(block);
}

acpi_status acpi_ev_create_gpe_block(struct acpi_namespace_node *gpe_device, u64 address, u8 space_id,
				     u32 register_count, u16 gpe_block_base_number, u32 interrupt_number,
				     struct acpi_gpe_block_info **return_gpe_block)
{
	unsigned long flags;

	if (!register_count)
		return AE_OK;
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO) {
		acpi_error(evgpeblk, __LINE__, "Unsupported address space: 0x%X", space_id);
		return AE_SUPPORT;
	}
	/* GPE numbers are eight bits wide: a block holds at most 256. */
	if (register_count > 32)
		return AE_BAD_PARAMETER;
	auto *block = (struct acpi_gpe_block_info *)kzalloc(sizeof(struct acpi_gpe_block_info), GFP_KERNEL);

	if (!block)
		return AE_NO_MEMORY;
	block->address = address;
	block->space_id = space_id;
	block->node = gpe_device;
	block->gpe_count = (u16)(register_count * 8);
	block->register_count = register_count;
	block->block_base_number = gpe_block_base_number;
	block->register_info = (struct acpi_gpe_register_info *)kcalloc(register_count,
									 sizeof(struct acpi_gpe_register_info),
									 GFP_KERNEL);
	if (!block->register_info) {
		acpi_error(evgpeblk, __LINE__, "Could not allocate the GpeRegisterInfo table");
		acpi_ev_free_gpe_block(block);
		return AE_NO_MEMORY;
	}
	block->event_info = (struct acpi_gpe_event_info *)kcalloc(block->gpe_count,
								   sizeof(struct acpi_gpe_event_info), GFP_KERNEL);
	if (!block->event_info) {
		acpi_error(evgpeblk, __LINE__, "Could not allocate the GpeEventInfo table");
		acpi_ev_free_gpe_block(block);
		return AE_NO_MEMORY;
	}
	for (u32 i = 0; i < register_count; i++) {
		struct acpi_gpe_register_info *reg = &block->register_info[i];

		reg->base_gpe_number = (u16)(gpe_block_base_number + i * 8);
		reg->status_address = {space_id, address + i};
		reg->enable_address = {space_id, address + i + register_count};
		for (u32 j = 0; j < 8; j++) {
			block->event_info[i * 8 + j].gpe_number = (u8)(reg->base_gpe_number + j);
			block->event_info[i * 8 + j].register_info = reg;
		}
		/* Nothing enabled and nothing pending until methods are found. */
		acpi_status status = acpi_hw_gpe_write(0x00, &reg->enable_address);

		if (ACPI_SUCCESS(status))
			status = acpi_hw_gpe_write(0xff, &reg->status_address);
		if (ACPI_FAILURE(status)) {
			acpi_ev_free_gpe_block(block);
			return status;
		}
	}

	struct acpi_gpe_xrupt_info *xrupt;
	acpi_status status = acpi_ev_get_gpe_xrupt_block(interrupt_number, &xrupt);

	if (ACPI_FAILURE(status)) {
		acpi_ev_free_gpe_block(block);
		return status;
	}
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_block_info **link = &xrupt->gpe_block_list_head;

	while (*link) {
		block->previous = *link;
		link = &(*link)->next;
	}
	*link = block;
	block->xrupt_block = xrupt;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);

	acpi_gbl_all_gpes_initialized = false;
	struct acpi_gpe_walk_info walk = {};

	acpi_ev_match_block_methods(block, &walk);
	if (return_gpe_block)
		*return_gpe_block = block;
	acpi_current_gpe_count += block->gpe_count;
	return AE_OK;
}

acpi_status acpi_ev_initialize_gpe_block(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block,
					 void *context)
{
	u8 *polling_needed = (u8 *)context;
	u32 enabled = 0;

	if (!gpe_block || gpe_block->initialized)
		return AE_OK;
	for (u32 i = 0; i < gpe_block->gpe_count; i++) {
		struct acpi_gpe_event_info *info = &gpe_block->event_info[i];

		info->flags |= ACPI_GPE_INITIALIZED;
		/* Wake GPEs are enabled for sleep, not kept on at run time. */
		if (ACPI_GPE_DISPATCH_TYPE(info->flags) != ACPI_GPE_DISPATCH_METHOD || (info->flags & ACPI_GPE_CAN_WAKE))
			continue;
		acpi_status status = acpi_ev_add_gpe_reference(info, false);

		if (ACPI_FAILURE(status)) {
			acpi_exception(evgpeblk, __LINE__, status, "Could not enable GPE 0x%02X", info->gpe_number);
			continue;
		}
		info->flags |= ACPI_GPE_AUTO_ENABLED;
		enabled++;
		if (polling_needed && acpi_ev_gpe_needs_polling(info))
			*polling_needed = true;
	}
	if (enabled)
		acpi_info("Enabled %u GPEs in block %02X to %02X", enabled, gpe_block->block_base_number,
			  gpe_block->block_base_number + gpe_block->gpe_count - 1);
	gpe_block->initialized = true;
	return AE_OK;
}

/* Handler records and notify lists of one block, freed at shutdown or
 * with their block; those GPEs are left with nothing to serve them.
 * Caller holds acpi_gbl_gpe_lock. */
acpi_status acpi_ev_delete_gpe_handlers(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block, void *)
{
	for (u32 i = 0; i < gpe_block->gpe_count; i++) {
		struct acpi_gpe_event_info *info = &gpe_block->event_info[i];
		u8 dispatch = ACPI_GPE_DISPATCH_TYPE(info->flags);

		if (dispatch == ACPI_GPE_DISPATCH_HANDLER || dispatch == ACPI_GPE_DISPATCH_RAW_HANDLER) {
			kfree(info->dispatch.handler);
		} else if (dispatch == ACPI_GPE_DISPATCH_NOTIFY) {
			struct acpi_gpe_notify_info *n = info->dispatch.notify_list;

			while (n) {
				struct acpi_gpe_notify_info *next = n->next;

				kfree(n);
				n = next;
			}
		} else {
			continue;
		}
		info->dispatch.method_node = nullptr;
		info->flags &= (u8)~ACPI_GPE_DISPATCH_MASK;
	}
	return AE_OK;
}

acpi_status acpi_ev_delete_gpe_block(struct acpi_gpe_block_info *gpe_block)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	acpi_status status = acpi_hw_disable_gpe_block(gpe_block->xrupt_block, gpe_block, nullptr);

	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	if (ACPI_FAILURE(status))
		return status;
	if (!gpe_block->previous && !gpe_block->next) {
		status = acpi_ev_delete_gpe_xrupt(gpe_block->xrupt_block);
		if (ACPI_FAILURE(status))
			return status;
	} else {
		raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
		if (gpe_block->previous)
			gpe_block->previous->next = gpe_block->next;
		else
			gpe_block->xrupt_block->gpe_block_list_head = gpe_block->next;
		if (gpe_block->next)
			gpe_block->next->previous = gpe_block->previous;
		raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	}
	acpi_ev_wait_for_detection();
	acpi_current_gpe_count -= gpe_block->gpe_count;
	for (struct acpi_gpe_block_info *&b : acpi_gbl_gpe_fadt_blocks)
		if (b == gpe_block)
			b = nullptr;
	if (acpi_ev_device_gpe_block(gpe_block->node) == gpe_block)
		acpi_ns_get_attached_object(gpe_block->node)->device.gpe_block = nullptr;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	acpi_ev_delete_gpe_handlers(nullptr, gpe_block, nullptr);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	acpi_ev_free_gpe_block(gpe_block);
	return AE_OK;
}

/* ---- the FADT's blocks ---- */

/* The kernel's mapping of a memory-space FADT block, made once. */
static u64 acpi_ev_fadt_block_address(const struct acpi_generic_address *gas, u32 length, u64 *logical)
{
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return gas->address;
	if (!*logical && gas->address)
		*logical = (u64)(uintptr_t)ioremap(gas->address, length);
	return *logical;
}

acpi_status acpi_ev_gpe_initialize(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	u32 gpe0_count = 0;
	acpi_status status;

	if (ACPI_FAILURE(acpi_ns_lookup_path(nullptr, "\\_GPE", ACPI_NS_NO_UPSEARCH, &acpi_gbl_fadt_gpe_device)))
		acpi_gbl_fadt_gpe_device = nullptr;
	u64 address0 = acpi_ev_fadt_block_address(&f->xgpe0_block, f->gpe0_block_length,
						  &acpi_gbl_xgpe0_block_logical_address);

	if (f->gpe0_block_length && address0) {
		/* The length covers the status half and the enable half. */
		gpe0_count = f->gpe0_block_length / 2;
		status = acpi_ev_create_gpe_block(acpi_gbl_fadt_gpe_device, address0, f->xgpe0_block.space_id, gpe0_count,
						  0, f->sci_interrupt, &acpi_gbl_gpe_fadt_blocks[0]);
		if (ACPI_FAILURE(status))
			acpi_exception(evgpeblk, __LINE__, status, "Could not create GPE Block 0");
	}
	u64 address1 = acpi_ev_fadt_block_address(&f->xgpe1_block, f->gpe1_block_length,
						  &acpi_gbl_xgpe1_block_logical_address);

	if (f->gpe1_block_length && address1) {
		u32 gpe1_count = f->gpe1_block_length / 2;

		if (gpe0_count && gpe0_count * 8 - 1 >= f->gpe1_base) {
			acpi_error(evgpeblk, __LINE__,
				   "GPE0 block (GPE 0 to %u) overlaps the GPE1 block (GPE %u to %u) - Ignoring GPE1",
				   gpe0_count * 8 - 1, f->gpe1_base, f->gpe1_base + gpe1_count * 8 - 1);
		} else {
			status = acpi_ev_create_gpe_block(acpi_gbl_fadt_gpe_device, address1, f->xgpe1_block.space_id,
							  gpe1_count, f->gpe1_base, f->sci_interrupt,
							  &acpi_gbl_gpe_fadt_blocks[1]);
			if (ACPI_FAILURE(status))
				acpi_exception(evgpeblk, __LINE__, status, "Could not create GPE Block 1");
		}
	}
	return AE_OK;
}

/* Every block and interrupt record goes, with the handlers of its GPEs.
 * Caller holds the interpreter. */
void acpi_ev_delete_all_gpe_blocks(void)
{
	while (acpi_gbl_gpe_xrupt_list_head) {
		struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head;

		if (x->gpe_block_list_head) {
			acpi_ev_delete_gpe_block(x->gpe_block_list_head);
			continue;
		}
		/* An empty record: the SCI's, or one whose handler stayed. */
		acpi_os_remove_interrupt_handler(x->interrupt_number, acpi_ev_gpe_xrupt_handler);
		acpi_gbl_gpe_xrupt_list_head = x->next;
		if (x->next)
			x->next->previous = nullptr;
		kfree(x);
	}
	acpi_current_gpe_count = 0;
	acpi_gbl_all_gpes_initialized = false;
}

/* ---- block devices ---- */

/* A Device node of the namespace; the status names what is wrong. */
static acpi_status acpi_ev_gpe_block_device(acpi_handle handle, struct acpi_namespace_node **out)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(handle);

	if (!node)
		return AE_BAD_PARAMETER;
	if (node->type != ACPI_TYPE_DEVICE)
		return AE_TYPE;
	*out = node;
	return AE_OK;
}

acpi_status acpi_install_gpe_block(acpi_handle gpe_device, struct acpi_generic_address *gpe_block_address,
				   u32 register_count, u32 interrupt_number)
{
	struct acpi_namespace_node *node;
	struct acpi_gpe_block_info *block = nullptr;

	if (!gpe_device || !gpe_block_address || !register_count)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_gpe_block_device(gpe_device, &node);
	struct acpi_operand_object *obj = ACPI_SUCCESS(status) ? acpi_ns_get_attached_object(node) : nullptr;

	/* A device holds one block at most. */
	if (obj && obj->device.gpe_block)
		status = AE_ALREADY_EXISTS;
	if (ACPI_SUCCESS(status))
		status = acpi_ev_create_gpe_block(node, gpe_block_address->address, gpe_block_address->space_id,
						  register_count, 0, interrupt_number, &block);
	if (ACPI_SUCCESS(status) && !obj) {
		obj = acpi_ut_create_internal_object(ACPI_TYPE_DEVICE);
		status = obj ? acpi_ns_attach_object(node, obj, ACPI_TYPE_DEVICE) : AE_NO_MEMORY;
		if (obj)
			acpi_ut_remove_reference(obj);
		if (ACPI_FAILURE(status))
			obj = nullptr;
	}
	if (obj && block)
		obj->device.gpe_block = block;
	else if (block)
		acpi_ev_delete_gpe_block(block);
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_remove_gpe_block(acpi_handle gpe_device)
{
	struct acpi_namespace_node *node;

	if (!gpe_device)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_gpe_block_device(gpe_device, &node);
	struct acpi_gpe_block_info *block = ACPI_SUCCESS(status) ? acpi_ev_device_gpe_block(node) : nullptr;

	if (ACPI_SUCCESS(status) && !block)
		status = AE_NULL_OBJECT;
	if (ACPI_SUCCESS(status))
		status = acpi_ev_delete_gpe_block(block);
	acpi_ex_exit_interpreter();
	return status;
}

} // extern "C"
