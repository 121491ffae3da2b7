/* The crash regions and the "crashkernel=" parser. Three forms: a size
 * with an optional "@base"; a list "start-[end]:size,..." chosen by the
 * machine's memory; a size with ",high" or ",low". Of several words the
 * last applicable one wins. */
#include <korvu/cmdline.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/kexec.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

struct resource crashk_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};

struct resource crashk_low_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};

} // extern "C"

static const char *const suffix_tbl[] = {",high", ",low", nullptr};

static bool at_word_end(char c) { return c == ' ' || c == '\0'; }

/* start-[end]:size,... evaluated against the memory rounded up to 128 MiB. */
static int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
				 unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;
	unsigned long long total = round_up(system_ram, 128ULL << 20);

	do {
		unsigned long long start, end = ~0ULL, size;

		start = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= total) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (total >= start && total < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crahskernel: Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	} else {
		pr_info("crashkernel size resulted in zero bytes\n");
	}
	return 0;
}

/* size[@base] */
static int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@')
		*crash_base = memparse(cur + 1, &cur);
	else if (!at_word_end(*cur)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

/* size followed at once by the suffix and the word's end. */
static int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size, const char *suffix)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	size_t n = strlen(suffix);

	if (strncmp(cur, suffix, n)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	cur += n;
	if (!at_word_end(*cur)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

static bool word_ends_with(const char *word, const char *suffix)
{
	size_t len = strcspn(word, " "), n = strlen(suffix);

	return len >= n && !strncmp(word + len - n, suffix, n);
}

/* The value of the last "crashkernel=" word that fits the suffix asked. */
static char *get_last_crashkernel(char *cmdline, const char *name, const char *suffix)
{
	char *p = cmdline, *ck_cmdline = nullptr;

	while ((p = strstr(p, name))) {
		char *value = p + strlen(name);
		bool keep;

		if (suffix) {
			keep = word_ends_with(value, suffix);
		} else {
			keep = true;
			for (int i = 0; suffix_tbl[i]; i++)
				if (word_ends_with(value, suffix_tbl[i]))
					keep = false;
		}
		if (keep)
			ck_cmdline = p;
		p++;
	}
	return ck_cmdline;
}

extern "C" {

int __parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			unsigned long long *crash_base, const char *suffix)
{
	static const char name[] = "crashkernel=";
	char *ck_cmdline;

	*crash_size = 0;
	*crash_base = 0;
	ck_cmdline = get_last_crashkernel(cmdline, name, suffix);
	if (!ck_cmdline)
		return -ENOENT;
	ck_cmdline += sizeof(name) - 1;
	if (suffix)
		return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

	/* A colon before the word's end: the ranged form. */
	char *first_colon = strchr(ck_cmdline, ':');
	char *first_space = strchr(ck_cmdline, ' ');

	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base, unsigned long long *low_size, bool *high)
{
	int ret = __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);

	if (high && ret == -ENOENT) {
		unsigned long long base;

		ret = __parse_crashkernel(cmdline, 0, crash_size, &base, suffix_tbl[0]);
		if (ret || !*crash_size)
			return -EINVAL;
		ret = __parse_crashkernel(cmdline, 0, low_size, &base, suffix_tbl[1]);
		if (ret == -ENOENT) {
			*low_size = DEFAULT_CRASH_KERNEL_LOW_SIZE;
			ret = 0;
		} else if (ret) {
			return -EINVAL;
		}
		*high = true;
	}
	if (!*crash_size || *crash_size >= system_ram)
		ret = -EINVAL;
	return ret;
}

} // extern "C"

/* The real parsing comes when the architecture's set-up reads the whole
 * command line; this only consumes the option. */
static int __init parse_crashkernel_dummy(char *arg)
{
	return 0;
}
early_param("crashkernel", parse_crashkernel_dummy);

#define CRASH_ALIGN (16ULL << 20)
#define CRASH_ADDR_LOW_MAX (1ULL << 32)
#define CRASH_ADDR_HIGH_MAX (1ULL << 46)

