// The MSI and MSI-X capabilities of a PCI function: found and switched off
// at enumeration, programmed when a driver asks for vectors, masked per
// vector, restored after a reset or resume and switched off again.
//
// Set-up follows one order so that no vector fires before it is ready:
// MSI is built with the function's vectors masked and enabled last; MSI-X
// is enabled together with the function mask (some functions decode their
// table only while MSI-X is on), every table entry is masked, and only then
// is the function mask lifted. msi_enabled or msix_enabled is set while the
// mode is being built, so that the domain code knows which one it builds.
//
// The device's descriptor lock is held from descriptor creation to the end
// of set-up and around shutdown; msi_lock guards the MSI Mask Bits shadow
// and register, which the interrupt core may change from interrupt
// context.
#include <korvu/bug.h>
#include <korvu/device/devres.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/irqdesc.h>
#include <korvu/msi.h>
#include <korvu/pci.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "msi.h"

namespace {

// The control word is read, changed and written back, so fields such as the programmed vector
// count survive switching MSI on or off.
void pci_msi_set_enable(struct pci_dev *dev, int enable)
{
	u16 control;

	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	control &= ~PCI_MSI_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

// Bits in clear go before bits in set are added, so a bit named in both ends up set. Bits named in
// neither keep their value.
void pci_msix_clear_and_set_ctrl(struct pci_dev *dev, u16 clear, u16 set)
{
	u16 ctrl;

	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	ctrl &= ~clear;
	ctrl |= set;
	pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
}

// Functions with the flag keep their INTx setting in both directions, so callers switch it off and
// on without testing for them.
void pci_intx_for_msi(struct pci_dev *dev, int enable)
{
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, enable);
}

/* MSI may be used at all for nvec vectors. */
bool pci_msi_supported(struct pci_dev *dev, int nvec)
{
	// The null test stands before the first use of dev, and a zero or negative count is refused
	// here for both modes.
	if (!pci_msi_enable || !dev || dev->no_msi || nvec < 1)
		return false;
	/* A bridge on the way up that does not forward MSI writes. */
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
			return false;
	}
	return true;
}

// Prepares the per-device MSI data and, for a managed device, registers the release action. The
// action goes in once however often MSI is enabled, because is_msi_managed remembers it; the mark
// is set only after success, so a failed registration is tried again next time.
int pci_setup_msi_context(struct pci_dev *dev)
{
	int ret = msi_setup_device_data(&dev->dev);

	if (ret)
		return ret;
	if (dev->is_managed && !dev->is_msi_managed) {
		ret = devm_add_action(&dev->dev, pcim_msi_release, dev);
		if (ret)
			return ret;
		dev->is_msi_managed = 1;
	}
	return 0;
}

// Rejects messages with an upper address half on a function limited to 32 bits. It can only run
// after the interrupts are allocated, since that is when the descriptors receive their messages.
int msi_verify_entries(struct pci_dev *dev)
{
	struct msi_desc *entry;

	if (!dev->no_64bit_msi)
		return 0;
	msi_for_each_desc(entry, &dev->dev, MSI_DESC_ALL) {
		if (entry->msg.address_hi) {
			pci_err(dev, "arch assigned 64-bit MSI address %#x%08x but device only supports 32 bits\n",
				entry->msg.address_hi, entry->msg.address_lo);
			break;
		}
	}
	// The loop leaves entry null when it runs to the end, so a non-null entry means the break
	// above was taken.
	return entry ? -EIO : 0;
}

