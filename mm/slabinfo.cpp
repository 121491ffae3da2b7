// /proc/slabinfo: one line per cache of the registry with the allocator's
// statistics, after a two-line header. A read holds slab_mutex from its
// start to its stop, so the list cannot change within one read.
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>

#include "slab.h"

// Walks slab_caches through the seq_file callbacks: start finds the entry for a position, show
// prints it, next advances and stop ends the walk. The list node itself is the iterator, and
// slab_show turns it back into its cache.
static void print_slabinfo_header(struct seq_file *m)
{
	seq_puts(m, "slabinfo - version: 2.1\n");
	seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
	seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
	seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
	seq_putc(m, '\n');
}

static void *slab_start(struct seq_file *m, loff_t *pos)
{
	// Locked even when the position is past the end, since seq_file calls stop after a NULL start
	// too.
	mutex_lock(&slab_mutex);
	return seq_list_start(&slab_caches, *pos);
}

static void *slab_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &slab_caches, pos); }

static void slab_stop(struct seq_file *m, void *p) { mutex_unlock(&slab_mutex); }

static void cache_show(struct kmem_cache *s, struct seq_file *m)
{
	struct slabinfo sinfo = {};

	get_slabinfo(s, &sinfo);
	// Free objects are sampled on partial lists above 10000 slabs, so active_objs is then an
	// estimate. Order 3 prints as 1 << 3 = 8 pages.
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->size,
		   sinfo.objects_per_slab, 1 << sinfo.cache_order);
	// get_slabinfo leaves these three fields and shared_avail zero.
	seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
	seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
	seq_putc(m, '\n');
}

extern "C" int slab_show(struct seq_file *m, void *p)
{
	struct kmem_cache *s = list_entry((struct list_head *)p, struct kmem_cache, list);

	// A read resumed further down the list repeats no header; an empty list prints none.
	if (p == slab_caches.next)
		print_slabinfo_header(m);
	cache_show(s, m);
	return 0;
}

static const struct seq_operations slabinfo_op = {
	.start = slab_start,
	.stop = slab_stop,
	.next = slab_next,
	.show = slab_show,
};

extern "C" int __init slab_proc_init(void)
{
	proc_create_seq("slabinfo", 0400, nullptr, &slabinfo_op);
	return 0;
}
device_initcall(slab_proc_init);
