/*
 * Reading zid4 directories: block order for linear directories, hash
 * order for hashed ones (and one-block directories on file systems with
 * the index feature). Hash order keeps a red-black tree of the names near
 * the current hash in the open file; positions are made from the hashes,
 * so a reader's cookie stays valid while entries come and go.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/rbtree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "zid4.h"

extern "C" {

void free_rb_tree_fname(struct rb_root *root)
{
	struct rb_node *n = rb_first_postorder(root);
	while (n) {
		struct rb_node *next = rb_next_postorder(n);
		struct fname *fname = rb_entry(n, struct fname, rb_hash);
		while (fname) {
			struct fname *old = fname;
			fname = fname->next;
			kfree(old);
		}
		n = next;
	}
	*root = RB_ROOT;
}

void zid4_htree_free_dir_info(struct dir_private_info *p)
{
	free_rb_tree_fname(&p->root);
	kfree(p);
}

int zid4_release_dir(struct inode *inode, struct file *filp)
{
	if (filp->private_data)
		zid4_htree_free_dir_info((struct dir_private_info *)filp->private_data);
	return 0;
}

int zid4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, struct zid4_dir_entry_2 *dirent,
			    struct fscrypt_str *ent_name)
{
	auto *info = (struct dir_private_info *)dir_file->private_data;
	struct rb_node **p = &info->root.rb_node, *parent = nullptr;
	size_t len = sizeof(struct fname) + ent_name->len + 1;
	auto *new_fn = (struct fname *)kzalloc(len, GFP_KERNEL);
	if (!new_fn)
		return -ENOMEM;
	new_fn->hash = hash;
	new_fn->minor_hash = minor_hash;
	new_fn->inode = le32_to_cpu(dirent->inode);
	new_fn->name_len = (u8)ent_name->len;
	new_fn->file_type = dirent->file_type;
	memcpy(new_fn->name, ent_name->name, ent_name->len);

	while (*p) {
		parent = *p;
		struct fname *fname = rb_entry(parent, struct fname, rb_hash);
		/* Equal pairs chain behind the first one. */
		if (new_fn->hash == fname->hash && new_fn->minor_hash == fname->minor_hash) {
			new_fn->next = fname->next;
			fname->next = new_fn;
			return 0;
		}
		if (new_fn->hash < fname->hash || (new_fn->hash == fname->hash && new_fn->minor_hash < fname->minor_hash))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&new_fn->rb_hash, parent, p);
	rb_insert_color(&new_fn->rb_hash, &info->root);
	return 0;
}

} // extern "C"

static int zid4_dx_readdir(struct file *file, struct dir_context *ctx)
{
	auto *info = (struct dir_private_info *)file->private_data;
	struct inode *inode = file_inode(file);
	struct fname *fname;
	int ret = 0;

	if (!info->initialized) {
		info->curr_hash = pos2maj_hash(file, ctx->pos);
		info->curr_minor_hash = pos2min_hash(file, ctx->pos);
		info->initialized = true;
	}
	if (ctx->pos == zid4_get_htree_eof(file))
		return 0;

	/* The reader moved: start again from its position. */
	if (info->last_pos != ctx->pos) {
		free_rb_tree_fname(&info->root);
		info->curr_node = nullptr;
		info->extra_fname = nullptr;
		info->curr_hash = pos2maj_hash(file, ctx->pos);
		info->curr_minor_hash = pos2min_hash(file, ctx->pos);
	}

	/* First the rest of a chain the reader's buffer could not take. */
	if (info->extra_fname) {
		if (call_filldir(file, ctx, info->extra_fname))
			goto finished;
		info->extra_fname = nullptr;
		goto next_node;
	} else if (!info->curr_node) {
		info->curr_node = rb_first(&info->root);
	}

	while (1) {
		/* Collect again when the tree is used up or the directory changed. */
		if (!info->curr_node || info->cookie != inode_query_iversion(inode)) {
			info->curr_node = nullptr;
			free_rb_tree_fname(&info->root);
			info->cookie = inode_query_iversion(inode);
			ret = zid4_htree_fill_tree(file, info->curr_hash, info->curr_minor_hash, &info->next_hash);
			if (ret < 0)
				goto finished;
			if (ret == 0) {
				ctx->pos = zid4_get_htree_eof(file);
				break;
			}
			info->curr_node = rb_first(&info->root);
		}

		fname = rb_entry(info->curr_node, struct fname, rb_hash);
		info->curr_hash = fname->hash;
		info->curr_minor_hash = fname->minor_hash;
		if (call_filldir(file, ctx, fname))
			break;
	next_node:
		info->curr_node = rb_next(info->curr_node);
		if (info->curr_node) {
			fname = rb_entry(info->curr_node, struct fname, rb_hash);
			info->curr_hash = fname->hash;
			info->curr_minor_hash = fname->minor_hash;
		} else {
			if (info->next_hash == ~0u) {
				ctx->pos = zid4_get_htree_eof(file);
				break;
			}
			info->curr_hash = info->next_hash;
			info->curr_minor_hash = 0;
		}
	}
finished:
	info->last_pos = ctx->pos;
	return ret < 0 ? ret : 0;
}

