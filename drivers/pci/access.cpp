// Configuration access: the bus-level accessors over a bus's pci_ops, the
// device-level wrappers that leave a permanently failed device alone, the
// generic operations of memory-mapped host bridges, the accessors used on
// behalf of user space (which wait while a reset blocks the device), and
// the PCI Express capability accessors that know which registers a port
// type implements.
//
// Locking: the bus-level accessors take no lock; each raw method serialises
// its own hardware sequence. pci_lock (raw, interrupts off) guards bus
// operation replacement, every block_cfg_access transition and the
// user-space accesses themselves.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/wait.h>

#include "pci.h"

extern "C" {

// Typed accessors for PCI configuration space, built on small templates that check alignment and
// end in the bus's read or write operation. Device reads and writes pass through dev_read and
// dev_write to bus_read and bus_write, and capability accesses add a test of whether the register
// exists before taking the same path. User accesses bypass those layers and call the bus operation
// under pci_lock, first sleeping while block_cfg_access is set. That flag is taken with
// pci_cfg_access_lock or its trylock form and must be released with pci_cfg_access_unlock, which
// wakes the sleepers. Results are positive PCI_CFG codes, which only the user accessors turn into
// errnos.
DEFINE_RAW_SPINLOCK(pci_lock);
// One queue serves all devices, so a wake-up may concern another device and each sleeper tests its
// own device's flag again.
DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

} // extern "C"

namespace {

// The outer cast matters for narrow types: ~ promotes a u8 to int and gives -1, which the cast
// cuts back to 0xff.
template <typename T> constexpr T all_ones() { return (T)~(T)0; }

template <typename T> int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	u32 data = 0;
	int res;

	// The size is a power of two, so the mask finds offsets that are not naturally aligned: a
	// dword at 0x06 gives 6 & 3 = 2 and is refused, while a byte passes at every offset. The
	// refusal comes before *value is written.
	if (pos & (sizeof(T) - 1))
		return PCI_CFG_BAD_REGISTER;
	// The operation fills a u32 whatever the width. On failure its data is dropped for all ones,
	// the value a PCI read of an absent device conventionally returns.
	res = bus->ops->read(bus, devfn, pos, sizeof(T), &data);
	*value = res ? all_ones<T>() : (T)data;
	return res;
}

template <typename T> int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	if (pos & (sizeof(T) - 1))
		return PCI_CFG_BAD_REGISTER;
	return bus->ops->write(bus, devfn, pos, sizeof(T), (u32)value);
}

template <typename T> int dev_read(const struct pci_dev *dev, int where, T *val)
{
	// Answers without touching the bus, with the same all-ones value that a failed bus read gives,
	// so callers that look only at the value see one pattern for both.
	if (pci_dev_is_disconnected(dev)) {
		*val = all_ones<T>();
		return PCI_CFG_NO_DEVICE;
	}
	return bus_read<T>(dev->bus, dev->devfn, where, val);
}

template <typename T> int dev_write(const struct pci_dev *dev, int where, T val)
{
	if (pci_dev_is_disconnected(dev))
		return PCI_CFG_NO_DEVICE;
	return bus_write<T>(dev->bus, dev->devfn, where, val);
}

/* The user-space accessors go to the bus operation directly, under
 * pci_lock, after any block on the device has ended. */
template <typename T> int user_read(struct pci_dev *dev, int pos, T *val)
{
	u32 data = all_ones<u32>();
	unsigned long flags;
	int ret;

	if (pos & (sizeof(T) - 1))
		return -EINVAL;
	raw_spin_lock_irqsave(&pci_lock, flags);
	// pci_wait_cfg sleeps and enables interrupts while it does, so callers must be in a context
	// that may sleep, even though the lock is taken with irqsave. It returns with pci_lock held
	// and the flag clear, and the access below runs before anyone can set it again.
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, sizeof(T), &data);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	*val = ret ? all_ones<T>() : (T)data;
	// Callers get an errno, not a PCI_CFG code: PCI_CFG_NO_DEVICE, for example, becomes -ENODEV.
	return pci_cfg_rc_to_errno(ret);
}

