/* Logical port ranges: the 64 KiB logical port space shared out to hosts
 * whose ports are memory-mapped or reached through host callbacks. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

struct fwnode_handle;

#define LOGIC_PIO_INDIRECT 0x0UL /* ports reached through ops */
#define LOGIC_PIO_CPU_MMIO 0x1UL /* ports memory-mapped by the CPU */

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_hwaddr {
	struct list_head list;
	struct fwnode_handle *fwnode;
	resource_size_t hw_start;
	resource_size_t io_start;
	resource_size_t size;
	unsigned long flags;
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

#define IO_SPACE_LIMIT 0xffffUL
#define MMIO_UPPER_LIMIT IO_SPACE_LIMIT

extern "C" {
int logic_pio_register_range(struct logic_pio_hwaddr *new_range);
void logic_pio_unregister_range(struct logic_pio_hwaddr *range);
struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr, resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t addr);
}
