/* The GPE records: interrupt lines, the GPE blocks wired to each, their
 * register pairs and their GPEs, shared by the block model and dispatch.
 *
 * Locking: acpi_gbl_gpe_lock (spinning, taken with interrupts saved)
 * guards the lists, every record and every GPE register access. Blocks
 * are created and deleted with the interpreter held, which serialises
 * them with method matching and with the deferred work that runs a GPE's
 * method, so a record found under the interpreter stays while it is held. */
#pragma once

#include "internal.h"

/* Dispatch types in bits 0-2 of a GPE's flags. */
#define ACPI_GPE_DISPATCH_NONE 0
#define ACPI_GPE_DISPATCH_METHOD 1
#define ACPI_GPE_DISPATCH_HANDLER 2
#define ACPI_GPE_DISPATCH_NOTIFY 3
#define ACPI_GPE_DISPATCH_RAW_HANDLER 4
#define ACPI_GPE_DISPATCH_MASK 7
#define ACPI_GPE_DISPATCH_TYPE(flags) ((u8)((flags) & ACPI_GPE_DISPATCH_MASK))
#define ACPI_GPE_XRUPT_TYPE_MASK 0x08
#define ACPI_GPE_CAN_WAKE 0x10
#define ACPI_GPE_AUTO_ENABLED 0x20
#define ACPI_GPE_INITIALIZED 0x40

/* Hardware actions of acpi_hw_low_set_gpe. */
#define ACPI_GPE_CONDITIONAL_ENABLE 2

struct acpi_gpe_notify_info {
	struct acpi_namespace_node *device_node;
	struct acpi_gpe_notify_info *next;
};

/* A host handler and what the GPE was before it came. */
struct acpi_gpe_handler_info {
	acpi_gpe_handler address;
	void *context;
	struct acpi_namespace_node *method_node;
	u8 original_flags;
	u8 originally_enabled;
};

union acpi_gpe_dispatch_info {
	struct acpi_namespace_node *method_node;
	struct acpi_gpe_handler_info *handler;
	struct acpi_gpe_notify_info *notify_list;
};

struct acpi_gpe_address {
	u8 space_id;
	u64 address;
};

struct acpi_gpe_register_info {
	struct acpi_gpe_address status_address;
	struct acpi_gpe_address enable_address;
	u16 base_gpe_number;
	u8 enable_for_wake;
	u8 enable_for_run;
	u8 mask_for_run; /* kept off in hardware whatever else asks */
	u8 enable_mask;	 /* as last written to the enable register */
};

struct acpi_gpe_event_info {
	union acpi_gpe_dispatch_info dispatch;
	struct acpi_gpe_register_info *register_info;
	u8 flags;
	u8 gpe_number;
	u8 runtime_count;
	u8 disable_for_dispatch;
};

struct acpi_gpe_xrupt_info;

/* Status registers first, then as many enable registers, a byte each. */
struct acpi_gpe_block_info {
	struct acpi_namespace_node *node;
	struct acpi_gpe_block_info *previous;
	struct acpi_gpe_block_info *next;
	struct acpi_gpe_xrupt_info *xrupt_block;
	struct acpi_gpe_register_info *register_info;
	struct acpi_gpe_event_info *event_info;
	u64 address;
	u32 register_count;
	u16 gpe_count;
	u16 block_base_number;
	u8 space_id;
	u8 initialized;
};

struct acpi_gpe_xrupt_info {
	struct acpi_gpe_xrupt_info *previous;
	struct acpi_gpe_xrupt_info *next;
	struct acpi_gpe_block_info *gpe_block_list_head;
	u32 interrupt_number;
};

struct acpi_gpe_walk_info {
	struct acpi_namespace_node *gpe_device;
	struct acpi_gpe_block_info *gpe_block;
	u16 count;
	u16 owner_id;
	u8 execute_by_owner_id;
};

struct acpi_gpe_device_info {
	u32 index;
	u32 next_block_base_index;
	acpi_status status;
	struct acpi_namespace_node *gpe_device;
};

typedef acpi_status (*acpi_gpe_callback)(struct acpi_gpe_xrupt_info *gpe_xrupt_info,
					 struct acpi_gpe_block_info *gpe_block, void *context);

