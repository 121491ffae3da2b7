// Quota files of the tree format (include/korvu/quota_tree_format.h).
#include "quota_file.h"

#include <cstring>
#include <functional>

#include <korvu/quota_tree_format.h>

namespace zid4img {

namespace {

// Goes through memcpy because the offset is a plain byte position in the vector, with no promise
// of alignment. Callers must have sized the file first, as nothing here checks bounds.
void put32(std::vector<uint8_t> &f, size_t off, uint32_t v) { memcpy(f.data() + off, &v, 4); }
uint32_t get32(const std::vector<uint8_t> &f, size_t off)
{
	uint32_t v;
	memcpy(&v, f.data() + off, 4);
	return v;
}

} // namespace

std::vector<uint8_t> make_quota_file(int type, const QuotaTable &usage)
{
	std::vector<uint8_t> f(2 * QT_BLKSIZE);
	// The new block's number is the old block count, so numbering starts at 2. The resize
	// zero-fills, which makes untouched slots read as "no reference", and it may move the storage,
	// hence offsets rather than pointers throughout.
	auto new_block = [&]() {
		uint32_t b = (uint32_t)(f.size() / QT_BLKSIZE);
		f.resize(f.size() + QT_BLKSIZE);
		return b;
	};
	uint32_t data_blk = 0, in_block = 0;
	for (const auto &[id, u] : usage) {
		if (!data_blk || in_block == QT_ENTRIES_PER_BLOCK) {
			data_blk = new_block();
			in_block = 0;
		}
		uint32_t blk = QT_TREEOFF;
		for (int depth = 0; depth < QT_TREEDEPTH - 1; depth++) {
			size_t slot = (size_t)blk * QT_BLKSIZE + 4 * qt_tree_index(id, depth);
			uint32_t next = get32(f, slot);
			if (!next) {
				next = new_block();
				put32(f, slot, next);
			}
			blk = next;
		}
		// The last level refers to the whole data block, not to an entry in it, so many ids share
		// one reference value and a reader has to search the block by id.
		put32(f, (size_t)blk * QT_BLKSIZE + 4 * qt_tree_index(id, QT_TREEDEPTH - 1), data_blk);
		struct qt_disk_dqblk e = {};
		e.dqb_id = id;
		e.dqb_flags = QT_ENTRY_USED;
		e.dqb_curinodes = u.inodes;
		e.dqb_curspace = u.bytes;
		memcpy(f.data() + qt_entry_off(data_blk, in_block), &e, sizeof(e));
		in_block++;
		uint16_t n = (uint16_t)in_block;
		memcpy(f.data() + (size_t)data_blk * QT_BLKSIZE + 8, &n, 2);
	}
	// Header and info go in last because the block count and the partly filled data block are
	// known only after all entries are placed.
	struct qt_disk_header h = {qt_magic(type), QT_VERSION};
	memcpy(f.data(), &h, sizeof(h));
	struct qt_disk_info info = {};
	info.dqi_bgrace = QT_DEF_GRACE;
	info.dqi_igrace = QT_DEF_GRACE;
	info.dqi_blocks = (uint32_t)(f.size() / QT_BLKSIZE);
	// The last data block, when not full, is the one with free entries.
	info.dqi_free_entry = data_blk && in_block < QT_ENTRIES_PER_BLOCK ? data_blk : 0;
	memcpy(f.data() + QT_INFO_OFF, &info, sizeof(info));
	return f;
}

bool parse_quota_file(int type, const std::vector<uint8_t> &f, QuotaTable *out, std::string *error)
{
	if (f.size() < 2 * QT_BLKSIZE) {
		*error = "shorter than two quota blocks";
		return false;
	}
	if (get32(f, 0) != qt_magic(type) || get32(f, 4) != QT_VERSION) {
		*error = "not a quota file of the tree format";
		return false;
	}
	struct qt_disk_info info;
	memcpy(&info, f.data() + QT_INFO_OFF, sizeof(info));
	// Widening before the multiplication keeps a huge count from wrapping. The accepted count then
	// bounds the references followed below.
	if (info.dqi_blocks < 2 || (uint64_t)info.dqi_blocks * QT_BLKSIZE > f.size()) {
		*error = "claims " + std::to_string(info.dqi_blocks) + " blocks";
		return false;
	}
	bool ok = true;
	// Depth limits the recursion even if blocks refer back to each other. Entries found before an
	// error stay in *out.
	std::function<void(uint32_t, int, uint32_t)> walk = [&](uint32_t blk, int depth, uint32_t prefix) {
		for (unsigned int i = 0; i < QT_REFS_PER_BLOCK && ok; i++) {
			uint32_t r = get32(f, (size_t)blk * QT_BLKSIZE + 4 * i);
			if (!r)
				continue;
			if (r <= QT_TREEOFF || r >= info.dqi_blocks) {
				*error = "reference to block " + std::to_string(r);
				ok = false;
				return;
			}
			// Each level adds eight bits: slots 3 and 232 on the last two levels give 3 << 8 | 232
			// = 1000.
			uint32_t id = prefix << 8 | i;
			if (depth < QT_TREEDEPTH - 1) {
				walk(r, depth + 1, id);
				continue;
			}
			bool found = false;
			for (unsigned int e = 0; e < QT_ENTRIES_PER_BLOCK; e++) {
				struct qt_disk_dqblk d;
				memcpy(&d, f.data() + qt_entry_off(r, e), sizeof(d));
				if (qt_entry_used(&d) && d.dqb_id == id) {
					(*out)[id] = {d.dqb_curspace, d.dqb_curinodes};
					found = true;
				}
			}
			if (!found) {
				*error = "id " + std::to_string(id) + " referenced but absent";
				ok = false;
			}
		}
	};
	walk(QT_TREEOFF, 0, 0);
	return ok;
}

} // namespace zid4img
