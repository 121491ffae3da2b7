/* The "mq" directory of a multi-queue queue: one directory per hardware
 * queue ("%u", with its tag counts and CPU list) holding one "cpu%u" per
 * software queue mapped to it.
 *
 * The kobjects own memory: a hardware queue is freed by its kobject's
 * release, and the per-CPU software queues (inside the ctxs record whose
 * kobject is "mq") go when the last of their kobjects lets go of it. */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/cpumask.h>
#include <korvu/guard.h>
#include <korvu/kobject.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>

#include "blk.h"

struct blk_mq_hw_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_hw_ctx *hctx, char *page);
};

namespace {

ssize_t blk_mq_hw_sysfs_nr_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_tags);
}

ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

/* Numbers that do not fit whole in the page's first 4,095 bytes end the
 * list; the newline always fits. */
ssize_t blk_mq_hw_sysfs_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	const size_t size = PAGE_SIZE - 1;
	size_t pos = 0;
	bool first = true;
	unsigned int i;
	for_each_cpu(i, hctx->cpumask) {
		int ret = snprintf(page + pos, size - pos, first ? "%u" : ", %u", i);
		if (ret < 0 || (size_t)ret >= size - pos)
			break;
		pos += (size_t)ret;
		first = false;
	}
	pos += (size_t)snprintf(page + pos, PAGE_SIZE - pos, "\n");
	return (ssize_t)pos;
}

struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_tags = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show};
struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_reserved_tags = {{"nr_reserved_tags", 0444},
								     blk_mq_hw_sysfs_nr_reserved_tags_show};
struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_cpus = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show};

struct attribute *default_hw_ctx_attrs[] = {
	&blk_mq_hw_sysfs_nr_tags.attr,
	&blk_mq_hw_sysfs_nr_reserved_tags.attr,
	&blk_mq_hw_sysfs_cpus.attr,
	nullptr,
};
const struct attribute_group default_hw_ctx_group = {.attrs = default_hw_ctx_attrs};
const struct attribute_group *default_hw_ctx_groups[] = {&default_hw_ctx_group, nullptr};

void blk_mq_sysfs_release(struct kobject *kobj)
{
	auto *ctxs = container_of(kobj, struct blk_mq_ctxs, kobj);
	free_percpu(ctxs->queue_ctx);
	kfree(ctxs);
}

void blk_mq_ctx_sysfs_release(struct kobject *kobj)
{
	auto *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
	kobject_put(&ctx->ctxs->kobj);
}

const struct sysfs_ops blk_mq_hw_sysfs_ops = {.show = blk_mq_hw_sysfs_show};

const struct kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release};
const struct kobj_type blk_mq_ctx_ktype = {.release = blk_mq_ctx_sysfs_release};
const struct kobj_type blk_mq_hw_ktype = {
	.release = blk_mq_hw_sysfs_release,
	.sysfs_ops = &blk_mq_hw_sysfs_ops,
	.default_groups = default_hw_ctx_groups,
};

void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (!hctx->nr_ctx)
		return;
	struct blk_mq_ctx *ctx;
	unsigned int i;
	hctx_for_each_ctx(hctx, ctx, i) {
		if (ctx->kobj.state_in_sysfs)
			kobject_del(&ctx->kobj);
	}
	if (hctx->kobj.state_in_sysfs)
		kobject_del(&hctx->kobj);
}

} // namespace

extern "C" {

ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	auto *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	if (!entry->show)
		return -EIO;
	Guard<struct mutex> g(&hctx->queue->sysfs_lock);
	return entry->show(hctx, page);
}

void blk_mq_hw_sysfs_release(struct kobject *kobj)
{
	auto *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	blk_free_flush_queue(hctx->fq);
	sbitmap_free(&hctx->ctx_map);
	free_cpumask_var(hctx->cpumask);
	kfree(hctx->ctxs);
	kfree(hctx);
}

void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx) { kobject_init(&hctx->kobj, &blk_mq_hw_ktype); }

int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	if (!hctx->nr_ctx)
		return 0;
	int ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	struct blk_mq_ctx *ctx;
	unsigned int i, j;
	hctx_for_each_ctx(hctx, ctx, i) {
		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret)
			goto out;
	}
	return 0;
out:
	hctx_for_each_ctx(hctx, ctx, j) {
		if (j < i)
			kobject_del(&ctx->kobj);
	}
	kobject_del(&hctx->kobj);
	return ret;
}

void blk_mq_sysfs_init(struct request_queue *q)
{
	kobject_init(q->mq_kobj, &blk_mq_ktype);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
		kobject_get(q->mq_kobj);
		kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
	}
}

void blk_mq_sysfs_deinit(struct request_queue *q)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		kobject_put(&per_cpu_ptr(q->queue_ctx, cpu)->kobj);
	kobject_put(q->mq_kobj);
}

int blk_mq_sysfs_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j;
	lockdep_assert_held(&q->sysfs_dir_lock);
	int ret = kobject_add(q->mq_kobj, &disk_to_dev(disk)->kobj, "mq");
	if (ret < 0)
		return ret;
	kobject_uevent(q->mq_kobj, KOBJ_ADD);
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = blk_mq_register_hctx(hctx);
		if (ret)
			goto out_unreg;
	}
	q->mq_sysfs_init_done = true;
	return 0;

out_unreg:
	queue_for_each_hw_ctx(q, hctx, j) {
		if (j < i)
			blk_mq_unregister_hctx(hctx);
	}
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	return ret;
}

void blk_mq_sysfs_unregister(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	lockdep_assert_held(&q->sysfs_dir_lock);
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_unregister_hctx(hctx);
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	q->mq_sysfs_init_done = false;
}

void blk_mq_sysfs_unregister_hctxs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	Guard<struct mutex> g(&q->sysfs_dir_lock);
	if (!q->mq_sysfs_init_done)
		return;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register_hctxs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;
	Guard<struct mutex> g(&q->sysfs_dir_lock);
	if (!q->mq_sysfs_init_done)
		return 0;
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = blk_mq_register_hctx(hctx);
		if (ret)
			break;
	}
	return ret;
}

} // extern "C"