extern "C" {

extern raw_spinlock_t acpi_gbl_gpe_lock;
extern struct acpi_gpe_xrupt_info *acpi_gbl_gpe_xrupt_list_head;
extern struct acpi_gpe_block_info *acpi_gbl_gpe_fadt_blocks[2];
extern struct acpi_namespace_node *acpi_gbl_fadt_gpe_device;
extern u8 acpi_gbl_all_gpes_initialized;
extern u64 acpi_gbl_xgpe0_block_logical_address, acpi_gbl_xgpe1_block_logical_address;

/* Blocks; callers hold the interpreter. */
acpi_status acpi_ev_gpe_initialize(void);
acpi_status acpi_ev_create_gpe_block(struct acpi_namespace_node *gpe_device, u64 address, u8 space_id,
				     u32 register_count, u16 gpe_block_base_number, u32 interrupt_number,
				     struct acpi_gpe_block_info **return_gpe_block);
acpi_status acpi_ev_initialize_gpe_block(struct acpi_gpe_xrupt_info *gpe_xrupt_info,
					 struct acpi_gpe_block_info *gpe_block, void *context);
acpi_status acpi_ev_delete_gpe_block(struct acpi_gpe_block_info *gpe_block);
acpi_status acpi_ev_match_gpe_method(acpi_handle obj_handle, u32 level, void *context, void **return_value);
acpi_status acpi_ev_get_gpe_xrupt_block(u32 interrupt_number, struct acpi_gpe_xrupt_info **gpe_xrupt_block);
acpi_status acpi_ev_delete_gpe_xrupt(struct acpi_gpe_xrupt_info *gpe_xrupt);

/* Walks every block under acpi_gbl_gpe_lock: the callbacks must not sleep. */
acpi_status acpi_ev_walk_gpe_list(acpi_gpe_callback gpe_walk_callback, void *context);
acpi_status acpi_ev_delete_gpe_handlers(struct acpi_gpe_xrupt_info *gpe_xrupt_info,
					struct acpi_gpe_block_info *gpe_block, void *context);
acpi_status acpi_ev_get_gpe_device(struct acpi_gpe_xrupt_info *gpe_xrupt_info, struct acpi_gpe_block_info *gpe_block,
				   void *context);

/* Finding a GPE; callers hold acpi_gbl_gpe_lock. */
struct acpi_gpe_event_info *acpi_ev_low_get_gpe_info(u32 gpe_number, struct acpi_gpe_block_info *gpe_block);
struct acpi_gpe_event_info *acpi_ev_get_gpe_event_info(acpi_handle gpe_device, u32 gpe_number);

/* Registers; callers hold acpi_gbl_gpe_lock. */
acpi_status acpi_hw_gpe_read(u64 *value, struct acpi_gpe_address *reg);
acpi_status acpi_hw_gpe_write(u64 value, struct acpi_gpe_address *reg);
u32 acpi_hw_get_gpe_register_bit(struct acpi_gpe_event_info *gpe_event_info);
acpi_status acpi_hw_low_set_gpe(struct acpi_gpe_event_info *gpe_event_info, u32 action);
acpi_status acpi_hw_clear_gpe(struct acpi_gpe_event_info *gpe_event_info);
acpi_status acpi_hw_get_gpe_status(struct acpi_gpe_event_info *gpe_event_info, acpi_event_status *event_status);
acpi_status acpi_hw_disable_gpe_block(struct acpi_gpe_xrupt_info *gpe_xrupt_info, struct acpi_gpe_block_info *gpe_block,
				      void *context);
acpi_status acpi_hw_clear_gpe_block(struct acpi_gpe_xrupt_info *gpe_xrupt_info, struct acpi_gpe_block_info *gpe_block,
				    void *context);
acpi_status acpi_hw_enable_runtime_gpe_block(struct acpi_gpe_xrupt_info *gpe_xrupt_info,
					     struct acpi_gpe_block_info *gpe_block, void *context);
acpi_status acpi_hw_enable_wakeup_gpe_block(struct acpi_gpe_xrupt_info *gpe_xrupt_info,
					    struct acpi_gpe_block_info *gpe_block, void *context);
acpi_status acpi_hw_disable_all_gpes(void);
acpi_status acpi_hw_enable_all_runtime_gpes(void);
acpi_status acpi_hw_enable_all_wakeup_gpes(void);
u8 acpi_hw_check_all_gpes(acpi_handle gpe_skip_device, u32 gpe_skip_number);

/* Dispatch and references; callers hold acpi_gbl_gpe_lock. */
acpi_status acpi_ev_update_gpe_enable_mask(struct acpi_gpe_event_info *gpe_event_info);
acpi_status acpi_ev_enable_gpe(struct acpi_gpe_event_info *gpe_event_info);
acpi_status acpi_ev_mask_gpe(struct acpi_gpe_event_info *gpe_event_info, u8 is_masked);
acpi_status acpi_ev_add_gpe_reference(struct acpi_gpe_event_info *gpe_event_info, u8 clear_on_enable);
acpi_status acpi_ev_remove_gpe_reference(struct acpi_gpe_event_info *gpe_event_info);
acpi_status acpi_ev_finish_gpe(struct acpi_gpe_event_info *gpe_event_info);
/* A GPE that needs polling: enabled once, initialised and edge-triggered. */
bool acpi_ev_gpe_needs_polling(const struct acpi_gpe_event_info *gpe_event_info);
/* Takes and drops acpi_gbl_gpe_lock itself. */
u32 acpi_ev_detect_gpe(struct acpi_namespace_node *gpe_device, struct acpi_gpe_event_info *gpe_event_info,
		       u32 gpe_number);
u32 acpi_ev_gpe_xrupt_handler(void *context);

} // extern "C"
