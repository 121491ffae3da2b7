// Intel microcode: the update format, matching, checks and application.
//
// A file is a sequence of updates, each a 48-byte header, its data and an
// optional table of further signatures it fits. The boot processor takes
// the newest matching update from the RAM disk in place; an early
// initcall copies the update it now runs into kernel memory, from which
// secondary processors and resume load it. There is no late loading.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/topology.h>
#include <korvu/atomic.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

extern "C" {

/* The update secondaries and resume load. During early boot the value 1
 * says the boot processor was updated and the copy is still to be made. */
struct microcode_header_intel *ucode_patch_va;
/* What a late load would stage: never filled, there being no late load. */
static struct microcode_header_intel *ucode_patch_late;
static u32 llc_size_per_core;

// No real header can sit at address 1, so this works as a marker, but it must be compared against
// before the pointer is dereferenced.
#define UCODE_BSP_LOADED ((struct microcode_header_intel *)1UL)

static inline u32 intel_get_datasize(const struct microcode_header_intel *hdr)
{
	// A zero datasize marks the old format, whose sizes are fixed. The same field decides the
	// total size below, whatever totalsize holds.
	return hdr->datasize ? hdr->datasize : DEFAULT_UCODE_DATASIZE;
}

static inline u32 intel_get_totalsize(const struct microcode_header_intel *hdr)
{
	return hdr->datasize ? hdr->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

/* The running revision: the register reads it back only after CPUID. */
static u32 intel_get_microcode_revision(void)
{
	u32 rev, dummy;

	// Writing 0 and then executing CPUID makes the processor put its revision in this register;
	// without that sequence the read could return a stale value.
	wrmsrl(MSR_IA32_UCODE_REV, 0);
	(void)cpuid_eax(1);
	// The revision is in the upper 32 bits, so the low half is discarded.
	rdmsr(MSR_IA32_UCODE_REV, dummy, rev);
	(void)dummy;
	return rev;
}

void intel_collect_cpu_info(struct cpu_signature *sig)
{
	unsigned int family, model;

	sig->sig = cpuid_eax(1);
	sig->pf = 0;
	sig->rev = intel_get_microcode_revision();
	family = x86_family(sig->sig);
	model = x86_model(sig->sig);
	// Only models after family 6 model 4 have the platform register read: 6 * 256 + 5 = 0x605
	// passes, 0x604 does not and keeps pf at 0.
	if (family * 256 + model > 0x604) {
		u64 platform_id;

		rdmsrl(MSR_IA32_PLATFORM_ID, platform_id);
		// Turns the three-bit platform number into a single-bit mask, as updates list the
		// platforms they fit as bits: 3 becomes 0x8.
		sig->pf = 1U << ((platform_id >> 50) & 7);
	}
}

// The signature must be equal in full, stepping included. Flags 0x8 then fit an update with 0x0a,
// but not one with 0x02 or 0.
static bool cpu_signatures_match(const struct cpu_signature *s1, u32 sig2, u32 pf2)
{
	if (s1->sig != sig2)
		return false;
	/* Either both carry no platform flags or they share one. */
	return (!s1->pf && !pf2) || (s1->pf & pf2);
}

// Trusts the table's count, so the update must have passed intel_microcode_sanity_check first, as
// scan_microcode ensures.
bool intel_find_matching_signature(void *mc, struct cpu_signature *sig)
{
	struct microcode_header_intel *mc_hdr = (struct microcode_header_intel *)mc;
	struct extended_sigtable *ext_hdr;
	u32 total = intel_get_totalsize(mc_hdr), data = intel_get_datasize(mc_hdr);

	if (cpu_signatures_match(sig, mc_hdr->sig, mc_hdr->pf))
		return true;
	// Old-format updates, and those ending right after their data, have no table to search.
	if (!mc_hdr->datasize || total <= data + MC_HEADER_SIZE)
		return false;
	ext_hdr = (struct extended_sigtable *)((char *)mc + data + MC_HEADER_SIZE);
	for (u32 i = 0; i < ext_hdr->count; i++)
		if (cpu_signatures_match(sig, ext_hdr->sigs[i].sig, ext_hdr->sigs[i].pf))
			return true;
	return false;
}

// The sum wraps at 32 bits. Checksums are chosen so that an intact block, its checksum word
// included, adds up to 0.
static u32 sum_words(const void *p, size_t bytes)
{
	const u32 *w = (const u32 *)p;
	u32 sum = 0;

	for (size_t i = 0; i < bytes / sizeof(u32); i++)
		sum += w[i];
	return sum;
}

// Reads as many bytes as the header claims, so the caller must first check that total size against
// its buffer.
int intel_microcode_sanity_check(void *mc, bool print_err, int hdr_type)
{
	struct microcode_header_intel *mc_header = (struct microcode_header_intel *)mc;
	struct extended_sigtable *ext_header = nullptr;
	u32 total_size = intel_get_totalsize(mc_header), data_size = intel_get_datasize(mc_header);
	u32 ext_table_size, ext_sigcount = 0;

	if (data_size + MC_HEADER_SIZE > total_size) {
		if (print_err)
			pr_err("Error: bad microcode data file size.\n");
		return -EINVAL;
	}
	if (mc_header->ldrver != 1 || mc_header->hdrver != (u32)hdr_type) {
		if (print_err)
			pr_err("Error: invalid/unknown microcode update format. Header type %d\n", mc_header->hdrver);
		return -EINVAL;
	}
	ext_table_size = total_size - (MC_HEADER_SIZE + data_size);
	if (ext_table_size) {
		// The table must hold its own header plus whole entries; this is tested before count is
		// read from it.
		if (ext_table_size < EXT_HEADER_SIZE || ((ext_table_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE)) {
			if (print_err)
				pr_err("Error: truncated extended signature table.\n");
			return -EINVAL;
		}
		ext_header = (struct extended_sigtable *)((char *)mc + MC_HEADER_SIZE + data_size);
		// The 64-bit product keeps a huge count from wrapping round to a size that happens to
		// match.
		if (ext_table_size != EXT_HEADER_SIZE + EXT_SIGNATURE_SIZE * (u64)ext_header->count) {
			if (print_err)
				pr_err("Error: extended signature table size mismatch.\n");
			return -EFAULT;
		}
		ext_sigcount = ext_header->count;
		if (sum_words(ext_header, ext_table_size)) {
			if (print_err)
				pr_warn("Bad extended signature table checksum, aborting.\n");
			return -EINVAL;
		}
	}
	if (sum_words(mc, MC_HEADER_SIZE + data_size)) {
		if (print_err)
			pr_err("Bad microcode data checksum, aborting.\n");
		return -EINVAL;
	}
	/* Each further signature stands in for the header's own. */
	for (u32 i = 0; i < ext_sigcount; i++) {
		struct extended_signature *s = &ext_header->sigs[i];

		// Swapping an entry's three words into the header must leave the update's sum at 0, so
		// both triples need equal sums: 5 + 1 + 20 fits 6 + 2 + 18.
		if (s->sig + s->pf + s->cksum != mc_header->sig + mc_header->pf + mc_header->cksum) {
			if (print_err)
				pr_err("Bad extended signature checksum, aborting.\n");
			return -EINVAL;
		}
	}
	return 0;
}

// Returns a pointer into data, not a copy. Without save it picks the highest matching revision
// above the running one: running 0x20 with 0x1f, 0x25 and 0x23 in the file gives 0x25. With save
// it picks the update equal to the running revision. A malformed update makes the whole scan
// return null, even after a match.
struct microcode_header_intel *scan_microcode(void *data, size_t size, struct ucode_cpu_info *uci, bool save)
{
	struct microcode_header_intel *patch = nullptr;
	u32 cur_rev = uci->cpu_sig.rev;
	char *p = (char *)data;

	while (size) {
		struct microcode_header_intel *mc_header = (struct microcode_header_intel *)p;
		u32 mc_size;

		if (size < MC_HEADER_SIZE)
			return nullptr;
		mc_size = intel_get_totalsize(mc_header);
		// A zero size would never advance the loop, and one beyond the remaining bytes would run
		// off the file.
		if (!mc_size || mc_size > size || intel_microcode_sanity_check(p, false, MC_HEADER_TYPE_MICROCODE) < 0)
			return nullptr;
		// Step past this update before matching, so that each continue below moves on to the next
		// one.
		size -= mc_size;
		p += mc_size;
		if (!intel_find_matching_signature(mc_header, &uci->cpu_sig))
			continue;
		if (save) {
			if (mc_header->rev == cur_rev)
				patch = mc_header;
			continue;
		}
		if (mc_header->rev <= cur_rev)
			continue;
		patch = mc_header;
		// Raising the bar here makes later updates beat this one, not just the running revision.
		cur_rev = mc_header->rev;
	}
	return patch;
}

static struct microcode_header_intel *get_microcode_blob(struct ucode_cpu_info *uci, bool save)
{
	struct cpio_data cp;

	// Comes first because the scan matches against this signature, and load_ucode_intel_bsp needs
	// the revision even when no file is found.
	intel_collect_cpu_info(&uci->cpu_sig);
	cp = find_microcode_in_initrd(UCODE_PATH_INTEL);
	if (!cp.data || !cp.size)
		return nullptr;
	return scan_microcode(cp.data, cp.size, uci, save);
}

enum ucode_state __apply_microcode(struct ucode_cpu_info *uci, struct microcode_header_intel *mc, u32 *cur_rev)
{
	u32 rev;

	if (!mc)
		return UCODE_NFOUND;
	*cur_rev = intel_get_microcode_revision();
	// The revision can already be there, for instance when a sibling thread sharing the core has
	// loaded it.
	if (*cur_rev >= mc->rev) {
		uci->cpu_sig.rev = *cur_rev;
		return UCODE_OK;
	}
	/* Modified lines must reach memory before the update runs. */
	wbinvd();
	// The register takes the virtual address of the update data, which starts just past the
	// header.
	wrmsrl(MSR_IA32_UCODE_WRITE, (unsigned long)mc + MC_HEADER_SIZE);
	rev = intel_get_microcode_revision();
	// The write itself reports no result, so reading the revision back is how a refused update
	// shows. The recorded revision is then left alone.
	if (rev != mc->rev)
		return UCODE_ERROR;
	uci->cpu_sig.rev = rev;
	return UCODE_UPDATED;
}

enum ucode_state load_ucode_intel_bsp(struct early_load_data *ed)
{
	struct ucode_cpu_info uci = {};
	enum ucode_state ret;
	u32 cur_rev = 0;

	uci.mc = get_microcode_blob(&uci, false);
	ed->old_rev = uci.cpu_sig.rev;
	ret = __apply_microcode(&uci, (struct microcode_header_intel *)uci.mc, &cur_rev);
	// Only a real update sets the marker. If the firmware's revision was already current, no copy
	// is made later and secondaries load nothing.
	if (ret == UCODE_UPDATED) {
		ucode_patch_va = UCODE_BSP_LOADED;
		ed->new_rev = uci.cpu_sig.rev;
	}
	return ret;
}

static void apply_saved_patch(void)
{
	struct microcode_header_intel *mc = ucode_patch_va;

	// Nothing to load, or the boot processor's update has not been copied yet; the marker must not
	// be dereferenced.
	if (!mc || mc == UCODE_BSP_LOADED)
		return;
	if (intel_get_microcode_revision() >= mc->rev)
		return;
	wbinvd();
	wrmsrl(MSR_IA32_UCODE_WRITE, (unsigned long)mc + MC_HEADER_SIZE);
	intel_get_microcode_revision();
}

void load_ucode_intel_ap(void) { apply_saved_patch(); }

void reload_ucode_intel(void) { apply_saved_patch(); }

int __init save_builtin_microcode(void)
{
	// Taking the pointer out first means that each early return below leaves null, not the marker,
	// for apply_saved_patch to see.
	struct microcode_header_intel *mc = __atomic_exchange_n(&ucode_patch_va, nullptr, __ATOMIC_SEQ_CST);
	struct ucode_cpu_info uci = {};
	struct microcode_header_intel *copy;
	u32 size;

	if (mc != UCODE_BSP_LOADED)
		return 0;
	if (dis_ucode_ldr || boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;
	// The processor already runs this update, so a search for something newer would miss it; save
	// asks for the equal revision.
	mc = get_microcode_blob(&uci, true);
	if (!mc)
		return 0;
	size = intel_get_totalsize(mc);
	// The scan result lies inside the RAM disk, whose memory does not stay around; the copy does.
	copy = (struct microcode_header_intel *)kmemdup(mc, size, GFP_KERNEL);
	// Failure is not fatal: the pointer stays null and secondaries keep the revision they have.
	if (!copy) {
		pr_err("Unable to allocate microcode memory size: %u\n", size);
		return 0;
	}
	ucode_patch_va = copy;
	return 0;
}
early_initcall(save_builtin_microcode);

static int collect_cpu_info(int cpu, struct cpu_signature *csig)
{
	(void)cpu;
	intel_collect_cpu_info(csig);
	return 0;
}

static enum ucode_state apply_microcode_late(int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	enum ucode_state ret;
	u32 cur_rev = 0;

	// With nothing staged this returns UCODE_NFOUND, and the records below stay unchanged.
	ret = __apply_microcode(uci, ucode_patch_late, &cur_rev);
	if (ret == UCODE_OK || ret == UCODE_UPDATED) {
		per_cpu(cpu_info, cpu).microcode = uci->cpu_sig.rev;
		if (!cpu)
			boot_cpu_data.microcode = uci->cpu_sig.rev;
	}
	return ret;
}

// On success the staged update replaces the saved one and ucode_patch_va takes over its ownership;
// on failure the staged one is freed. Either way the staging pointer ends up null.
static void finalize_late_load(int result)
{
	if (!result) {
		kfree(ucode_patch_va);
		ucode_patch_va = ucode_patch_late;
	} else {
		kfree(ucode_patch_late);
	}
	ucode_patch_late = nullptr;
}

/* An update from a file at run time is never taken: only the RAM disk's
 * updates load, early. */
static enum ucode_state request_microcode_fw(int cpu, struct device *device)
{
	struct cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);

	// Matches one model and stepping with more than 2.5 MB (0x280000 bytes) of cache per core and
	// an old revision. Both paths refuse the request; only the message differs.
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model == 0x4f && c->x86_stepping == 1 &&
	    llc_size_per_core > 0x280000 && c->microcode <= 0x0b000020) {
		pr_err_once("Erratum BDF90: late loading with revision < 0x0b000021 (0x%x) disabled.\n",
			    c->microcode);
		pr_err_once("Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
		return UCODE_NFOUND;
	}
	(void)device;
	pr_err("%s: Missing Free %s (non-Free firmware loading is disabled)\n", "microcode", "firmware");
	return UCODE_NFOUND;
}

static const struct microcode_ops microcode_intel_ops = {
	.request_microcode_fw = request_microcode_fw,
	.microcode_fini_cpu = nullptr,
	.apply_microcode = apply_microcode_late,
	.collect_cpu_info = collect_cpu_info,
	.finalize_late_load = finalize_late_load,
	.nmi_safe = 0,
	.use_nmi = 1,
};

// A null return makes microcode_init stop with -ENODEV.
const struct microcode_ops *__init init_intel_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Intel CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	// The cache size is in KB and is widened before scaling to bytes. For example, 56320 KB over
	// 22 cores gives exactly 0x280000, which is not above the erratum's limit.
	llc_size_per_core = (u32)(((u64)c->x86_cache_size * 1024) / topology_num_cores_per_package());
	return &microcode_intel_ops;
}

} // extern "C"
