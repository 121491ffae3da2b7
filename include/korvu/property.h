/* Device properties: the kind-independent property, hierarchy and graph
 * interface over firmware nodes (drivers/base/property.cpp), and software
 * nodes, the firmware nodes the kernel builds itself from property tables
 * (drivers/base/swnode.cpp). */
#pragma once

#include <korvu/fwnode.h>
#include <korvu/types.h>

/* Declares one way to read a device's properties, walk its child nodes and follow its graph links,
   whichever kind of firmware node lies behind it. Calls named fwnode_ start from a node handle and
   those named device_ from a device, with __dev_fwnode and __dev_fwnode_const leading from the
   second to the first. Kernel code can also describe hardware itself: it fills property_entry
   tables, hangs them on software_node descriptions linked to their parents, and registers these.
   software_node_fwnode then gives the handle that the generic calls take. */
struct device;

/* Tells which member of a property's storage holds its data, so tag and data have to be set
   together. The integer kinds come first in order of width, which makes 1 << type their size in
   bytes: DEV_PROP_U32 is 2, and 1 << 2 is 4. */
enum dev_prop_type {
	DEV_PROP_U8,
	DEV_PROP_U16,
	DEV_PROP_U32,
	DEV_PROP_U64,
	DEV_PROP_STRING,
	DEV_PROP_REF,
};

/* One property; an array of them ends with an entry without a name. */
struct property_entry {
	const char *name;
	/* Three u32 values give 12, not 3; the element count is length divided by the size of one
	   element. */
	size_t length; /* bytes; for strings and references elements x size */
	/* Chooses the live member of the union below: value when true, pointer when false. Reading the
	   other one would take data bytes for an address, or an address for data. */
	bool is_inline;
	enum dev_prop_type type;
	union {
		const void *pointer;
		/* Room for one u64, so at most eight u8, four u16, two u32 or one u64 fit here. Longer
		   arrays have to go through pointer. */
		union {
			u8 u8_data[sizeof(u64) / sizeof(u8)];
			u16 u16_data[sizeof(u64) / sizeof(u16)];
			u32 u32_data[sizeof(u64) / sizeof(u32)];
			u64 u64_data[sizeof(u64) / sizeof(u64)];
			/* One string pointer where pointers take 8 bytes, two where they take 4. */
			const char *str[sizeof(u64) / sizeof(char *)];
		} value;
	};
};

struct software_node;

/* A reference to another software node with its integer arguments. nargs tells how many leading
   slots of args are meaningful and must not exceed NR_FWNODE_REFERENCE_ARGS. The structure is
   larger than the inline storage of a property_entry, so a DEV_PROP_REF property has to use
   pointer. */
struct software_node_ref_args {
	const struct software_node *node;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

/* A caller-owned node description, registered at most once. */
struct software_node {
	const char *name;
	/* The tree is linked upwards only: a description names its parent, and holds no list of
	   children. */
	const struct software_node *parent;
	/* No count is kept beside the table, so a missing nameless last entry would send a walk past
	   its end. */
	const struct property_entry *properties;
};

/* Physical-interface modes of network devices. */
typedef enum {
	/* Has the value 0, so a zero-filled phy_interface_t reads as this mode. */
	PHY_INTERFACE_MODE_NA,
	PHY_INTERFACE_MODE_INTERNAL,
	PHY_INTERFACE_MODE_MII,
	PHY_INTERFACE_MODE_GMII,
	PHY_INTERFACE_MODE_SGMII,
	PHY_INTERFACE_MODE_TBI,
	PHY_INTERFACE_MODE_REVMII,
	PHY_INTERFACE_MODE_RMII,
	PHY_INTERFACE_MODE_REVRMII,
	PHY_INTERFACE_MODE_RGMII,
	PHY_INTERFACE_MODE_RGMII_ID,
	PHY_INTERFACE_MODE_RGMII_RXID,
	PHY_INTERFACE_MODE_RGMII_TXID,
	PHY_INTERFACE_MODE_RTBI,
	PHY_INTERFACE_MODE_SMII,
	PHY_INTERFACE_MODE_XGMII,
	PHY_INTERFACE_MODE_XLGMII,
	PHY_INTERFACE_MODE_MOCA,
	PHY_INTERFACE_MODE_PSGMII,
	PHY_INTERFACE_MODE_QSGMII,
	PHY_INTERFACE_MODE_TRGMII,
	PHY_INTERFACE_MODE_100BASEX,
	PHY_INTERFACE_MODE_1000BASEX,
	PHY_INTERFACE_MODE_2500BASEX,
	PHY_INTERFACE_MODE_5GBASER,
	PHY_INTERFACE_MODE_RXAUI,
	PHY_INTERFACE_MODE_XAUI,
	PHY_INTERFACE_MODE_10GBASER,
	PHY_INTERFACE_MODE_25GBASER,
	PHY_INTERFACE_MODE_USXGMII,
	PHY_INTERFACE_MODE_10GKR,
	PHY_INTERFACE_MODE_QUSGMII,
	PHY_INTERFACE_MODE_1000BASEKX,
	PHY_INTERFACE_MODE_10G_QXGMII,
	/* Number of modes above, 34 as they stand, and not a mode itself. A new mode has to go before
	   it to keep that true. */
	PHY_INTERFACE_MODE_MAX,
} phy_interface_t;

/* Flags of the endpoint-by-id and endpoint-count lookups. */
#define FWNODE_GRAPH_ENDPOINT_NEXT BIT(0)
/* The two flags are separate bits and may be combined with |, which gives 3. */
#define FWNODE_GRAPH_DEVICE_DISABLED BIT(1)

typedef void *(*devcon_match_fn_t)(const struct fwnode_handle *fwnode, const char *id,
				   void *data);

extern "C" {
extern const struct fwnode_operations software_node_ops;

/* Two names are needed for the const and the non-const form because functions with C linkage
   cannot be overloaded on their parameters. */
struct fwnode_handle *__dev_fwnode(struct device *dev);
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev);

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
				   unsigned int elem_size, void *val, size_t nval);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname,
				  u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname,
				   u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname,
				   u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname,
				   u64 *val, size_t nval);
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname,
				const char **val);
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname,
				 const char *string);
