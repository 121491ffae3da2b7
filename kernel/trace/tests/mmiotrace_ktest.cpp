// The MMIO tracer on QEMU's HPET: with "mmiotrace" selected a mapping of
// its registers is recorded, a read and a write through it become access
// records with the physical address, value and width, a mark is kept, the
// unmapping is recorded with the mapping's number; with a physical filter
// another mapping is not traced at all. Deselecting brings the CPUs back.
#include <korvu/cpumask.h>
#include <korvu/hpet.h>
#include <korvu/io.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/pci.h>
#include <korvu/mmiotrace.h>
#include <korvu/moduleparam.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/uaccess.h>
#include <arch/acpi.h>
#include <uapi/korvu/mman.h>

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

// Stores the decoder tells apart: an immediate byte is a write of width 1
// with the immediate; a read-modify-write is an access of unknown kind
// carrying its first three instruction bytes, seen through the recorded
// instruction address ("mmiotrace.trace_pc").
KTEST(mmiotrace, immediate_store_and_unknown_access)
{
	static struct record recs[8];
	void __iomem *base;
	volatile char *reg;
	int n;

	if (!hpet_address)
		KTEST_SKIP(t, "no HPET");
	KTEST_ASSERT_EQ(t, set_param("mmiotrace.trace_pc", "1"), 0);
	KTEST_ASSERT_EQ(t, tracing_set_tracer(&global_trace, "mmiotrace"), 0);
	base = ioremap(hpet_address, HPET_MMAP_SIZE);
	KTEST_ASSERT(t, base);
	drain(t, recs, 8);
	// The capabilities register ignores writes.
	reg = (volatile char *)base + HPET_ID;
	asm volatile("movb $0x5a, %0" : "+m"(*reg));
	asm volatile("orb $0, %0" : "+m"(*reg));
	n = drain(t, recs, 8);
	iounmap(base);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
	KTEST_EXPECT_EQ(t, set_param("mmiotrace.trace_pc", "0"), 0);

	KTEST_ASSERT_EQ(t, n, 2);
	KTEST_EXPECT_EQ(t, recs[0].rw.opcode, MMIO_WRITE);
	KTEST_EXPECT_EQ(t, recs[0].rw.width, 1);
	KTEST_EXPECT_EQ(t, recs[0].rw.value, 0x5aUL);
	KTEST_EXPECT_EQ(t, strncmp(recs[0].line, "W 1 ", 4), 0);
	KTEST_EXPECT_NE(t, recs[0].rw.pc, 0UL);

	const unsigned char *ip = (const unsigned char *)recs[1].rw.pc;
	char want[64];

	KTEST_ASSERT_NE(t, recs[1].rw.pc, 0UL);
	KTEST_EXPECT_EQ(t, recs[1].rw.opcode, MMIO_UNKNOWN_OP);
	KTEST_EXPECT_EQ(t, recs[1].rw.width, 0);
	KTEST_EXPECT_EQ(t, ip[0], 0x80);
	KTEST_EXPECT_EQ(t, recs[1].rw.value, (unsigned long)(ip[0] << 16 | ip[1] << 8 | ip[2]));
	KTEST_EXPECT_EQ(t, recs[1].rw.phys, (resource_size_t)hpet_address + HPET_ID);
	snprintf(want, sizeof(want), " 0x%llx %02x,%02x,%02x 0x%lx 0\n", (unsigned long long)hpet_address + HPET_ID,
		 ip[0], ip[1], ip[2], recs[1].rw.pc);
	KTEST_EXPECT_EQ(t, strncmp(recs[1].line, "UNKNOWN ", 8), 0);
	KTEST_EXPECT_NE(t, strstr(recs[1].line, want), nullptr);
}

static void read_pipe(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	unsigned long ubuf = vm_mmap(nullptr, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	struct pci_dev *dev = nullptr;
	int devices = 0, lines = 0, first = 1;
	char line[512];
	loff_t pos = 0;
	ssize_t got;

	KTEST_ASSERT(t, !IS_ERR_VALUE(ubuf));
	KTEST_ASSERT(t, iter && !trace_iterator_init(iter, &global_trace, RING_BUFFER_ALL_CPUS, true));
	for_each_pci_dev(dev)
		devices++;
	KTEST_EXPECT_GT(t, devices, 0);
	iter->trace->pipe_open(iter);
	KTEST_EXPECT_STREQ(t, iter->seq.buffer, "VERSION 20070824\n");
	// Then one line per device, each read on its own; 0 once they are
	// done, where the records would follow.
	for (;;) {
		trace_seq_init(&iter->seq);
		got = iter->trace->read(iter, nullptr, (char __user *)ubuf, sizeof(line) - 1, &pos);
		if (got <= 0)
			break;
		KTEST_ASSERT_EQ(t, copy_from_user(line, (const void __user *)ubuf, got), 0UL);
		line[got] = 0;
		KTEST_EXPECT_EQ(t, strncmp(line, "PCIDEV ", 7), 0);
		KTEST_EXPECT_EQ(t, line[got - 1], '\n');
		if (first) {
			struct pci_dev *d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
			char head[32];

			snprintf(head, sizeof(head), "PCIDEV %02x%02x %04x%04x ", d->bus->number, d->devfn & 0xff,
				 d->vendor, d->device);
			KTEST_EXPECT_EQ(t, strncmp(line, head, strlen(head)), 0);
			pci_dev_put(d);
			first = 0;
		}
		lines++;
	}
	KTEST_EXPECT_EQ(t, got, 0L);
	KTEST_EXPECT_EQ(t, lines, devices);
	KTEST_EXPECT_EQ(t, iter->private_, nullptr);
	iter->trace->pipe_close(iter);
	trace_iterator_fini(iter);
	kvfree(iter);
}

KTEST(mmiotrace, pipe_starts_with_version_and_devices)
{
	KTEST_ASSERT_EQ(t, tracing_set_tracer(&global_trace, "mmiotrace"), 0);
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(read_pipe, t));
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
}

} // namespace mmiotrace_ktest
