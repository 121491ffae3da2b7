// The MMIO tracer on QEMU's HPET: with "mmiotrace" selected a mapping of
// its registers is recorded, a read and a write through it become access
// records with the physical address, value and width, a mark is kept, the
// unmapping is recorded with the mapping's number; with a physical filter
// another mapping is not traced at all. Deselecting brings the CPUs back.
#include <korvu/cpumask.h>
#include <korvu/hpet.h>
#include <korvu/io.h>
#include <korvu/ktest.h>
#include <korvu/mmiotrace.h>
#include <korvu/moduleparam.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <arch/acpi.h>

#include "../trace_internal.h"

namespace mmiotrace_ktest {

struct record {
	unsigned short type;
	union {
		struct mmiotrace_rw rw;
		struct mmiotrace_map map;
	};
	char line[160];
};

/* Consumes the top-level buffer: each record's fields and its line. */
static int drain(struct ktest *t, struct record *out, int max)
{
	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	int n = 0;

	if (!iter || trace_iterator_init(iter, &global_trace, RING_BUFFER_ALL_CPUS, true)) {
		ktest_fail(t, __FILE__, __LINE__, "no reader");
		if (iter)
			trace_iterator_fini(iter);
		kvfree(iter);
		return 0;
	}
	while (trace_find_next_entry_inc(iter)) {
		if (n < max) {
			struct record *r = &out[n++];

			*r = {};
			r->type = iter->ent->type;
			if (r->type == TRACE_MMIO_RW || r->type == TRACE_MMIO_MAP)
				memcpy(&r->rw, iter->ent + 1, sizeof(r->rw));
			trace_seq_init(&iter->seq);
			print_trace_line(iter);
			trace_seq_to_buffer(&iter->seq, r->line, sizeof(r->line) - 1);
		}
		trace_consume(iter);
	}
	trace_iterator_fini(iter);
	kvfree(iter);
	return n;
}

/* The line with its time stamp (the field after the first word, or the
 * second for R and W) cut out, for comparing. */
static const char *after_stamp(const char *line)
{
	const char *p = strchr(line, ' ');
	if (p && (line[0] == 'R' || line[0] == 'W') && line[1] == ' ')
		p = strchr(p + 1, ' ');
	p = p ? strchr(p + 1, ' ') : nullptr;
	return p ? p + 1 : "";
}

static int set_param(const char *name, const char *val)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp->ops->set(val, kp);
	return -ENOENT;
}