// Fills a working descriptor from the capability and inserts it. One descriptor stands for the
// whole block of nvec vectors, unlike MSI-X, where each vector has its own. Descriptor lock held.
int msi_setup_msi_desc(struct pci_dev *dev, int nvec, struct irq_affinity_desc *masks)
{
	struct msi_desc desc;
	u16 control;

	memset(&desc, 0, sizeof(desc));
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	// Both adjustments change only the local copy of the control word. The domain's veto comes
	// second, so it wins over the device flag that claims masking.
	if (dev->dev_flags & PCI_DEV_FLAGS_HAS_MSI_MASKING)
		control |= PCI_MSI_FLAGS_MASKBIT;
	if (pci_msi_domain_supports(dev, MSI_FLAG_NO_MASK, DENY_LEGACY))
		control &= ~PCI_MSI_FLAGS_MASKBIT;

	desc.nvec_used = (unsigned int)nvec;
	desc.pci.msi_attrib.is_64 = !!(control & PCI_MSI_FLAGS_64BIT);
	desc.pci.msi_attrib.can_mask = !!(control & PCI_MSI_FLAGS_MASKBIT);
	desc.pci.msi_attrib.default_irq = dev->irq;
	// Both counts are kept as powers of two. A capability field of 3 means 8 supported vectors; a
	// request for 3 vectors is rounded up to 4 and stored in multiple as 2, the form
	// __pci_write_msi_msg puts into the control word.
	desc.pci.msi_attrib.multi_cap = (control & PCI_MSI_FLAGS_QMASK) >> 1;
	desc.pci.msi_attrib.multiple = (unsigned int)ilog2(__roundup_pow_of_two((unsigned long)nvec));
	desc.affinity = masks;

	// The 64-bit layout has an extra address word, which moves the mask register further down.
	if (control & PCI_MSI_FLAGS_64BIT)
		desc.pci.mask_pos = dev->msi_cap + PCI_MSI_MASK_64;
	else
		desc.pci.mask_pos = dev->msi_cap + PCI_MSI_MASK_32;
	// The shadow starts from what the register holds, so later updates change only the bits they
	// name. Without masking it stays 0 and pci_msi_update_mask never uses it.
	if (desc.pci.msi_attrib.can_mask)
		pci_read_config_dword(dev, desc.pci.mask_pos, &desc.pci.msi_mask);

	return msi_domain_insert_msi_desc(&dev->dev, MSI_DEFAULT_DOMAIN, &desc);
}

/* 0, a negative error, or a smaller count to retry with. */
int msi_capability_init(struct pci_dev *dev, int nvec, struct irq_affinity *affd)
{
	struct irq_affinity_desc *masks = nullptr;
	struct msi_desc *entry, desc;
	int ret;

	// The 1 makes the loop in __pci_enable_msi_range try again with a single vector, or give up
	// with -ENOSPC if the driver needs more. Nothing has been changed yet, so there is nothing to
	// undo.
	if (nvec > 1 && !pci_msi_domain_supports(dev, MSI_FLAG_MULTI_PCI_MSI, ALLOW_LEGACY))
		return 1;

	// MSI stays off until the message has been written and checked.
	pci_msi_set_enable(dev, 0);
	dev->msi_enabled = 1;

	if (affd)
		masks = irq_create_affinity_masks((unsigned int)nvec, affd);

	msi_lock_descs(&dev->dev);
	ret = msi_setup_msi_desc(dev, nvec, masks);
	if (ret)
		goto fail;

	/* Every vector the function has stays masked until it is used. */
	entry = msi_first_desc(&dev->dev, MSI_DESC_ALL);
	// Covers every vector the function supports, not just the nvec requested: with 8 supported and
	// 2 requested, all 8 bits are set.
	pci_msi_mask(entry, msi_multi_mask(entry));
	/* Freeing the interrupts frees the descriptor: keep what the error
	 * path needs. */
	desc = *entry;

	ret = pci_msi_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (ret)
		goto err;
	ret = msi_verify_entries(dev);
	if (ret)
		goto err;

	// INTx goes off before MSI comes on, after the last step that can fail, so the error path has
	// neither to reverse. The old dev->irq is already saved as default_irq, from which
	// pci_msi_shutdown restores it.
	pci_intx_for_msi(dev, 0);
	pci_msi_set_enable(dev, 1);
	pcibios_free_irq(dev);
	dev->irq = entry->irq;
	goto unlock;

err:
	// The copy was taken after masking, so its shadow has the bits set that are cleared here. It
	// was also taken from the inserted descriptor, whose dev pci_msi_update_mask needs to find the
	// device.
	pci_msi_unmask(&desc, msi_multi_mask(&desc));
	pci_free_msi_irqs(dev);
// A failed insertion enters here: no vector was masked and no interrupt allocated, so only the
// mode flag is reset.
fail:
	dev->msi_enabled = 0;
unlock:
	msi_unlock_descs(&dev->dev);
	// Reached on success and failure alike; kfree accepts the null left when no affinity was
	// requested.
	kfree(masks);
	return ret;
}

