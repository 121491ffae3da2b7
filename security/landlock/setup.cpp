// Landlock's start-up: its blobs, its errata, the credential hooks that
// carry a domain from credentials to their copies, and the hook lists.
#include <korvu/bug.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>

#include "landlock.h"

extern "C" {

bool landlock_initialized;

struct hvk_blob_sizes landlock_blob_sizes = {
	.lbs_cred = sizeof(struct landlock_cred_security),
	.lbs_file = sizeof(struct landlock_file_security),
	.lbs_backing_file = 0,
	.lbs_ib = 0,
	.lbs_inode = sizeof(struct landlock_inode_security),
	.lbs_sock = 0,
	.lbs_superblock = sizeof(struct landlock_superblock_security),
	.lbs_ipc = 0,
	.lbs_key = 0,
	.lbs_msg_msg = 0,
	.lbs_perf_event = 0,
	.lbs_task = 0,
	.lbs_xattr_count = 0,
	.lbs_tun_dev = 0,
	.lbs_bdev = 0,
};

} // extern "C"

/* Known faults mended in this build, as (ABI version, erratum number),
 * ended by number 0. */
struct landlock_erratum {
	int abi;
	u8 number;
};

static const struct landlock_erratum landlock_errata_table[] = {
	{1, 3}, {1, 4}, {4, 1}, {6, 2}, {0, 0},
};

static u32 compute_errata(void)
{
	u32 errata = 0;

	for (const struct landlock_erratum *e = landlock_errata_table; e->number; e++) {
		if (WARN_ON_ONCE(e->abi > LANDLOCK_ABI_VERSION))
			continue;
		u32 bit = 1U << (e->number - 1);
		WARN_ON_ONCE(errata & bit);
		errata |= bit;
	}
	return errata;
}

extern "C" {
u32 landlock_errata;
}

struct landlock_cred_security *landlock_cred(const struct cred *cred)
{
	return hvk_blob_at<struct landlock_cred_security>(cred->security, landlock_blob_sizes.lbs_cred);
}

struct landlock_inode_security *landlock_inode(const struct inode *inode)
{
	return hvk_blob_at<struct landlock_inode_security>(inode->i_security, landlock_blob_sizes.lbs_inode);
}

struct landlock_superblock_security *landlock_superblock(const struct super_block *sb)
{
	return hvk_blob_at<struct landlock_superblock_security>(sb->s_security, landlock_blob_sizes.lbs_superblock);
}

const struct landlock_ruleset *landlock_cred_domain(const struct cred *cred, struct access_masks need)
{
	if (!landlock_initialized || !cred->security)
		return nullptr;
	const struct landlock_ruleset *domain = landlock_cred(cred)->domain;
	if (!domain)
		return nullptr;
	union access_masks_all want = {.masks = need};
	return landlock_union_access_masks(domain).all & want.all ? domain : nullptr;
}

static int hook_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	struct landlock_cred_security *dst = landlock_cred(new_cred);
	const struct landlock_cred_security *src = landlock_cred(old);

	(void)gfp;
	if (!dst || !src)
		return 0;
	*dst = *src;
	landlock_get_ruleset(dst->domain);
	return 0;
}

static void hook_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	hook_cred_prepare(new_cred, old, 0);
}

/* Credentials may be freed from an RCU callback: the free is deferred. */
static void hook_cred_free(struct cred *cred)
{
	struct landlock_cred_security *blob = landlock_cred(cred);

	if (blob)
		landlock_put_ruleset_deferred(blob->domain);
}

static struct security_hook_list landlock_cred_hooks[] = {
	HVK_HOOK_INIT(cred_prepare, hook_cred_prepare),
	HVK_HOOK_INIT(cred_transfer, hook_cred_transfer),
	HVK_HOOK_INIT(cred_free, hook_cred_free),
};

extern "C" const struct hvk_id landlock_hvkid = {.name = "landlock", .id = HVK_ID_LANDLOCK};

extern "C" void landlock_add_cred_hooks(void)
{
	security_add_hooks(landlock_cred_hooks, ARRAY_SIZE(landlock_cred_hooks), &landlock_hvkid);
}

/* A file opened inside a domain keeps the rights it was opened with; one
 * opened outside every domain has all of them, which needs no record. */
static bool file_needs_blob(const struct cred *cred)
{
	const struct landlock_cred_security *blob = landlock_cred(cred);

	return blob && blob->domain;
}

extern "C" int landlock_init(void)
{
	landlock_errata = compute_errata();
	hvk_file_blob_on_demand(file_needs_blob, landlock_start_file_blob);
	landlock_add_cred_hooks();
	landlock_add_task_hooks();
	landlock_add_fs_hooks();
	landlock_add_net_hooks();
	landlock_initialized = true;
	pr_info("landlock: Up and running.\n");
	return 0;
}
