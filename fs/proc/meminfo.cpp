// /proc/meminfo: the system's memory use, gathered at every read from the
// page allocator's counters, the commit charge, swap and the huge-page and
// direct-map reports. Values are pages shown in kB unless said otherwise.
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/swap.h>
#include <korvu/vmalloc.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/sysinfo.h>
#include <arch/pgtable.h>

#include "internal.h"

// Builds the whole report in one pass: meminfo_proc_show first collects the counters that are
// combined or printed more than once, then writes the lines in a fixed order, mostly through
// show_val_kb, which turns a page count into kB. Values already in kB or in bytes bypass that
// helper. The counters are read one after another without a common lock here, so the lines need
// not add up exactly.
static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	// Shifting by PAGE_SHIFT - 10 multiplies by the page size in kB: with 4 KiB pages the shift is
	// 2, so 25 pages print as 100. The cast comes first so that the shift is done in 64 bits.
	seq_put_decimal_ull_width(m, s, (unsigned long long)num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

static int meminfo_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo i = {};
	unsigned long committed, pages[NR_LRU_LISTS], sreclaimable, sunreclaim;
	long cached, available;
	int lru;

	// Both calls fill the same zeroed structure: the first supplies the RAM fields, the second
	// totalswap and freeswap.
	si_meminfo(&i);
	si_swapinfo(&i);
	committed = vm_memory_committed();

	// The file page count also covers swap cache and buffer pages, which have their own lines, so
	// they are taken out. The arithmetic is signed because the counters can move between reads:
	// 100 - 60 - 45 gives -5, which is shown as 0 and not as a huge unsigned number.
	cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)global_node_page_state(NR_SWAPCACHE) -
		 (long)i.bufferram;
	if (cached < 0)
		cached = 0;

	// Relies on the node counters from NR_LRU_BASE on having the same order as the LRU list
	// numbers.
	for (lru = LRU_INACTIVE_ANON; lru < NR_LRU_LISTS; lru++)
		pages[lru] = global_node_page_state((enum node_stat_item)(NR_LRU_BASE + lru));

	available = si_mem_available();
	sreclaimable = global_node_page_state_pages(NR_SLAB_RECLAIMABLE_B);
	sunreclaim = global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B);

	show_val_kb(m, "MemTotal:       ", i.totalram);
	show_val_kb(m, "MemFree:        ", i.freeram);
	show_val_kb(m, "MemAvailable:   ", (unsigned long)available);
	show_val_kb(m, "Buffers:        ", i.bufferram);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", global_node_page_state(NR_SWAPCACHE));
	// Summed from the saved array, so this total matches the separate anon and file lines below
	// exactly.
	show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
	show_val_kb(m, "SwapTotal:      ", i.totalswap);
	show_val_kb(m, "SwapFree:       ", i.freeswap);
	show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", i.sharedram);
	show_val_kb(m, "KReclaimable:   ", sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	// This counter is already in kB, so passing it to show_val_kb would scale it twice.
	seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
	show_val_kb(m, "PageTables:     ", global_node_page_state(NR_PAGETABLE));
	show_val_kb(m, "SecPageTables:  ", global_node_page_state(NR_SECONDARY_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", 0);
	show_val_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", committed);
	// The address range is in bytes, hence the shift by 10 alone.
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0ul);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	/* Nothing marks pages as poisoned: no memory-failure handling. */
	seq_printf(m, "HardwareCorrupted: %5lu kB\n", 0ul);
	show_val_kb(m, "AnonHugePages:  ", global_node_page_state(NR_ANON_THPS));
	show_val_kb(m, "ShmemHugePages: ", global_node_page_state(NR_SHMEM_THPS));
	show_val_kb(m, "ShmemPmdMapped: ", global_node_page_state(NR_SHMEM_PMDMAPPED));
	show_val_kb(m, "FileHugePages:  ", global_node_page_state(NR_FILE_THPS));
	show_val_kb(m, "FilePmdMapped:  ", global_node_page_state(NR_FILE_PMDMAPPED));
	show_val_kb(m, "Unaccepted:     ", global_zone_page_state(NR_UNACCEPTED));

	// These append their own lines to the same output, so their place here fixes where those lines
	// appear.
	hugetlb_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}

static int __init proc_meminfo_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_meminfo_init);
