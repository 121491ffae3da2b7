/* Device links: one device (the consumer) depends on another (the
 * supplier). The core orders probing, unbinding, suspend and shutdown by
 * them and holds back a supplier's sync-state callback until its
 * consumers have probed (drivers/base/devlink.cpp). */
#pragma once

#include <korvu/bits.h>
#include <korvu/device.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

#define DLF_STATELESS BIT(0)
#define DLF_AUTOREMOVE_CONSUMER BIT(1)
#define DLF_PM_RUNTIME BIT(2)
#define DLF_RPM_ACTIVE BIT(3)
#define DLF_AUTOREMOVE_SUPPLIER BIT(4)
#define DLF_AUTOPROBE_CONSUMER BIT(5)
#define DLF_MANAGED BIT(6)
#define DLF_SYNC_STATE_ONLY BIT(7)
#define DLF_INFERRED BIT(8)
#define DLF_CYCLE BIT(9)

enum device_link_state {
	DL_STATE_NONE = -1,
	DL_STATE_DORMANT = 0,
	DL_STATE_AVAILABLE,
	DL_STATE_CONSUMER_PROBE,
	DL_STATE_ACTIVE,
	DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
	struct device *supplier; /* referenced */
	struct list_head s_node; /* in supplier->links.consumers */
	struct device *consumer; /* referenced */
	struct list_head c_node; /* in consumer->links.suppliers */
	struct device link_dev;	 /* of class "devlink" */
	enum device_link_state status; /* written with one store */
	u32 flags;
	refcount_t rpm_active;
	struct kref kref;
	struct work_struct rm_work;
	bool supplier_preactivated;
};

extern "C" {
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
void device_link_del(struct device_link *link);
void device_link_remove(void *consumer, struct device *supplier);
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
int device_links_read_lock(void);
void device_links_read_unlock(int idx);
int device_links_read_lock_held(void);
void device_link_wait_removal(void);
void device_pm_move_to_tail(struct device *dev);
void devices_kset_move_last(struct device *dev);

/* Hooks of driver binding and device registration. */
int device_links_check_suppliers(struct device *dev);
void device_links_force_bind(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_no_driver(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
void device_links_purge(struct device *dev);
void fw_devlink_link_device(struct device *dev);
void fw_devlink_unblock_consumers(struct device *dev);
int fw_devlink_add_waiting_attr(struct device *dev);
void fw_devlink_remove_waiting_attr(struct device *dev);
}
