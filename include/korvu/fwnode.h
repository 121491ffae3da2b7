/* Firmware nodes: the firmware's description of a device, whatever the
 * firmware interface. */
#pragma once

#include <korvu/list.h>

struct device;
struct fwnode_handle;

/* Provisional: the naming and parent operations only; the device model's
 * property code brings the rest. */
struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	struct device *dev;	     /* the device made from the node */
	struct list_head suppliers; /* links to nodes this one depends on */
	struct list_head consumers; /* links from nodes that depend on it */
	unsigned long flags;	     /* FWNODE_FLAG_* bit numbers */
};

/* The node has a device or an interrupt domain bound to it. */
#define FWNODE_FLAG_INITIALIZED 2

static inline void fwnode_init(struct fwnode_handle *fwnode, const struct fwnode_operations *ops)
{
	fwnode->ops = ops;
	fwnode->dev = nullptr;
	fwnode->flags = 0;
	INIT_LIST_HEAD(&fwnode->consumers);
	INIT_LIST_HEAD(&fwnode->suppliers);
}

extern "C" {
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
void fwnode_handle_put(struct fwnode_handle *fwnode);
}