// The field holds the size minus one: 0 means one entry, 7 means eight.
unsigned int msix_table_size(u16 control) { return (control & PCI_MSIX_FLAGS_QSIZE) + 1u; }

// Maps the vector table. Null means an unusable BAR or a failed mapping, and msix_capability_init
// reports both as -ENOMEM.
void __iomem *msix_map_region(struct pci_dev *dev, unsigned int nr_entries)
{
	resource_size_t phys_addr;
	u32 table_offset;
	unsigned long flags;
	u8 bir;

	pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
	// One register carries both the BAR number, in its low three bits, and the table's offset in
	// that BAR. A value of 0x2003 means BAR 3, offset 0x2000.
	bir = (u8)(table_offset & PCI_MSIX_TABLE_BIR);
	flags = pci_resource_flags(dev, bir);
	if (!flags || (flags & IORES_F_UNSET))
		return nullptr;

	table_offset &= PCI_MSIX_TABLE_OFFSET;
	phys_addr = pci_resource_start(dev, bir) + table_offset;
	return ioremap(phys_addr, nr_entries * PCI_MSIX_ENTRY_SIZE);
}

// Checks the table indices a driver chose. No index may appear twice, and a domain that demands
// contiguous vectors accepts only 0, 1, 2 and so on in that order. Without an entries array the
// indices are counted up from 0, so there is nothing to check.
bool pci_msix_validate_entries(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	bool nogap;

	if (!entries)
		return true;
	nogap = pci_msi_domain_supports(dev, MSI_FLAG_MSIX_CONTIGUOUS, DENY_LEGACY);
	for (int i = 0; i < nvec; i++) {
		for (int j = i + 1; j < nvec; j++) {
			if (entries[i].entry == entries[j].entry)
				return false;
		}
		if (nogap && entries[i].entry != i)
			return false;
	}
	return true;
}

// Inserts one descriptor per vector, reusing a single working copy. On failure the descriptors
// already inserted stay behind for the caller's pci_free_msi_irqs.
int msix_setup_msi_descs(struct pci_dev *dev, struct msix_entry *entries, int nvec, struct irq_affinity_desc *masks)
{
	int ret = 0, vec_count = pci_msix_vec_count(dev);
	struct msi_desc desc;

	memset(&desc, 0, sizeof(desc));
	for (int i = 0; i < nvec; i++) {
		desc.msi_index = entries ? entries[i].entry : (u16)i;
		desc.affinity = masks ? &masks[i] : nullptr;
		// Must be set before msix_prepare_msi_desc, which decides from it whether to read the
		// table. With an 8-entry table, index 7 is real and index 8 is virtual.
		desc.pci.msi_attrib.is_virtual = desc.msi_index >= vec_count;
		msix_prepare_msi_desc(dev, &desc);
		ret = msi_domain_insert_msi_desc(&dev->dev, MSI_DEFAULT_DOMAIN, &desc);
		if (ret)
			break;
	}
	return ret;
}

void msix_update_entries(struct pci_dev *dev, struct msix_entry *entries)
{
	struct msi_desc *desc;

	if (!entries)
		return;
	msi_for_each_desc(desc, &dev->dev, MSI_DESC_ALL) {
		entries->vector = desc->irq;
		entries++;
	}
}

