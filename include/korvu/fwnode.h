/* Firmware nodes: the firmware's description of a device, whatever the
 * firmware interface. Each node kind (software nodes, interrupt-controller
 * handles, ...) fills one operations table; every slot is optional. The
 * kind-independent interface is drivers/base/property.cpp. */
#pragma once

#include <korvu/bits.h>
#include <korvu/list.h>
#include <korvu/types.h>

struct device;
struct fwnode_handle;

#define NR_FWNODE_REFERENCE_ARGS 16

/* A resolved reference property entry; fwnode carries a reference. */
struct fwnode_reference_args {
	struct fwnode_handle *fwnode;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

struct fwnode_endpoint {
	unsigned int port;
	unsigned int id;
	const struct fwnode_handle *local_fwnode;
};

enum dev_dma_attr {
	DEV_DMA_NOT_SUPPORTED = 0,
	DEV_DMA_NON_COHERENT,
	DEV_DMA_COHERENT,
};

struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	bool (*device_is_available)(const struct fwnode_handle *fwnode);
	const void *(*device_get_match_data)(const struct fwnode_handle *fwnode,
					     const struct device *dev);
	bool (*device_dma_supported)(const struct fwnode_handle *fwnode);
	enum dev_dma_attr (*device_get_dma_attr)(const struct fwnode_handle *fwnode);
	bool (*property_present)(const struct fwnode_handle *fwnode, const char *propname);
	int (*property_read_int_array)(const struct fwnode_handle *fwnode, const char *propname,
				       unsigned int elem_size, void *val, size_t nval);
	int (*property_read_string_array)(const struct fwnode_handle *fwnode,
					  const char *propname, const char **val, size_t nval);
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *child);
	struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode,
						      const char *name);
	int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop,
				  const char *nargs_prop, unsigned int nargs, unsigned int index,
				  struct fwnode_reference_args *args);
	struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
							 struct fwnode_handle *prev);
	struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
	int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode,
				    struct fwnode_endpoint *endpoint);
	void *(*iomap)(struct fwnode_handle *fwnode, int index);
	int (*irq_get)(const struct fwnode_handle *fwnode, unsigned int index);
	int (*add_links)(struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	struct device *dev;	     /* the device made from the node */
	struct list_head suppliers; /* links to nodes this one depends on */
	struct list_head consumers; /* links from nodes that depend on it */
	unsigned long flags;	     /* FWNODE_F_* bit numbers */
};

/* A dependency of one firmware node on another, before devices exist. */
struct fwnode_link {
	struct fwnode_handle *supplier;
	struct list_head s_hook; /* in supplier->consumers */
	struct fwnode_handle *consumer;
	struct list_head c_hook; /* in consumer->suppliers */
	u8 flags;		 /* FWLINK_F_* */
};

#define FWLINK_F_CYCLE BIT(0)  /* part of a dependency cycle */
#define FWLINK_F_IGNORE BIT(1) /* holds nothing back */

/* Bit numbers in fwnode_handle.flags. */
#define FWNODE_F_LINKS_ADDED 0
#define FWNODE_F_NOT_DEVICE 1
#define FWNODE_F_INITIALIZED 2
#define FWNODE_F_NEEDS_CHILD_BOUND_ON_ADD 3
#define FWNODE_F_BEST_EFFORT 4
#define FWNODE_F_VISITED 5

/* The node has a device or an interrupt domain bound to it. */
#define FWNODE_FLAG_INITIALIZED FWNODE_F_INITIALIZED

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
bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);

/* Firmware-node links (drivers/base/devlink.cpp). */
int fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags);
void fwnode_links_purge(struct fwnode_handle *fwnode);
void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode);
bool fw_devlink_is_strict(void);
void fw_devlink_drivers_done(void);
void fw_devlink_probing_done(void);
void fw_devlink_refresh_fwnode(struct fwnode_handle *fwnode);
void wait_for_init_devices_probe(void);
struct device *get_dev_from_fwnode(struct fwnode_handle *fwnode);
struct device *fwnode_get_next_parent_dev(const struct fwnode_handle *fwnode);
}