template <typename T> int user_write(struct pci_dev *dev, int pos, T val)
{
	unsigned long flags;
	int ret;

	if (pos & (sizeof(T) - 1))
		return -EINVAL;
	raw_spin_lock_irqsave(&pci_lock, flags);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	// Still under pci_lock, so no pci_cfg_access_lock can succeed between the test of the flag and
	// the write.
	ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, sizeof(T), val);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return pci_cfg_rc_to_errno(ret);
}

/* Slot Status on a port without a slot register reads as "device present". */
bool pcie_downstream_port(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	// The PCI-to-PCI Express bridge counts as well, because its secondary side is a PCI Express
	// link.
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM ||
	       type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

bool pcie_cap_has_sltctl(const struct pci_dev *dev)
{
	// The slot flag is consulted only for downstream-facing ports; on other port types it does not
	// make the slot registers count as present.
	return pcie_downstream_port(dev) && (pcie_caps_reg(dev) & PCI_EXP_FLAGS_SLOT);
}

// A register the device lacks is not an error: the read succeeds with 0, so callers need not check
// the port type first. Only misalignment or a failed device read returns a code, and *val is 0
// then too.
template <typename T> int cap_read(struct pci_dev *dev, int pos, T *val)
{
	int ret;

	*val = 0;
	if (pos & (sizeof(T) - 1))
		return PCI_CFG_BAD_REGISTER;
	if (pcie_capability_reg_implemented(dev, pos)) {
		ret = dev_read<T>(dev, pci_is_pcie(dev) ? dev->pcie_cap + pos : 0, val);
		/* Unlike configuration reads, a failed capability read gives 0. */
		if (ret)
			*val = 0;
		return ret;
	}
	// Reached only when the slot registers are not implemented. A downstream port without a slot
	// has its device permanently attached, so presence is reported to callers that poll for it.
	// The size test limits this to word reads, Slot Status being a 16-bit register.
	if (sizeof(T) == 2 && pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}

template <typename T> int cap_write(struct pci_dev *dev, int pos, T val)
{
	if (pos & (sizeof(T) - 1))
		return PCI_CFG_BAD_REGISTER;
	// A write to a register the device lacks is dropped and reported as success, matching
	// cap_read.
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return dev_write<T>(dev, dev->pcie_cap + pos, val);
}

template <typename T> int cap_clear_and_set(struct pci_dev *dev, int pos, T clear, T set)
{
	T val;
	int ret = cap_read<T>(dev, pos, &val);

	if (ret)
		return ret;
	// Set wins over clear for a bit in both. With val 0x0043, clear 0x0003 and set 0x0001, 0x0040
	// remains after clearing and 0x0041 is written. Nothing here holds a lock across the read and
	// the write, so callers that can race must serialise the pair.
	return cap_write<T>(dev, pos, (T)((val & ~clear) | set));
}

} // namespace

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
	return bus_read<u8>(bus, devfn, pos, value);
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
	return bus_read<u16>(bus, devfn, pos, value);
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
	return bus_read<u32>(bus, devfn, pos, value);
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
	return bus_write<u8>(bus, devfn, pos, value);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
	return bus_write<u16>(bus, devfn, pos, value);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
	return bus_write<u32>(bus, devfn, pos, value);
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val) { return dev_read<u8>(dev, where, val); }

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return dev_read<u16>(dev, where, val);
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return dev_read<u32>(dev, where, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val) { return dev_write<u8>(dev, where, val); }

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return dev_write<u16>(dev, where, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return dev_write<u32>(dev, where, val);
}

