// Whether a device must do its DMA to memory that is not encrypted.
#include <arch/mem_encrypt.h>
#include <korvu/bitops.h>
#include <korvu/cc_platform.h>
#include <korvu/device.h>

extern "C" {

/* In an encrypted guest the hypervisor's devices cannot read guest
 * memory; on an encrypting host a device that cannot address the
 * encryption bit cannot name encrypted memory. */
bool force_dma_unencrypted(struct device *dev)
{
	if (cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return true;
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT) && sme_me_mask) {
		/* The bits below the encryption bit. */
		u64 dma_enc_mask = (1ULL << __ffs(sme_me_mask)) - 1;
		u64 dma_dev_mask = dev->coherent_dma_mask;

		if (dev->bus_dma_limit && (!dma_dev_mask || dev->bus_dma_limit < dma_dev_mask))
			dma_dev_mask = dev->bus_dma_limit;
		if (dma_dev_mask <= dma_enc_mask)
			return true;
	}
	return false;
}

} // extern "C"