extern "C" int zid4_readdir(struct file *file, struct dir_context *ctx)
{
	unsigned int offset;
	int i;
	struct zid4_dir_entry_2 *de;
	int err;
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	struct buffer_head *bh = nullptr;
	auto *info = (struct dir_private_info *)file->private_data;

	/* Until file encryption: no directory is encrypted. */
	if (is_dx_dir(inode)) {
		err = zid4_dx_readdir(file, ctx);
		if (err != ERR_BAD_DX_DIR)
			return err;
		/* An unusable index: read the leaves in block order. Without
		 * checksums the index flag is dropped in memory only. */
		if (!zid4_metadata_csum_on(sb))
			zid4_clear_inode_flag(inode, ZID4_INODE_INDEX);
	}
	if (zid4_has_inline_data(inode)) {
		int has_inline_data = 1;
		err = zid4_read_inline_dir(file, ctx, &has_inline_data);
		if (has_inline_data)
			return err;
	}

	offset = (unsigned)(ctx->pos & (sb->s_blocksize - 1));
	while (ctx->pos < inode->i_size) {
		if (fatal_signal_pending(current)) {
			err = -ERESTARTSYS;
			goto errout;
		}
		cond_resched();
		offset = (unsigned)(ctx->pos & (sb->s_blocksize - 1));
		zid4_lblk_t lblk = (zid4_lblk_t)(ctx->pos >> ZID4_BLOCK_SIZE_BITS(sb));
		/* Until zid4's block mapping: blocks are read one at a time
		 * through zid4_bread, without device read-ahead. */
		bh = zid4_bread(nullptr, inode, lblk, 0);
		if (IS_ERR(bh)) {
			err = (int)PTR_ERR(bh);
			bh = nullptr;
			goto errout;
		}
		if (!bh) {
			/* A hole: move past it. */
			ctx->pos += sb->s_blocksize - offset;
			continue;
		}

		if (!buffer_verified(bh) && !zid4_dirblock_csum_verify(inode, bh)) {
			__zid4_error_file(file, __func__, __LINE__, bh->b_blocknr, "directory fails checksum at offset %llu",
					  (unsigned long long)ctx->pos);
			ctx->pos += sb->s_blocksize - offset;
			brelse(bh);
			bh = nullptr;
			continue;
		}
		set_buffer_verified(bh);

		/* The directory changed since the last call: find the first
		 * record at or after the old offset again. */
		if (info && info->cookie != inode_query_iversion(inode)) {
			for (i = 0; i < (int)sb->s_blocksize && i < (int)offset;) {
				de = (struct zid4_dir_entry_2 *)(bh->b_data + i);
				/* A record too short to be one stops the walk. */
				if (zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize) < ZID4_DIR_REC_LEN(1, inode))
					break;
				i += (int)zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
			}
			offset = (unsigned)i;
			ctx->pos = (ctx->pos & ~(loff_t)(sb->s_blocksize - 1)) | offset;
			info->cookie = inode_query_iversion(inode);
		}

		while (ctx->pos < inode->i_size && offset < sb->s_blocksize) {
			de = (struct zid4_dir_entry_2 *)(bh->b_data + offset);
			if (__zid4_check_dir_entry(__func__, __LINE__, inode, file, de, bh, bh->b_data,
						   (int)bh->b_size, offset)) {
				/* Skip the rest of the block. */
				ctx->pos = (ctx->pos | (loff_t)(sb->s_blocksize - 1)) + 1;
				break;
			}
			offset += zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
			if (le32_to_cpu(de->inode)) {
				if (!dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
					      get_dtype(sb, de->file_type))) {
					brelse(bh);
					return 0;
				}
			}
			ctx->pos += zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
		}
		if (ctx->pos < inode->i_size) {
			/* Let writers in between blocks. */
			inode_unlock_shared(inode);
			inode_lock_shared(inode);
			if (IS_DEADDIR(inode)) {
				brelse(bh);
				return 0;
			}
		}
		brelse(bh);
		bh = nullptr;
	}
	err = 0;
errout:
	brelse(bh);
	return err;
}

extern "C" const struct file_operations zid4_dir_operations = {
	.llseek = zid4_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = zid4_readdir,
	.unlocked_ioctl = zid4_ioctl,
	.compat_ioctl = zid4_compat_ioctl,
	.open = zid4_dir_open,
	.release = zid4_release_dir,
	.fsync = zid4_sync_file,
};