int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);

	// A null mapping means nothing answers at this address. *val stays untouched here; bus_read
	// supplies the all-ones value.
	if (!addr)
		return PCI_CFG_NO_DEVICE;
	if (size == 1)
		*val = readb(addr);
	else if (size == 2)
		*val = readw(addr);
	else
		*val = readl(addr);
	return PCI_CFG_OK;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);

	if (!addr)
		return PCI_CFG_NO_DEVICE;
	if (size == 1)
		writeb((u8)val, addr);
	else if (size == 2)
		writew((u16)val, addr);
	else
		writel(val, addr);
	return PCI_CFG_OK;
}

// For host bridges that accept only 32-bit accesses: the containing dword is read and the wanted
// bytes are cut out of it.
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
	u32 v;

	if (!addr)
		return PCI_CFG_NO_DEVICE;
	v = readl(addr);
	// A word at offset 0x06 sits in the dword at 0x04: with 0x12345678 there, the shift is 16 and
	// the mask 0xffff, giving 0x1234. A full dword skips this step, since shifting 1u by 32 bits
	// is undefined.
	if (size <= 2)
		v = (v >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
	*val = v;
	return PCI_CFG_OK;
}

int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
	u32 mask, tmp;

	if (!addr)
		return PCI_CFG_NO_DEVICE;
	// A full dword replaces everything at the address, so it needs neither the read nor the
	// warning.
	if (size == 4) {
		writel(val, addr);
		return PCI_CFG_OK;
	}

	/* The read-modify-write of the whole dword rewrites the neighbouring
	 * bytes, write-one-to-clear status bits included. */
	if (!bus->unsafe_warn) {
		dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
			 size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
		// The flag belongs to the bus, so the warning appears for the first narrow write on it and
		// not for later ones.
		bus->unsafe_warn = 1;
	}
	// Writing the word 0xabcd at offset 0x06 gives a mask of 0x0000ffff, which keeps the lower
	// half, and 0xabcd0000 is merged into the upper half. val must have no bits above its size, or
	// they would spill into the neighbouring bytes.
	mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
	tmp = readl(addr) & mask;
	tmp |= val << ((where & 0x3) * 8);
	writel(tmp, addr);
	return PCI_CFG_OK;
}

void pci_clear_and_set_config_dword(const struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 val = all_ones<u32>();

	if (!pci_dev_is_disconnected(dev))
		pci_bus_read_config_dword(dev->bus, dev->devfn, pos, &val);
	val = (val & ~clear) | set;
	// Tested again because the device can be marked disconnected between the read and the write.
	if (!pci_dev_is_disconnected(dev))
		pci_bus_write_config_dword(dev->bus, dev->devfn, pos, val);
}

// Returns the previous table so that the caller can put it back later. bus_read and bus_write
// fetch bus->ops without this lock, so an access already under way may still be using the old
// table after the swap.
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
	Guard<raw_spinlock_t, IrqSave> guard(&pci_lock);
	struct pci_ops *old_ops = bus->ops;

	bus->ops = ops;
	return old_ops;
}

/* Entered and left with pci_lock held (interrupts off). */
void pci_wait_cfg(struct pci_dev *dev)
{
	do {
		// The lock must be dropped to sleep, and the unblocking side needs it to clear the flag.
		// Between the wake-up and retaking the lock another caller may block the device again,
		// hence the loop around the wait.
		raw_spin_unlock_irq(&pci_lock);
		wait_event(pci_cfg_wait, !dev->block_cfg_access);
		raw_spin_lock_irq(&pci_lock);
	} while (dev->block_cfg_access);
}

// The block is a flag and not a held lock, so the holder may sleep while it lasts. It does not
// nest: a second call by the holder would wait for itself. Only user accesses and other takers of
// the flag respect it; the kernel's own device and bus accessors go on working.
void pci_cfg_access_lock(struct pci_dev *dev)
{
	might_sleep();
	raw_spin_lock_irq(&pci_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	dev->block_cfg_access = 1;
	raw_spin_unlock_irq(&pci_lock);
}

// Never sleeps, so it also suits atomic context. After a false return the caller holds nothing and
// must not unlock.
bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	Guard<raw_spinlock_t, IrqSave> guard(&pci_lock);

	if (dev->block_cfg_access)
		return false;
	dev->block_cfg_access = 1;
	return true;
}