int fwnode_property_match_property_string(const struct fwnode_handle *fwnode,
					  const char *propname, const char *const *array,
					  size_t n);
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
				       const char *nargs_prop, unsigned int nargs,
				       unsigned int index, struct fwnode_reference_args *args);
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode,
					    const char *name, unsigned int index);

/* The device_ forms cover only part of the fwnode_ set: generic integer arrays, matching against a
   string table and references have none, so callers start from the device's node for these. */
bool device_property_present(const struct device *dev, const char *propname);
int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val,
				  size_t nval);
int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val,
				   size_t nval);
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val,
				   size_t nval);
int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val,
				   size_t nval);
int device_property_read_string_array(const struct device *dev, const char *propname,
				      const char **val, size_t nval);
int device_property_read_string(const struct device *dev, const char *propname,
				const char **val);
int device_property_match_string(const struct device *dev, const char *propname,
				 const char *string);

/* child is the cursor of the walk: the node returned by one call is handed to the next. */
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
						 struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child);
struct fwnode_handle *device_get_next_child_node(const struct device *dev,
						 struct fwnode_handle *child);
unsigned int device_get_child_node_count(const struct device *dev);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
						  const char *childname);
struct fwnode_handle *device_get_named_child_node(const struct device *dev,
						  const char *childname);

bool device_dma_supported(const struct device *dev);
enum dev_dma_attr device_get_dma_attr(const struct device *dev);
const void *device_get_match_data(const struct device *dev);
void *fwnode_iomap(struct fwnode_handle *fwnode, int index);
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name);
/* Returns int rather than phy_interface_t. Modes count up from 0, so a negative result can never
   be a mode and has to be checked for before the value is used as one. */
int fwnode_get_phy_mode(const struct fwnode_handle *fwnode);
int device_get_phy_mode(struct device *dev);

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode,
				struct fwnode_endpoint *endpoint);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode,
						      u32 port, u32 endpoint, unsigned long flags);
unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode,
					     unsigned long flags);
void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id,
				   void *data, devcon_match_fn_t match);
int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id,
				   void *data, devcon_match_fn_t match, void **matches,
				   unsigned int matches_len);

/* Property tables. */
struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entry_free_data(const struct property_entry *p);
void property_entries_free(const struct property_entry *properties);

/* Software nodes. */
int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
/* No length is passed, so the array of node pointers has to mark its own end. */
int software_node_register_node_group(const struct software_node **node_group);
void software_node_unregister_node_group(const struct software_node **node_group);
/* Starts from a property table instead of a software_node, so the caller has no description to
   supply; the returned handle is what fwnode_remove_software_node takes. */
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
/* The parent is part of the key, since a name alone need not be unique across the tree. */
const struct software_node *software_node_find_by_name(const struct software_node *parent,
						       const char *name);
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
bool is_software_node(const struct fwnode_handle *fwnode);
int device_add_software_node(struct device *dev, const struct software_node *node);
void device_remove_software_node(struct device *dev);
int device_create_managed_software_node(struct device *dev,
					const struct property_entry *properties,
					const struct software_node *parent);
void software_node_notify(struct device *dev);
void software_node_notify_remove(struct device *dev);
int software_node_init(void);
void software_node_exit(void);
}