int msix_setup_interrupts(struct pci_dev *dev, struct msix_entry *entries, int nvec, struct irq_affinity *affd)
{
	struct irq_affinity_desc *masks = nullptr;
	int ret;

	if (affd)
		masks = irq_create_affinity_masks((unsigned int)nvec, affd);

	msi_lock_descs(&dev->dev);
	ret = msix_setup_msi_descs(dev, entries, nvec, masks);
	if (ret)
		goto out_free;
	ret = pci_msi_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret)
		goto out_free;
	ret = msi_verify_entries(dev);
	if (ret)
		goto out_free;
	msix_update_entries(dev, entries);
	goto out_unlock;

out_free:
	// This also unmaps the table, which is why msix_capability_init has no unmapping in its own
	// error path.
	pci_free_msi_irqs(dev);
out_unlock:
	msi_unlock_descs(&dev->dev);
	kfree(masks);
	return ret;
}

int msix_capability_init(struct pci_dev *dev, struct msix_entry *entries, int nvec, struct irq_affinity *affd)
{
	unsigned int tsize;
	u16 control;
	int ret;

	/* Enabled and masked as a whole: the table is decoded, nothing fires. */
	pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
	dev->msix_enabled = 1;

	// The size comes from the hardware rather than nvec, because every entry must be mapped and
	// masked, including those the driver did not ask for.
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	tsize = msix_table_size(control);
	dev->msix_base = msix_map_region(dev, tsize);
	if (!dev->msix_base) {
		ret = -ENOMEM;
		goto out_disable;
	}

	ret = msix_setup_interrupts(dev, entries, nvec, affd);
	if (ret)
		goto out_disable;

	// From here on nothing can fail, so the error path never has to turn INTx back on.
	pci_intx_for_msi(dev, 0);
	if (!pci_msi_domain_supports(dev, MSI_FLAG_NO_MASK, DENY_LEGACY))
		msix_mask_all(dev->msix_base, tsize);
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	pcibios_free_irq(dev);
	return 0;

out_disable:
	// Clears the function mask along with the enable bit, leaving neither behind for the next
	// attempt.
	dev->msix_enabled = 0;
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE, 0);
	return ret;
}

/* Records where the capability is and leaves it off, as the firmware
 * should have; the control word as found (0 without the capability). */
u16 switch_off_capability(struct pci_dev *dev, int cap_id, u8 *pos, u16 enable)
{
	u16 ctrl = 0;

	static_assert(PCI_MSI_FLAGS == PCI_MSIX_FLAGS);
	*pos = pci_find_capability(dev, cap_id);
	if (!*pos)
		return 0;
	pci_read_config_word(dev, *pos + PCI_MSI_FLAGS, &ctrl);
	if (ctrl & enable)
		pci_write_config_word(dev, *pos + PCI_MSI_FLAGS, ctrl & ~enable);
	// The value from before the write, so it still shows the enable bit if that was found set.
	return ctrl;
}

/* An MSI-X vector has its own entry; an MSI vector its bit in the
 * function's mask register, counted from the block's first interrupt. */
void pci_msi_set_masked(struct irq_data *data, bool masked)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);

	if (desc->pci.msi_attrib.is_msix) {
		if (masked)
			pci_msix_mask(desc);
		else
			pci_msix_unmask(desc);
	} else if (masked) {
		// With a block starting at interrupt 40, interrupt 42 gives BIT(2), the third vector's
		// bit.
		pci_msi_mask(desc, BIT(data->irq - desc->irq));
	} else {
		pci_msi_unmask(desc, BIT(data->irq - desc->irq));
	}
}

} // namespace

