// Filling free blocks (fill.h).
#include "fill.h"

#include <algorithm>
#include <vector>

#include "reader.h"
#include "volume.h"

namespace zid4img {

std::string fill_free_blocks(Device &dev, uint8_t byte, uint64_t *filled)
{
	Image img(dev);
	std::string why = img.open();
	if (!why.empty())
		return why;
	const Geometry &g = img.g;
	const uint32_t bs = g.block_size;
	// Holds one whole cluster of the byte, so that each free cluster takes a single write.
	std::vector<uint8_t> bm(bs), pattern((size_t)bs << g.cluster_bits, byte);
	*filled = 0;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		if (!img.desc_readable[grp])
			return "group " + std::to_string(grp) + ": descriptor unreadable";
		const GroupDesc &d = img.descs[grp];
		// A group flagged uninitialised has its bitmap computed from the layout instead of read
		// from disk; the flag counts only when group checksums are on.
		if (g.group_csums() && (d.flags & ZID4_BG_BLOCK_UNINIT)) {
			if (!build_uninit_block_bitmap(g, grp, d, bm.data()))
				return "group " + std::to_string(grp) + ": uninitialised bitmap cannot be built";
		} else if (!img.read_block(d.block_bitmap, bm.data())) {
			return "group " + std::to_string(grp) + ": block bitmap unreadable";
		}
		const uint64_t first = g.group_first_block(grp);
		for (uint32_t c = 0; c < g.clusters_in_group(grp); c++) {
			if (bm[c / 8] & (1u << (c % 8)))
				continue;
			// Bits stand for clusters, not blocks: with cluster_bits 4, bit 3 starts 48 blocks
			// past the group's first.
			uint64_t b = first + ((uint64_t)c << g.cluster_bits);
			// The volume may end inside its last cluster, so the write stops at blocks_count.
			uint64_t n = std::min<uint64_t>(g.cluster_ratio, g.blocks_count - b);
			if (!dev.write(b * bs, pattern.data(), n * bs))
				return "cannot write block " + std::to_string(b);
			*filled += n;
		}
	}
	return "";
}

} // namespace zid4img
