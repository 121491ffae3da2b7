/* The scan of the fast-commit area that mount and the image tool share. */
#include "fast_commit_scan.h"

static uint16_t fc_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t fc_le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

bool zid4_fc_value_len_ok(uint16_t tag, uint16_t len, uint32_t inode_size)
{
	switch (tag) {
	case FC_TAG_ADD_RANGE:
		return len == sizeof(struct zid4_fc_add_range);
	case FC_TAG_DEL_RANGE:
		return len == sizeof(struct zid4_fc_del_range);
	case FC_TAG_CREAT:
	case FC_TAG_LINK:
	case FC_TAG_UNLINK:
		return len > sizeof(struct zid4_fc_dentry_info) && len <= sizeof(struct zid4_fc_dentry_info) + 255;
	case FC_TAG_INODE:
		return len >= sizeof(struct zid4_fc_inode) + ZID4_GOOD_OLD_INODE_SIZE &&
		       len - sizeof(struct zid4_fc_inode) <= inode_size;
	case FC_TAG_PAD:
		return true;
	case FC_TAG_TAIL:
		return len >= sizeof(struct zid4_fc_tail);
	case FC_TAG_HEAD:
		return len == sizeof(struct zid4_fc_head);
	default:
		return false;
	}
}

int zid4_fc_scan_block(struct zid4_fc_scan_state *s, const uint8_t *block, uint32_t block_size,
		       uint32_t expected_tid, uint32_t inode_size, const struct zid4_fc_scan_ops *ops)
{
	const uint8_t *end = block + block_size;
	const size_t tl_size = sizeof(struct zid4_fc_tl);
	for (const uint8_t *cur = block; cur + tl_size <= end;) {
		const uint16_t tag = fc_le16(cur + offsetof(struct zid4_fc_tl, fc_tag));
		const uint16_t len = fc_le16(cur + offsetof(struct zid4_fc_tl, fc_len));
		const uint8_t *val = cur + tl_size;
		/* The log ends here. Before any confirmed commit this is a commit
		 * the crash cut short, which is not replayed and must not keep
		 * the file system from mounting. */
		if ((size_t)(end - val) < len || !zid4_fc_value_len_ok(tag, len, inode_size))
			return ZID4_FC_SCAN_END;
		size_t covered = tl_size + len;
		switch (tag) {
		case FC_TAG_HEAD:
			if (fc_le32(val + offsetof(struct zid4_fc_head, fc_features)))
				return ZID4_FC_SCAN_FEATURES;
			if (fc_le32(val + offsetof(struct zid4_fc_head, fc_tid)) != expected_tid)
				return ZID4_FC_SCAN_END;
			break;
		case FC_TAG_TAIL:
			/* The tail's checksum covers itself up to the checksum. */
			covered = tl_size + offsetof(struct zid4_fc_tail, fc_crc);
			break;
		default:
			break;
		}
		if (ops->record) {
			int err = ops->record(ops->arg, tag, val, len);
			if (err)
				return err;
		}
		s->cur_tag++;
		s->crc = (int)ops->chksum(ops->arg, (uint32_t)s->crc, cur, covered);
		if (tag == FC_TAG_TAIL) {
			const bool good = fc_le32(val + offsetof(struct zid4_fc_tail, fc_tid)) == expected_tid &&
					  fc_le32(val + offsetof(struct zid4_fc_tail, fc_crc)) == (uint32_t)s->crc;
			s->crc = 0;
			/* A torn commit: what came before it still stands. */
			if (!good)
				return ZID4_FC_SCAN_END;
			s->num_tags = s->cur_tag;
			if (ops->confirmed)
				ops->confirmed(ops->arg);
		}
		cur = val + len;
	}
	return ZID4_FC_SCAN_MORE;
}