void __init reserve_crashkernel_generic(char *cmdline, unsigned long long crash_size,
					unsigned long long crash_base, unsigned long long crash_low_size, bool high)
{
	unsigned long long search_end = CRASH_ADDR_LOW_MAX, search_base = 0;
	bool fixed_base = false;

	if (!crash_size)
		return;
	if (crash_base) {
		fixed_base = true;
		search_base = crash_base;
		search_end = crash_base + crash_size;
	} else if (high) {
		search_base = CRASH_ADDR_LOW_MAX;
		search_end = CRASH_ADDR_HIGH_MAX;
	}
	for (;;) {
		crash_base = memblock_phys_alloc_range(crash_size, CRASH_ALIGN, search_base, search_end);
		if (crash_base)
			break;
		if (fixed_base) {
			pr_warn("crashkernel reservation failed - memory is in use.\n");
			return;
		}
		/* Low memory is full: above 4 GiB with a low block beside it,
		 * or the other way round. */
		if (!high && search_end == CRASH_ADDR_LOW_MAX) {
			search_base = CRASH_ADDR_LOW_MAX;
			search_end = CRASH_ADDR_HIGH_MAX;
			crash_low_size = DEFAULT_CRASH_KERNEL_LOW_SIZE;
			continue;
		}
		if (high && search_end == CRASH_ADDR_HIGH_MAX) {
			search_base = 0;
			search_end = CRASH_ADDR_LOW_MAX;
			continue;
		}
		pr_warn("cannot allocate crashkernel (size:0x%llx)\n", crash_size);
		return;
	}
	if (crash_base >= CRASH_ADDR_LOW_MAX && crash_low_size) {
		unsigned long long low_base =
			memblock_phys_alloc_range(crash_low_size, CRASH_ALIGN, 0, CRASH_ADDR_LOW_MAX);

		if (!low_base) {
			pr_err("cannot allocate crashkernel low memory (size:0x%llx).\n", crash_low_size);
			memblock_phys_free(crash_base, crash_size);
			return;
		}
		pr_info("crashkernel low memory reserved: 0x%08llx - 0x%08llx (%lld MB)\n", low_base,
			low_base + crash_low_size, crash_low_size >> 20);
		crashk_low_res.start = low_base;
		crashk_low_res.end = low_base + crash_low_size - 1;
		insert_resource(&iomem_resource, &crashk_low_res);
	}
	pr_info("crashkernel reserved: 0x%016llx - 0x%016llx (%lld MB)\n", crash_base, crash_base + crash_size,
		crash_size >> 20);
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	insert_resource(&iomem_resource, &crashk_res);
}

/* The size of a region; an end of 0 means none. */
static unsigned long long crash_resource_size(const struct resource *res)
{
	return res->end ? res->end - res->start + 1 : 0;
}

extern "C" {

ssize_t crash_get_memory_size(void)
{
	if (!kexec_trylock())
		return -EBUSY;
	ssize_t size = (ssize_t)(crash_resource_size(&crashk_res) + crash_resource_size(&crashk_low_res));

	kexec_unlock();
	return size;
}

/* Keeps the first new_size bytes of old_res and gives the rest back to
 * the page allocator and the memory tree. */
int __crash_shrink_memory(struct resource *old_res, unsigned long long new_size)
{
	struct resource *ram_res = (struct resource *)kzalloc(sizeof(*ram_res), GFP_KERNEL);

	if (!ram_res)
		return -ENOMEM;
	ram_res->start = old_res->start + new_size;
	ram_res->end = old_res->end;
	ram_res->flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM;
	ram_res->name = "System RAM";

	if (!new_size) {
		release_resource(old_res);
		old_res->start = 0;
		old_res->end = 0;
	} else {
		old_res->end = ram_res->start - 1;
	}
	for (unsigned long long addr = ram_res->start; addr < ram_res->end; addr += PAGE_SIZE)
		free_reserved_page(pfn_to_page(PHYS_PFN(addr)));
	insert_resource(&iomem_resource, ram_res);
	return 0;
}

int crash_shrink_memory(unsigned long new_size)
{
	int ret = 0;

	if (!kexec_trylock())
		return -EBUSY;
	if (kexec_crash_image) {
		ret = -ENOENT;
		goto unlock;
	}
	{
		unsigned long long low = crash_resource_size(&crashk_low_res);
		unsigned long long old = crash_resource_size(&crashk_res) + low;
		unsigned long long want = round_up((unsigned long long)new_size, 4096ULL);

		if (want >= old) {
			ret = want == old ? 0 : -EINVAL;
			goto unlock;
		}
		if (low > want) {
			ret = __crash_shrink_memory(&crashk_res, 0);
			if (ret)
				goto unlock;
			ret = __crash_shrink_memory(&crashk_low_res, want);
		} else {
			ret = __crash_shrink_memory(&crashk_res, want - low);
		}
	}
	/* A low region left alone becomes the main one. */
	if (!crashk_res.end && crashk_low_res.end) {
		crashk_res.start = crashk_low_res.start;
		crashk_res.end = crashk_low_res.end;
		release_resource(&crashk_low_res);
		crashk_low_res.start = 0;
		crashk_low_res.end = 0;
		insert_resource(&iomem_resource, &crashk_res);
	}
unlock:
	kexec_unlock();
	return ret;
}

} // extern "C"