void pci_cfg_access_unlock(struct pci_dev *dev)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_lock, flags);
	/* An unbalanced unlock is a caller error; the device is unblocked all
	 * the same. */
	WARN_ON(!dev->block_cfg_access);
	dev->block_cfg_access = 0;
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	// Wakes everyone after the lock is released, since each sleeper has to take pci_lock next.
	// User accesses can then all proceed, while of several pci_cfg_access_lock callers one gets
	// the flag and the others sleep again.
	wake_up_all(&pci_cfg_wait);
}

int pci_cfg_rc_to_errno(int rc)
{
	// Zero is success and a negative value is already an errno, so both pass through; unknown
	// positive codes end as -ERANGE.
	if (rc <= 0)
		return rc;
	switch (rc) {
	case PCI_CFG_FUNC_UNSUPPORTED:
		return -ENOENT;
	case PCI_CFG_BAD_VENDOR:
		return -ENOTTY;
	case PCI_CFG_NO_DEVICE:
		return -ENODEV;
	case PCI_CFG_BAD_REGISTER:
		return -EFAULT;
	case PCI_CFG_SET_FAILED:
		return -EIO;
	case PCI_CFG_BUFFER_SMALL:
		return -ENOSPC;
	}
	return -ERANGE;
}

int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val) { return user_read<u8>(dev, pos, val); }

int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val) { return user_read<u16>(dev, pos, val); }

int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val) { return user_read<u32>(dev, pos, val); }

int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val) { return user_write<u8>(dev, pos, val); }

int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val) { return user_write<u16>(dev, pos, val); }

int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val) { return user_write<u32>(dev, pos, val); }

bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	// Root complex integrated endpoints and event collectors are left out, as they have no link of
	// their own.
	return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT ||
	       type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM ||
	       type == PCI_EXP_TYPE_PCI_BRIDGE || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

bool pcie_cap_has_lnkctl2(const struct pci_dev *dev) { return pcie_cap_has_lnkctl(dev) && pcie_cap_version(dev) > 1; }

bool pcie_cap_has_rtctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Decides by exact offset, so one not listed, such as the middle of a register, counts as absent:
// cap_read then gives 0 and cap_write does nothing.
bool pcie_capability_reg_implemented(struct pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;

	switch (pos) {
	case PCI_EXP_FLAGS:
		return true;
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return pcie_cap_has_sltctl(dev);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return pcie_cap_has_rtctl(dev);
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
		// The second set of registers came with version 2 of the capability structure; in a
		// version 1 device these offsets may belong to something else.
		return pcie_cap_version(dev) > 1;
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return pcie_cap_has_lnkctl2(dev);
	default:
		return false;
	}
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val) { return cap_read<u16>(dev, pos, val); }

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val) { return cap_read<u32>(dev, pos, val); }

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val) { return cap_write<u16>(dev, pos, val); }

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val) { return cap_write<u32>(dev, pos, val); }

int pcie_capability_clear_and_set_word_unlocked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	return cap_clear_and_set<u16>(dev, pos, clear, set);
}

/* For the registers several services change at once: Link Control, Link
 * Control 2 and Root Control. */
int pcie_capability_clear_and_set_word_locked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	// Covers the whole read-modify-write, so two callers changing different bits do not lose each
	// other's update. The plain capability writes and the unlocked variant do not take this lock.
	Guard<spinlock_t, IrqSave> guard(&dev->pcie_cap_lock);

	return pcie_capability_clear_and_set_word_unlocked(dev, pos, clear, set);
}

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	return cap_clear_and_set<u32>(dev, pos, clear, set);
}

} // extern "C"