extern "C" {

/* Stale entries a previous kernel left unmasked must not fire. */
void msix_mask_all(void __iomem *base, unsigned int tsize)
{
	// Works on the raw table, so entries without a descriptor are reached too; the msix_ctrl
	// shadows are not updated.
	for (unsigned int i = 0; i < tsize; i++)
		writel(PCI_MSIX_ENTRY_CTRL_MASKBIT,
		       (char __iomem *)base + i * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL);
}

// Later requests are refused by pci_msi_supported. The shutdown functions test the same switch and
// return early once it is clear, so vectors already in use are not switched off by it.
void pci_no_msi(void) { pci_msi_enable = 0; }

int pci_msi_enabled(void) { return pci_msi_enable; }

struct pci_dev *msi_desc_to_pci_dev(struct msi_desc *desc) { return to_pci_dev(desc->dev); }

void pci_msi_init(struct pci_dev *dev)
{
	u16 ctrl = switch_off_capability(dev, PCI_CAP_ID_MSI, &dev->msi_cap, PCI_MSI_FLAGS_ENABLE);

	// msi_verify_entries tests this flag in both modes, so a function whose MSI capability lacks
	// 64-bit addresses is held to 32 bits for MSI-X as well.
	if (dev->msi_cap && !(ctrl & PCI_MSI_FLAGS_64BIT))
		dev->no_64bit_msi = 1;
}

void pci_msix_init(struct pci_dev *dev)
{
	switch_off_capability(dev, PCI_CAP_ID_MSIX, &dev->msix_cap, PCI_MSIX_FLAGS_ENABLE);
}

int pci_msi_vec_count(struct pci_dev *dev)
{
	u16 msgctl;

	if (!dev->msi_cap)
		return -EINVAL;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &msgctl);
	// The field is a power of two: 0 gives 1 vector, 3 gives 8.
	return 1 << ((msgctl & PCI_MSI_FLAGS_QMASK) >> 1);
}

int pci_msix_vec_count(struct pci_dev *dev)
{
	u16 control;

	if (!dev->msix_cap)
		return -EINVAL;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	return (int)msix_table_size(control);
}

// Clears, then sets, bits in the shadow and writes the whole shadow out. With a shadow of 0xff,
// clearing 0x4 writes 0xfb. Passing 0 for both rewrites the register unchanged, which is how
// __pci_restore_msi_state brings the masks back.
void pci_msi_update_mask(struct msi_desc *desc, u32 clear, u32 set)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(desc);

	if (!desc->pci.msi_attrib.can_mask)
		return;
	/* The vectors of one function share its mask register. */
	Guard<spinlock_t, IrqSave> guard(&dev->msi_lock);
	// Shadow and register change under one hold of the lock; otherwise two vectors of the block
	// could overwrite each other's bit.
	desc->pci.msi_mask &= ~clear;
	desc->pci.msi_mask |= set;
	pci_write_config_dword(dev, desc->pci.mask_pos, desc->pci.msi_mask);
}

// This and its counterpart below serve both modes, and are the defaults pci_msi_create_irq_domain
// gives a chip without masking callbacks of its own.
void pci_msi_mask_irq(struct irq_data *data) { pci_msi_set_masked(data, true); }

void pci_msi_unmask_irq(struct irq_data *data) { pci_msi_set_masked(data, false); }

void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(entry);

	/* Callers keep the device in D0; anything else reads nothing. */
	if (WARN_ON_ONCE(dev->current_state != PCI_D0)) {
		memset(msg, 0, sizeof(*msg));
		return;
	}

	if (entry->pci.msi_attrib.is_msix) {
		char __iomem *base = (char __iomem *)pci_msix_desc_addr(entry);

		// A virtual vector has no table entry to read, so msg is left as the caller passed it.
		if (WARN_ON_ONCE(entry->pci.msi_attrib.is_virtual))
			return;
		msg->address_lo = readl(base + PCI_MSIX_ENTRY_LOWER_ADDR);
		msg->address_hi = readl(base + PCI_MSIX_ENTRY_UPPER_ADDR);
		msg->data = readl(base + PCI_MSIX_ENTRY_DATA);
	} else {
		int pos = dev->msi_cap;
		u16 data;

		pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
		if (entry->pci.msi_attrib.is_64) {
			pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
			pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
		} else {
			// There is no upper address register in this layout, so the field is cleared rather
			// than left with the caller's old content.
			msg->address_hi = 0;
			pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
		}
		msg->data = data;
	}
}

