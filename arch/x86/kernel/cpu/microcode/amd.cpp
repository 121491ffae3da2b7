// AMD microcode: the container format, the choice of a patch for the
// boot processor, its checks and its application through the patch
// loader register.
//
// The boot processor scans the RAM disk's container file in place and
// applies the patch for its signature. An early initcall copies every
// usable patch of that container into microcode_cache (and, for family
// 0x16 and older, the equivalence table into equiv_table); secondary
// processors and resume load from the cache. The cache is written only
// by that initcall and by exit_amd_microcode, both before or after every
// reader, so it has no lock.
#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/tlbflush.h>
#include <crypto/sha2.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>

#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

extern "C" {

u32 bsp_cpuid_1_eax;
bool sha_check = true;
struct equiv_cpu_table equiv_table;
LIST_HEAD(microcode_cache);

/* No digest of a released patch is known to this tree: on the processors
 * the digest check covers, a patch loads only with the check off. */
static const struct patch_digest builtin_phashes[1] = {};
const struct patch_digest *phashes = builtin_phashes;
unsigned int phashes_nr = 0;

static inline unsigned int bsp_family(void) { return x86_family(bsp_cpuid_1_eax); }

static inline u32 get_u32(const u8 *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

u32 get_patch_level(void)
{
	u32 rev, dummy;

	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	return rev;
}

/* A family 0x17+ patch ID names its processor: stepping in bits 8-11,
 * model 12-15, extended model 20-23, extended family 24-31. */
u32 ucode_rev_to_cpuid(u32 val)
{
	u32 stepping = (val >> 8) & 0xf, model = (val >> 12) & 0xf;
	u32 ext_model = (val >> 20) & 0xf, ext_fam = (val >> 24) & 0xff;

	return stepping | model << 4 | 0xfU << 8 | ext_model << 16 | ext_fam << 20;
}

/* The lowest patch ID (revision 0) for a CPUID(1).EAX signature. */
u32 cpuid_to_ucode_rev(u32 eax)
{
	u32 stepping = eax & 0xf, model = (eax >> 4) & 0xf;
	u32 ext_model = (eax >> 16) & 0xf, ext_fam = (eax >> 20) & 0xff;

	return stepping << 8 | model << 12 | ext_model << 20 | ext_fam << 24;
}

struct cutoff_entry {
	u32 key;
	u32 cutoff;
};

/* The first revision of each processor that checks the digest itself. */
static constexpr cutoff_entry cutoffs[] = {
	{0x80012, 0x8001277}, {0x80082, 0x800820f}, {0x83010, 0x830107c}, {0x86001, 0x860010e},
	{0x86081, 0x8608108}, {0x87010, 0x8701034}, {0x8a000, 0x8a0000a}, {0xa0010, 0xa00107a},
	{0xa0011, 0xa0011da}, {0xa0012, 0xa001243}, {0xa0082, 0xa00820e}, {0xa1011, 0xa101153},
	{0xa1012, 0xa10124e}, {0xa1081, 0xa108109}, {0xa2010, 0xa20102f}, {0xa2012, 0xa201212},
	{0xa4041, 0xa404109}, {0xa5000, 0xa500013}, {0xa6012, 0xa60120a}, {0xa7041, 0xa704109},
	{0xa7052, 0xa705208}, {0xa7080, 0xa708009}, {0xa70c0, 0xa70c009}, {0xaa001, 0xaa00116},
	{0xaa002, 0xaa00218}, {0xb0021, 0xb002146}, {0xb0081, 0xb008111}, {0xb1010, 0xb101046},
	{0xb2040, 0xb204031}, {0xb4040, 0xb404031}, {0xb4041, 0xb404101}, {0xb6000, 0xb600031},
	{0xb6080, 0xb608031}, {0xb7000, 0xb700031},
};

u32 get_cutoff_revision(u32 rev)
{
	for (const auto &c : cutoffs)
		if (c.key == rev >> 8)
			return c.cutoff;
	return 0;
}

static bool need_sha_check(void)
{
	unsigned int fam = bsp_family(), model = x86_model(bsp_cpuid_1_eax);

	if (fam == 0x17 || fam == 0x19)
		return true;
	return fam == 0x1a && (model <= 0x2f || (model >= 0x40 && model <= 0x4f) || (model >= 0x60 && model <= 0x7f));
}

static const struct patch_digest *find_digest(u32 patch_id)
{
	unsigned int lo = 0, hi = phashes_nr;

	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;

		if (phashes[mid].patch_id == patch_id)
			return &phashes[mid];
		if (phashes[mid].patch_id < patch_id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

bool verify_sha256_digest(u32 patch_id, u32 cur_rev, const u8 *data, unsigned int len)
{
	const struct patch_digest *pd;
	u8 digest[SHA256_DIGEST_SIZE];
	u32 cutoff;

	if (!need_sha_check())
		return true;
	if (!cur_rev) {
		cur_rev = cpuid_to_ucode_rev(bsp_cpuid_1_eax);
		pr_info_once("No current revision, generating the lowest one: 0x%x\n", cur_rev);
	}
	cutoff = get_cutoff_revision(cur_rev);
	if (!cutoff) {
		pr_info("No cut-off revision is known for this processor; please report the following line to the microcode loader's maintainers.\n");
		pr_info("CPUID(1).EAX: 0x%x, current revision: 0x%x\n", bsp_cpuid_1_eax, cur_rev);
	} else if (cur_rev > cutoff) {
		/* The processor checks the patch itself. */
		return true;
	}
	if (!sha_check)
		return true;
	pd = find_digest(patch_id);
	if (!pd) {
		pr_err("No sha256 digest for patch ID: 0x%x found\n", patch_id);
		return false;
	}
	sha256(data, len, digest);
	if (memcmp(digest, pd->sha256, sizeof(digest))) {
		pr_err("Patch 0x%x SHA256 digest mismatch!\n", patch_id);
		for (u8 b : digest)
			pr_cont("0x%x ", b);
		pr_info("\n");
		return false;
	}
	return true;
}

bool verify_equivalence_table(const u8 *buf, size_t buf_size)
{
	u32 cont_magic, cont_type, equiv_tbl_len;

	if (buf_size <= CONTAINER_HDR_SZ) {
		pr_debug("Truncated microcode container header.\n");
		return false;
	}
	cont_magic = get_u32(buf);
	if (cont_magic != UCODE_MAGIC) {
		pr_debug("Invalid magic value (0x%08x).\n", cont_magic);
		return false;
	}
	if (bsp_family() >= 0x17)
		return true;
	cont_type = get_u32(buf + 4);
	if (cont_type != UCODE_EQUIV_CPU_TABLE_TYPE) {
		pr_debug("Wrong microcode container equivalence table type: %u.\n", cont_type);
		return false;
	}
	equiv_tbl_len = get_u32(buf + 8);
	if (equiv_tbl_len < sizeof(struct equiv_cpu_entry) || equiv_tbl_len > buf_size - CONTAINER_HDR_SZ) {
		pr_debug("Truncated equivalence table.\n");
		return false;
	}
	return true;
}

/* The patch size a family accepts within the section's room; 0 when the
 * patch is too large for it. */
static u32 __verify_patch_size(u32 sh_psize, size_t buf_size)
{
	unsigned int fam = bsp_family();
	u32 max_size;

	if (fam >= 0x15)
		return (u32)min_t(size_t, sh_psize, buf_size - SECTION_HDR_SIZE);
	switch (fam) {
	case 0x10:
	case 0x11:
	case 0x12:
		max_size = 2048;
		break;
	case 0x14:
		max_size = 1824;
		break;
	default:
		WARN(1, "%s: WTF family: 0x%x\n", __func__, fam);
		return 0;
	}
	if (sh_psize > min_t(size_t, max_size, buf_size - SECTION_HDR_SIZE))
		return 0;
	return sh_psize;
}

int verify_patch(const u8 *buf, size_t buf_size, u32 *patch_size)
{
	const struct microcode_header_amd *mc_hdr;
	u32 sh_psize, cur_rev, cutoff, lo, hi;
	unsigned int patch_fam;
	u16 proc_id;

	if (buf_size < SECTION_HDR_SIZE) {
		pr_debug("Truncated patch section.\n");
		return -1;
	}
	if (get_u32(buf) != UCODE_UCODE_TYPE) {
		pr_debug("Invalid type field (0x%x) in container file section header.\n", get_u32(buf));
		return -1;
	}
	sh_psize = get_u32(buf + 4);
	if (sh_psize < sizeof(struct microcode_header_amd)) {
		pr_debug("Patch of size %u too short.\n", sh_psize);
		return -1;
	}
	if (sh_psize > buf_size - SECTION_HDR_SIZE) {
		pr_debug("Patch of size %u truncated.\n", sh_psize);
		return -1;
	}
	if (!__verify_patch_size(sh_psize, buf_size)) {
		pr_debug("Per-family patch size mismatch.\n");
		return -1;
	}
	*patch_size = sh_psize;

	mc_hdr = (const struct microcode_header_amd *)(buf + SECTION_HDR_SIZE);
	if (mc_hdr->nb_dev_id || mc_hdr->sb_dev_id) {
		pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", mc_hdr->patch_id);
		return -1;
	}
	proc_id = mc_hdr->processor_rev_id;
	patch_fam = 0xf + ((proc_id >> 12) & 0xf);
	if (patch_fam != bsp_family())
		return 1;

	/* A patch on the far side of the cut-off from the running level would
	 * cross the change in how the processor checks patches. */
	cur_rev = get_patch_level();
	cutoff = get_cutoff_revision(cur_rev);
	if (cutoff) {
		lo = min(cur_rev, mc_hdr->patch_id);
		hi = max(cur_rev, mc_hdr->patch_id);
		if (lo <= cutoff && cutoff < hi)
			return 1;
	}
	return 0;
}

static u16 find_equiv_id(const struct equiv_cpu_entry *et, unsigned int n, u32 sig)
{
	for (unsigned int i = 0; i < n; i++)
		if (et[i].installed_cpu == sig)
			return et[i].equiv_cpu;
	return 0;
}

static bool mc_patch_matches(const struct microcode_amd *mc, u16 eq_id)
{
	if (bsp_family() >= 0x17)
		return ucode_rev_to_cpuid(mc->hdr.patch_id) == bsp_cpuid_1_eax;
	return eq_id == mc->hdr.processor_rev_id;
}

/* Where a container's equivalence table ends, or 0 when the header's
 * length leaves the buffer (the later families' headers are not checked
 * for it). */
static size_t container_body(const u8 *buf, size_t size)
{
	u32 len = get_u32(buf + 8);

	if (len > size - CONTAINER_HDR_SZ)
		return 0;
	return CONTAINER_HDR_SZ + len;
}

/*
 * Walks one container, noting in desc the last patch matching the boot
 * processor. Returns the container's length up to the section that ended
 * it, and in *skip how far the next container lies: past the patch
 * sections after a malformed one whose lengths fit, so that one bad patch
 * ends its own container without hiding the containers behind it. 0 when
 * the container is not valid.
 */
static size_t parse_container(u8 *ucode, size_t size, struct cont_desc *desc, size_t *skip)
{
	size_t off, body, next;
	u16 eq_id = 0;

	*skip = 0;
	if (!verify_equivalence_table(ucode, size))
		return 0;
	body = container_body(ucode, size);
	if (!body)
		return 0;
	if (bsp_family() <= 0x16)
		eq_id = find_equiv_id((const struct equiv_cpu_entry *)(ucode + CONTAINER_HDR_SZ),
				      (body - CONTAINER_HDR_SZ) / sizeof(struct equiv_cpu_entry), bsp_cpuid_1_eax);
	for (off = body; off < size;) {
		u32 patch_size = 0;
		int ret = verify_patch(ucode + off, size - off, &patch_size);

		if (ret < 0)
			break;
		if (!ret) {
			struct microcode_amd *mc = (struct microcode_amd *)(ucode + off + SECTION_HDR_SIZE);

			if (mc_patch_matches(mc, eq_id)) {
				desc->psize = patch_size;
				desc->mc = mc;
			}
		}
		off += patch_size + SECTION_HDR_SIZE;
	}
	next = off;
	while (size - next >= SECTION_HDR_SIZE && get_u32(ucode + next) == UCODE_UCODE_TYPE &&
	       get_u32(ucode + next + 4) <= size - next - SECTION_HDR_SIZE)
		next += SECTION_HDR_SIZE + get_u32(ucode + next + 4);
	*skip = next;
	return off;
}

void scan_containers(u8 *ucode, size_t size, struct cont_desc *desc)
{
	while (size) {
		size_t skip, len = parse_container(ucode, size, desc, &skip);

		if (!len)
			return;
		if (desc->mc) {
			desc->data = ucode;
			desc->size = len;
			return;
		}
		if (skip > size)
			return;
		ucode += skip;
		size -= skip;
	}
}

bool __apply_microcode_amd(struct microcode_amd *mc, u32 *cur_rev, unsigned int psize)
{
	unsigned long p_addr = (unsigned long)&mc->hdr.data_code;

	if (!verify_sha256_digest(mc->hdr.patch_id, *cur_rev, (const u8 *)p_addr, psize))
		return false;
	wrmsrl(MSR_AMD64_PATCH_LOADER, p_addr);
	if (bsp_family() == 0x17) {
		unsigned long p_addr_end = p_addr + psize - 1;

		/* The loader reads the patch through stale translations otherwise. */
		flush_tlb_one_kernel(p_addr);
		if ((p_addr >> PAGE_SHIFT) != (p_addr_end >> PAGE_SHIFT))
			flush_tlb_one_kernel(p_addr_end);
	}
	*cur_rev = get_patch_level();
	return *cur_rev == mc->hdr.patch_id;
}

static bool find_blobs_in_containers(struct cont_desc *desc)
{
	struct cpio_data cp = find_microcode_in_initrd(UCODE_PATH_AMD);

	if (!cp.data || !cp.size)
		return false;
	scan_containers((u8 *)cp.data, cp.size, desc);
	return desc->mc != nullptr;
}

void __init load_ucode_amd_bsp(struct early_load_data *ed, unsigned int cpuid_1_eax)
{
	struct cont_desc desc = {};
	char buf[4];
	u32 rev;

	if (cmdline_find_option(boot_command_line, "microcode.amd_sha_check", buf, 4) > 0 &&
	    !strncmp(buf, "off", 3)) {
		sha_check = false;
		pr_warn_once("It is a very very bad idea to disable the blobs SHA check!\n");
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	}
	bsp_cpuid_1_eax = cpuid_1_eax;
	ucode_cpu_info[0].cpu_sig.sig = cpuid_1_eax;
	rev = get_patch_level();
	ed->old_rev = rev;
	if (!find_blobs_in_containers(&desc))
		return;
	if (desc.mc->hdr.patch_id < ed->old_rev)
		return;
	if (__apply_microcode_amd(desc.mc, &rev, desc.psize))
		ed->new_rev = rev;
}

static bool patch_cpus_equal(const struct ucode_patch *p, const struct ucode_patch *q)
{
	if (bsp_family() <= 0x16)
		return p->equiv_cpu == q->equiv_cpu;
	/* Family, model and stepping; the reserved bits and the revision
	 * byte say nothing of the processor. */
	return (p->patch_id & 0xfff0ff00) == (q->patch_id & 0xfff0ff00);
}

static bool patch_newer(const struct ucode_patch *p, const struct ucode_patch *q)
{
	if (bsp_family() <= 0x16)
		return p->patch_id > q->patch_id;
	return (p->patch_id & 0xff) > (q->patch_id & 0xff);
}

static void free_patch(struct ucode_patch *p)
{
	kfree(p->data);
	kfree(p);
}

static void update_cache(struct ucode_patch *new_patch)
{
	struct ucode_patch *p;

	list_for_each_entry(p, &microcode_cache, plist) {
		if (!patch_cpus_equal(p, new_patch))
			continue;
		if (!patch_newer(new_patch, p)) {
			free_patch(new_patch);
			return;
		}
		list_replace(&p->plist, &new_patch->plist);
		free_patch(p);
		return;
	}
	list_add_tail(&new_patch->plist, &microcode_cache);
}

static void free_equiv_cpu_table(void)
{
	kfree(equiv_table.entry);
	equiv_table = {};
}

static void free_cache(void)
{
	struct ucode_patch *p, *tmp;

	list_for_each_entry_safe(p, tmp, &microcode_cache, plist) {
		list_del(&p->plist);
		free_patch(p);
	}
}

void exit_amd_microcode(void)
{
	free_equiv_cpu_table();
	free_cache();
}

static int verify_and_add_patch(const u8 *fw, size_t leftover, u32 *patch_size)
{
	const struct microcode_header_amd *mc_hdr;
	struct ucode_patch *patch;
	int ret = verify_patch(fw, leftover, patch_size);

	if (ret)
		return ret;
	patch = (struct ucode_patch *)kzalloc(sizeof(*patch), GFP_KERNEL);
	if (!patch) {
		pr_err("Patch allocation failure.\n");
		return -1;
	}
	patch->data = kmemdup(fw + SECTION_HDR_SIZE, *patch_size, GFP_KERNEL);
	if (!patch->data) {
		pr_err("Patch data allocation failure.\n");
		kfree(patch);
		return -1;
	}
	mc_hdr = (const struct microcode_header_amd *)patch->data;
	INIT_LIST_HEAD(&patch->plist);
	patch->size = *patch_size;
	patch->patch_id = mc_hdr->patch_id;
	patch->equiv_cpu = mc_hdr->processor_rev_id;
	pr_debug("%s: Adding patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch", patch->patch_id,
		 mc_hdr->processor_rev_id);
	update_cache(patch);
	return 0;
}

int _load_microcode_amd(const u8 *data, size_t size)
{
	size_t off;

	free_equiv_cpu_table();
	if (!verify_equivalence_table(data, size))
		return -EINVAL;
	off = container_body(data, size);
	if (!off)
		return -EINVAL;
	if (bsp_family() <= 0x16) {
		size_t len = off - CONTAINER_HDR_SZ;

		equiv_table.entry = (struct equiv_cpu_entry *)kmemdup(data + CONTAINER_HDR_SZ, len, GFP_KERNEL);
		if (!equiv_table.entry) {
			pr_err("failed to allocate equivalent CPU table\n");
			return -EINVAL;
		}
		equiv_table.num_entries = (unsigned int)(len / sizeof(struct equiv_cpu_entry));
	}
	if (size - off < 4 || get_u32(data + off) != UCODE_UCODE_TYPE) {
		pr_err("invalid type field in container file section header\n");
		free_equiv_cpu_table();
		return -EINVAL;
	}
	while (off < size) {
		u32 patch_size = 0;
		int ret = verify_and_add_patch(data + off, size - off, &patch_size);

		if (ret < 0) {
			exit_amd_microcode();
			return -EINVAL;
		}
		off += patch_size + SECTION_HDR_SIZE;
	}
	return 0;
}

int __init save_microcode_in_initrd(void)
{
	struct cont_desc desc = {};

	if (dis_ucode_ldr || boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0x10)
		return 0;
	if (!find_blobs_in_containers(&desc))
		return -EINVAL;
	return _load_microcode_amd(desc.data, desc.size);
}
early_initcall(save_microcode_in_initrd);

struct ucode_patch *find_patch(unsigned int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct ucode_patch *p;
	u32 rev = get_patch_level();

	uci->cpu_sig.rev = rev;
	if (bsp_family() <= 0x16) {
		u16 equiv_id;

		if (!equiv_table.entry)
			return nullptr;
		equiv_id = find_equiv_id(equiv_table.entry, equiv_table.num_entries, uci->cpu_sig.sig);
		if (!equiv_id)
			return nullptr;
		list_for_each_entry(p, &microcode_cache, plist)
			if (p->equiv_cpu == equiv_id)
				return p;
		return nullptr;
	}
	list_for_each_entry(p, &microcode_cache, plist)
		if (ucode_rev_to_cpuid(p->patch_id) == ucode_rev_to_cpuid(rev))
			return p;
	return nullptr;
}

enum ucode_state apply_microcode_amd(int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);
	struct ucode_patch *p = find_patch((unsigned int)cpu);
	struct microcode_amd *mc;
	enum ucode_state ret;
	u32 rev;

	if (!p)
		return UCODE_NFOUND;
	mc = (struct microcode_amd *)p->data;
	uci->mc = p->data;
	rev = uci->cpu_sig.rev;
	if (rev >= mc->hdr.patch_id) {
		ret = UCODE_OK;
	} else {
		if (!__apply_microcode_amd(mc, &rev, p->size)) {
			pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, mc->hdr.patch_id);
			return UCODE_ERROR;
		}
		rev = mc->hdr.patch_id;
		ret = UCODE_UPDATED;
	}
	uci->cpu_sig.rev = rev;
	c->microcode = rev;
	if (!cpu)
		boot_cpu_data.microcode = rev;
	return ret;
}

void load_ucode_amd_ap(unsigned int cpuid_1_eax)
{
	int cpu = smp_processor_id();

	ucode_cpu_info[cpu].cpu_sig.sig = cpuid_1_eax;
	apply_microcode_amd(cpu);
}

void reload_ucode_amd(unsigned int cpu)
{
	struct ucode_patch *p = find_patch(cpu);
	struct microcode_amd *mc;
	u32 rev;

	if (!p)
		return;
	mc = (struct microcode_amd *)p->data;
	rev = get_patch_level();
	if (rev < mc->hdr.patch_id && __apply_microcode_amd(mc, &rev, p->size))
		pr_info_once("reload revision: 0x%08x\n", rev);
}

int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct ucode_patch *p;

	csig->sig = cpuid_eax(1);
	csig->rev = get_patch_level();
	uci->cpu_sig.sig = csig->sig;
	p = find_patch((unsigned int)cpu);
	if (p && p->patch_id == csig->rev)
		uci->mc = p->data;
	return 0;
}

/* No firmware loader exists, so a request from a file always fails: only
 * the RAM disk's patches load. */
enum ucode_state request_microcode_amd(int cpu, struct device *dev)
{
	char fw_name[40];

	(void)cpu;
	if (force_minrev)
		return UCODE_NFOUND;
	pr_err("%s: Missing Free %s (non-Free firmware loading is disabled)\n", dev ? dev_name(dev) : "microcode",
	       "firmware");
	snprintf(fw_name, sizeof(fw_name), "amd-ucode/family-%02xh.bin", bsp_family());
	pr_debug("failed to load file %s\n", fw_name);
	return UCODE_NFOUND;
}

void microcode_fini_cpu_amd(int cpu) { ucode_cpu_info[cpu].mc = nullptr; }

static const struct microcode_ops microcode_amd_ops = {
	.request_microcode_fw = request_microcode_amd,
	.microcode_fini_cpu = microcode_fini_cpu_amd,
	.apply_microcode = apply_microcode_amd,
	.collect_cpu_info = collect_cpu_info_amd,
	.finalize_late_load = nullptr,
	.nmi_safe = 1,
	.use_nmi = 0,
};

const struct microcode_ops *__init init_amd_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	return &microcode_amd_ops;
}

} // extern "C"
