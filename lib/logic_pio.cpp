// Logical port ranges. Memory-mapped ranges are placed from port 0 upwards
// below 0xFFFF, indirect ones after it. Lookups walk the list under RCU;
// changes are serialised by io_range_mutex, and removal waits a grace
// period so that no lookup sees a freed range.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/logic_pio.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/mutex.h>

#define pr_fmt_logic(fmt) "LOGIC PIO: " fmt

// New ranges go to the tail, so a walk meets memory-mapped ranges in rising port order and the
// last one met gives the next free port.
static LIST_HEAD(io_range_list);
/* Serialises registration and removal. */
static DEFINE_MUTEX(io_range_mutex);

static struct logic_pio_hwaddr *find_io_range(unsigned long pio)
{
	struct logic_pio_hwaddr *range, *found_range = nullptr;

	rcu_read_lock();
	list_for_each_entry(range, &io_range_list, list) {
		if (pio >= range->io_start && pio < range->io_start + range->size) {
			found_range = range;
			break;
		}
	}
	rcu_read_unlock();

	if (!found_range)
		pr_err(pr_fmt_logic("PIO entry token 0x%lx invalid\n"), pio);
	return found_range;
}

extern "C" {

// Links new_range itself, not a copy, and writes its io_start and possibly its size. The structure
// must therefore stay allocated until logic_pio_unregister_range has returned.
int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	struct logic_pio_hwaddr *range;
	resource_size_t start, end;
	resource_size_t mmio_end = 0;
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;

	start = new_range->hw_start;
	end = new_range->hw_start + new_range->size;

	Guard<struct mutex> guard(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		// The fwnode is the lookup key of find_io_range_by_fwnode, which stops at the first match,
		// so a second range under the same fwnode could never be found by it.
		if (range->fwnode == new_range->fwnode)
			return -EEXIST;
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			/* Bus ranges of memory-mapped hosts must not overlap; a
			 * new range ending where one starts counts as
			 * overlapping. */
			if (start >= range->hw_start + range->size || end < range->hw_start)
				mmio_end = range->io_start + range->size;
			else
				return -EFAULT;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			/* Only a first range may be cut to the whole space. */
			if (mmio_end + 0x10000 - 1 > MMIO_UPPER_LIMIT)
				return -E2BIG;
			new_range->size = 0x10000;
			pr_warn(pr_fmt_logic("Requested IO range too big, new size set to 64K\n"));
		}
		// With an empty list a range of size 0x4000 gets io_start 0; a second one of size 0x1000
		// then gets 0x4000 and covers ports 0x4000 to 0x4FFF.
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > IO_SPACE_LIMIT)
			return -E2BIG;
		new_range->io_start = iio_sz;
	} else {
		return -EINVAL;
	}

	// Published last: a lookup may see the range as soon as it is linked, so io_start and size
	// must already be final.
	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_unregister_range(struct logic_pio_hwaddr *range)
{
	{
		Guard<struct mutex> guard(&io_range_mutex);

		list_del_rcu(&range->list);
	}
	// Waits outside the mutex, so other registrations are not held up by the grace period. Once
	// this returns, the caller may free the range.
	synchronize_rcu();
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode)
{
	struct logic_pio_hwaddr *range, *found_range = nullptr;

	rcu_read_lock();
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == fwnode) {
			found_range = range;
			break;
		}
	}
	rcu_read_unlock();
	return found_range;
}

// Swaps the port base for the bus base: with io_start 0x4000 and hw_start 0x10000000, port 0x4010
// gives 0x10000010. An unknown port gives all ones, not 0, since 0 can be a valid address.
resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	struct logic_pio_hwaddr *range = find_io_range(pio);

	if (range)
		return range->hw_start + pio - range->io_start;
	return (resource_size_t)~0;
}

unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr, resource_size_t size)
{
	struct logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);

	// Serves indirect ranges only; addresses of memory-mapped ranges are translated by
	// logic_pio_trans_cpuaddr, which needs no fwnode.
	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err(pr_fmt_logic("IO range not found or invalid\n"));
		return ~0UL;
	}
	if (range->size < size) {
		pr_err(pr_fmt_logic("resource size %pa cannot fit in IO range size %pa\n"), &size, &range->size);
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	struct logic_pio_hwaddr *range;

	rcu_read_lock();
	list_for_each_entry(range, &io_range_list, list) {
		if (range->flags != LOGIC_PIO_CPU_MMIO)
			continue;
		// Comparing the offset with size, after the lower bound has been tested, avoids computing
		// hw_start + size, which could wrap at the top of the address space.
		if (addr >= range->hw_start && addr - range->hw_start < range->size) {
			unsigned long port = range->io_start + (addr - range->hw_start);

			rcu_read_unlock();
			return port;
		}
	}
	rcu_read_unlock();
	pr_err(pr_fmt_logic("addr %pa not registered in io_range_list\n"), &addr);
	return ~0UL;
}

} // extern "C"