// Programs a message and records it in the descriptor. The record is made even when the hardware
// is skipped, since the restore functions replay entry->msg.
void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(entry);

	/* A device out of D0 or gone gets its message at restore. */
	if (dev->current_state != PCI_D0 || pci_dev_is_disconnected(dev)) {
		/* nothing touches the hardware */
	} else if (entry->pci.msi_attrib.is_msix) {
		char __iomem *base = (char __iomem *)pci_msix_desc_addr(entry);
		// Taken from the shadow, which stays unchanged while the entry is masked for the update,
		// so the same value puts the entry back afterwards.
		u32 ctrl = entry->pci.msix_ctrl;
		bool unmasked = !(ctrl & PCI_MSIX_ENTRY_CTRL_MASKBIT);

		if (!entry->pci.msi_attrib.is_virtual) {
			/* Changing an unmasked entry is undefined. */
			if (unmasked)
				pci_msix_write_vector_ctrl(entry, ctrl | PCI_MSIX_ENTRY_CTRL_MASKBIT);
			writel(msg->address_lo, base + PCI_MSIX_ENTRY_LOWER_ADDR);
			writel(msg->address_hi, base + PCI_MSIX_ENTRY_UPPER_ADDR);
			writel(msg->data, base + PCI_MSIX_ENTRY_DATA);
			if (unmasked)
				pci_msix_write_vector_ctrl(entry, ctrl);
			// Reading back flushes the posted writes, so the entry holds the new message on
			// return.
			readl(base + PCI_MSIX_ENTRY_DATA);
		}
	} else {
		int pos = dev->msi_cap;
		u16 msgctl;

		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
		// The old count has to go first, because the new one is only or-ed in. A block of 4 has
		// multiple 2, which becomes 0x20 in the control word.
		msgctl &= ~PCI_MSI_FLAGS_QSIZE;
		msgctl |= (u16)(entry->pci.msi_attrib.multiple << 4);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, msgctl);

		pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (entry->pci.msi_attrib.is_64) {
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			pci_write_config_word(dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
		} else {
			pci_write_config_word(dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
		}
		/* Flush the writes. */
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
	}

	entry->msg = *msg;
	// Called on every path, including a virtual vector or a device out of D0.
	if (entry->write_msi_msg)
		entry->write_msi_msg(entry, entry->write_msi_msg_data);
}

// Fills in the MSI-X side of a descriptor. The caller sets msi_index and is_virtual beforehand,
// and dev->msix_base must be mapped, because the entry's address is computed from them.
void msix_prepare_msi_desc(struct pci_dev *dev, struct msi_desc *desc)
{
	desc->nvec_used = 1;
	desc->pci.msi_attrib.is_msix = 1;
	desc->pci.msi_attrib.is_64 = 1;
	desc->pci.msi_attrib.default_irq = dev->irq;
	desc->pci.mask_base = dev->msix_base;
	/* A working descriptor is reused for every index: what the previous
	 * index could do says nothing about this one. */
	desc->pci.msi_attrib.can_mask = 0;
	desc->pci.msix_ctrl = 0;

	// A virtual index lies past the mapped table and must not be read. Leaving can_mask at 0 also
	// keeps pci_msix_write_vector_ctrl from writing there later.
	if (!pci_msi_domain_supports(dev, MSI_FLAG_NO_MASK, DENY_LEGACY) && !desc->pci.msi_attrib.is_virtual) {
		char __iomem *addr = (char __iomem *)pci_msix_desc_addr(desc);

		desc->pci.msi_attrib.can_mask = 1;
		// For flagged devices this write has to come before the first read of the entry, which
		// follows directly.
		if (dev->dev_flags & PCI_DEV_FLAGS_MSIX_TOUCH_ENTRY_DATA_FIRST)
			writel(0, addr + PCI_MSIX_ENTRY_DATA);
		desc->pci.msix_ctrl = readl(addr + PCI_MSIX_ENTRY_VECTOR_CTRL);
	}
}