KTEST(mmiotrace, mapping_and_accesses_recorded)
{
	static struct record recs[16];
	void __iomem *base;
	char buf[96];
	u32 id;
	int n;

	if (!hpet_address)
		KTEST_SKIP(t, "no HPET");
	const unsigned int online = num_online_cpus();
	KTEST_ASSERT_EQ(t, tracing_set_tracer(&global_trace, "mmiotrace"), 0);
	// Only the first CPU stays online while tracing.
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1u);
	drain(t, recs, 16);

	base = ioremap(hpet_address, HPET_MMAP_SIZE);
	KTEST_ASSERT(t, base);
	id = readl((const volatile char *)base + HPET_ID);
	// The capabilities register is read-only: writing it back is harmless.
	writel(0x12345678, (volatile char *)base + HPET_ID);
	KTEST_EXPECT_EQ(t, mmiotrace_printk("mark %d\n", 7), 7);
	iounmap(base);

	n = drain(t, recs, 16);
	KTEST_ASSERT_EQ(t, n, 5);
	KTEST_EXPECT_EQ(t, recs[0].type, TRACE_MMIO_MAP);
	KTEST_EXPECT_EQ(t, recs[0].map.opcode, MMIO_PROBE);
	KTEST_EXPECT_EQ(t, recs[0].map.phys, (resource_size_t)hpet_address);
	KTEST_EXPECT_EQ(t, recs[0].map.virt, (unsigned long)base);
	KTEST_EXPECT_EQ(t, recs[0].map.len, (unsigned long)HPET_MMAP_SIZE);
	const int map_id = recs[0].map.map_id;
	KTEST_EXPECT_GT(t, map_id, 0);
	snprintf(buf, sizeof(buf), "%d 0x%llx 0x%lx 0x%lx 0x0 0\n", map_id, (unsigned long long)hpet_address,
		 (unsigned long)base, (unsigned long)HPET_MMAP_SIZE);
	KTEST_EXPECT_STREQ(t, after_stamp(recs[0].line), buf);
	KTEST_EXPECT_EQ(t, strncmp(recs[0].line, "MAP ", 4), 0);

	// The read: its value is what the register holds.
	KTEST_EXPECT_EQ(t, recs[1].type, TRACE_MMIO_RW);
	KTEST_EXPECT_EQ(t, recs[1].rw.opcode, MMIO_READ);
	KTEST_EXPECT_EQ(t, recs[1].rw.width, 4);
	KTEST_EXPECT_EQ(t, recs[1].rw.phys, (resource_size_t)hpet_address + HPET_ID);
	KTEST_EXPECT_EQ(t, recs[1].rw.value, (unsigned long)id);
	KTEST_EXPECT_EQ(t, recs[1].rw.map_id, map_id);
	KTEST_EXPECT_EQ(t, recs[1].rw.pc, 0UL);
	snprintf(buf, sizeof(buf), "%d 0x%llx 0x%x 0x0 0\n", map_id, (unsigned long long)hpet_address + HPET_ID, id);
	KTEST_EXPECT_STREQ(t, after_stamp(recs[1].line), buf);
	KTEST_EXPECT_EQ(t, strncmp(recs[1].line, "R 4 ", 4), 0);

	// The write: the value stored, not what the register reads.
	KTEST_EXPECT_EQ(t, recs[2].type, TRACE_MMIO_RW);
	KTEST_EXPECT_EQ(t, recs[2].rw.opcode, MMIO_WRITE);
	KTEST_EXPECT_EQ(t, recs[2].rw.width, 4);
	KTEST_EXPECT_EQ(t, recs[2].rw.value, 0x12345678UL);
	KTEST_EXPECT_EQ(t, recs[2].rw.phys, (resource_size_t)hpet_address + HPET_ID);
	KTEST_EXPECT_EQ(t, strncmp(recs[2].line, "W 4 ", 4), 0);
	KTEST_EXPECT_NE(t, strstr(recs[2].line, " 0x12345678 0x0 0\n"), nullptr);

	KTEST_EXPECT_EQ(t, recs[3].type, TRACE_PRINT);
	KTEST_EXPECT_EQ(t, strncmp(recs[3].line, "MARK ", 5), 0);
	KTEST_EXPECT_STREQ(t, after_stamp(recs[3].line), "mark 7\n");

	KTEST_EXPECT_EQ(t, recs[4].type, TRACE_MMIO_MAP);
	KTEST_EXPECT_EQ(t, recs[4].map.opcode, MMIO_UNPROBE);
	KTEST_EXPECT_EQ(t, recs[4].map.map_id, map_id);
	KTEST_EXPECT_EQ(t, recs[4].map.virt, (unsigned long)base);
	snprintf(buf, sizeof(buf), "%d 0x0 0\n", map_id);
	KTEST_EXPECT_STREQ(t, after_stamp(recs[4].line), buf);

	// A filter on another physical address: the mapping is neither
	// recorded nor probed, its unmapping names no mapping.
	snprintf(buf, sizeof(buf), "%llu", (unsigned long long)hpet_address + 0x1000);
	KTEST_ASSERT_EQ(t, set_param("mmiotrace.filter_offset", buf), 0);
	base = ioremap(hpet_address, HPET_MMAP_SIZE);
	KTEST_ASSERT(t, base);
	KTEST_EXPECT_EQ(t, readl((const volatile char *)base + HPET_ID), id);
	iounmap(base);
	n = drain(t, recs, 16);
	KTEST_ASSERT_EQ(t, n, 1);
	KTEST_EXPECT_EQ(t, recs[0].map.opcode, MMIO_UNPROBE);
	KTEST_EXPECT_EQ(t, recs[0].map.map_id, -1);
	KTEST_EXPECT_STREQ(t, after_stamp(recs[0].line), "-1 0x0 0\n");

	// The filter on this mapping's address traces it again, under a new
	// number; deselecting with it still mapped purges it.
	snprintf(buf, sizeof(buf), "%llu", (unsigned long long)hpet_address);
	KTEST_ASSERT_EQ(t, set_param("mmiotrace.filter_offset", buf), 0);
	base = ioremap(hpet_address, HPET_MMAP_SIZE);
	KTEST_ASSERT(t, base);
	n = drain(t, recs, 16);
	KTEST_ASSERT_EQ(t, n, 1);
	KTEST_EXPECT_GT(t, recs[0].map.map_id, map_id);
	KTEST_EXPECT_EQ(t, set_param("mmiotrace.filter_offset", "0"), 0);

	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), online);
	// Off: no probe, no record, no mark.
	KTEST_EXPECT_EQ(t, readl((const volatile char *)base + HPET_ID), id);
	KTEST_EXPECT_EQ(t, mmiotrace_printk("none\n"), 0);
	iounmap(base);
	KTEST_EXPECT_EQ(t, drain(t, recs, 16), 0);
}

} // namespace mmiotrace_ktest