// Returns the number of vectors enabled, between minvec and maxvec, or a negative error.
// Everything that can be refused without touching the device's MSI state is tested first.
int __pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec, struct irq_affinity *affd)
{
	int nvec, rc;

	if (!pci_msi_supported(dev, minvec) || dev->current_state != PCI_D0)
		return -EINVAL;
	if (dev->msix_enabled) {
		pci_info(dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}
	if (maxvec < minvec)
		return -ERANGE;
	if (WARN_ON_ONCE(dev->msi_enabled))
		return -EINVAL;
	// An empty feature mask is satisfied by any flags, so this asks only whether a hierarchical
	// domain exists at all.
	if (!pci_msi_domain_supports(dev, 0, ALLOW_LEGACY))
		return -ENOTSUPP;

	nvec = pci_msi_vec_count(dev);
	if (nvec < 0)
		return nvec;
	if (nvec < minvec)
		return -ENOSPC;

	rc = pci_setup_msi_context(dev);
	if (rc)
		return rc;
	if (!pci_setup_msi_device_domain(dev))
		return -ENODEV;

	if (nvec > maxvec)
		nvec = maxvec;
	// A positive result is a smaller count to try. With minvec 1 and maxvec 8 on a domain without
	// multi-vector support, the first round returns 1 and the second runs with one vector; with
	// minvec 2 the result is -ENOSPC.
	for (;;) {
		if (affd) {
			nvec = (int)irq_calc_affinity_vectors((unsigned int)minvec, (unsigned int)nvec, affd);
			if (nvec < minvec)
				return -ENOSPC;
		}
		rc = msi_capability_init(dev, nvec, affd);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

// The MSI-X counterpart of __pci_enable_msi_range, with the same result and retry rules. Here the
// driver may also name table indices and ask for vectors beyond the table.
int __pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec,
			    struct irq_affinity *affd, int flags)
{
	int hwsize, rc, nvec = maxvec;

	if (maxvec < minvec)
		return -ERANGE;
	if (dev->msi_enabled) {
		pci_info(dev, "can't enable MSI-X (MSI already enabled)\n");
		return -EINVAL;
	}
	if (WARN_ON_ONCE(dev->msix_enabled))
		return -EINVAL;
	if (!pci_msi_domain_supports(dev, MSI_FLAG_PCI_MSIX, ALLOW_LEGACY))
		return -ENOTSUPP;
	if (!pci_msi_supported(dev, nvec) || dev->current_state != PCI_D0)
		return -EINVAL;

	hwsize = pci_msix_vec_count(dev);
	if (hwsize < 0)
		return hwsize;
	// Checked before nvec is cut to the table size, so all maxvec entries must be valid, even
	// those that end up unused.
	if (!pci_msix_validate_entries(dev, entries, nvec))
		return -EINVAL;

	// For a table of 8 and a request for 12, the flag raises hwsize to 12, which also sizes the
	// device domain below; without it nvec drops to 8.
	if (hwsize < nvec) {
		/* Indices past the table become vectors signalled otherwise. */
		if (flags & PCI_VECTOR_VIRTUAL)
			hwsize = nvec;
		else
			nvec = hwsize;
	}
	if (nvec < minvec)
		return -ENOSPC;

	rc = pci_setup_msi_context(dev);
	if (rc)
		return rc;
	if (!pci_setup_msix_device_domain(dev, (unsigned int)hwsize))
		return -ENODEV;

	for (;;) {
		if (affd) {
			nvec = (int)irq_calc_affinity_vectors((unsigned int)minvec, (unsigned int)nvec, affd);
			if (nvec < minvec)
				return -ENOSPC;
		}
		rc = msix_capability_init(dev, entries, nvec, affd);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

// Reprograms MSI from the descriptor after the registers were lost. MSI is off while the message
// and mask bits are rewritten, and the enable bit returns in the last write.
void __pci_restore_msi_state(struct pci_dev *dev)
{
	struct msi_desc *entry;
	u16 control;

	if (!dev->msi_enabled)
		return;

	// While MSI is enabled, dev->irq is the block's first interrupt, so it leads to the one
	// descriptor.
	entry = irq_get_msi_desc(dev->irq);
	pci_intx_for_msi(dev, 0);
	pci_msi_set_enable(dev, 0);
	// True means the architecture left the messages for this code to write.
	if (arch_restore_msi_irqs(dev))
		__pci_write_msi_msg(entry, &entry->msg);

	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	pci_msi_update_mask(entry, 0, 0);
	control &= ~PCI_MSI_FLAGS_QSIZE;
	control |= (u16)((entry->pci.msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE);
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

void __pci_restore_msix_state(struct pci_dev *dev)
{
	struct msi_desc *entry;
	bool write_msg;
	u16 cmd;

	if (!dev->msix_enabled)
		return;

	pci_intx_for_msi(dev, 0);
	// The function mask holds everything back while entries are rewritten one by one.
	pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	write_msg = arch_restore_msi_irqs(dev);

	/* The table is reached through memory space. */
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);

	msi_lock_descs(&dev->dev);
	msi_for_each_desc(entry, &dev->dev, MSI_DESC_ALL) {
		if (write_msg)
			__pci_write_msi_msg(entry, &entry->msg);
		// The shadow decides, so a vector that was masked before the loss comes back masked.
		pci_msix_write_vector_ctrl(entry, entry->pci.msix_ctrl);
	}
	msi_unlock_descs(&dev->dev);

	// The command register is put back only after the last table access, and the function mask is
	// lifted after that.
	pci_write_config_word(dev, PCI_COMMAND, cmd);
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
}

// Switches MSI off and returns the function to its INTx interrupt. It must run before
// pci_free_msi_irqs, because the descriptor supplies both the mask bits and the old interrupt
// number.
void pci_msi_shutdown(struct pci_dev *dev)
{
	struct msi_desc *desc;

	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;

	pci_msi_set_enable(dev, 0);
	pci_intx_for_msi(dev, 1);
	dev->msi_enabled = 0;

	/* The mask bits return to their power-on state. */
	desc = msi_first_desc(&dev->dev, MSI_DESC_ALL);
	if (!WARN_ON_ONCE(!desc)) {
		pci_msi_unmask(desc, msi_multi_mask(desc));
		dev->irq = desc->pci.msi_attrib.default_irq;
	}
	pcibios_alloc_irq(dev);
}

void pci_msix_shutdown(struct pci_dev *dev)
{
	struct msi_desc *desc;

	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;

	// With the device gone only the software state is changed; no register is touched.
	if (pci_dev_is_disconnected(dev)) {
		dev->msix_enabled = 0;
		return;
	}

	// Masking goes through the mapped table, so this has to happen before pci_free_msi_irqs unmaps
	// it. Unlike MSI, no dev->irq needs restoring, since MSI-X set-up never changed it.
	msi_for_each_desc(desc, &dev->dev, MSI_DESC_ALL)
		pci_msix_mask(desc);

	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	pci_intx_for_msi(dev, 1);
	dev->msix_enabled = 0;
	pcibios_alloc_irq(dev);
}

void pci_free_msi_irqs(struct pci_dev *dev)
{
	// The interrupts go first because their masking callbacks reach the table through the mapping
	// removed below.
	pci_msi_teardown_msi_irqs(dev);
	// Null for plain MSI. Resetting the pointer keeps a second call from unmapping twice.
	if (dev->msix_base) {
		iounmap(dev->msix_base);
		dev->msix_base = nullptr;
	}
}

} // extern "C"
