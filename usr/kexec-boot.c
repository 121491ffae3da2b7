/* The init of the kexec boot tests. It lays the kernel image /vmkorvu out
 * as load segments, adds boot parameters of its own (the memory map from
 * /proc/iomem, a command line) and a few bytes of code that enter the
 * image's 64-bit start with them, and loads it all with kexec_load.
 * The mode is the word "kexec_boot=" of the command line:
 *
 *   reboot   load the image at its own addresses ("kexec_shift=" moves it)
 *            and reboot into it; its command line is "kexec_next=" with
 *            commas for spaces
 *   crash    load the image into the crash region as the crash kernel,
 *            with the dump header it needs, /kexec-init.cpio as its
 *            initramfs and "kexec_boot=vmcore" on its command line; leave
 *            a marked page in a child process and end, so that the kernel
 *            panics into the crash kernel; with "kexec_hotplug=1" the
 *            load lets the kernel rewrite the header, and processor 1 is
 *            taken offline and back so that it does
 *   vmcore   (in the crash kernel) read the dump header of /proc/vmcore,
 *            its notes, the marked page through the dump, and the first
 *            kernel's panic message out of its message ring, found
 *            through the layout the vmcoreinfo note gives
 *   file-reboot, file-crash
 *            as reboot and crash, but with the kernel laying the image
 *            out itself: the image in the boot protocol's format (made
 *            from /vmkorvu as /bzImage) and /kexec-init.cpio are handed
 *            over as files to kexec_file_load, with its debug messages on
 *
 * Every step says what it did on the console; a failure ends with
 * "kexec-boot: FAIL ..." and a power-off. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <uapi/korvu/kexec.h>
#include <uapi/korvu/reboot.h>

#define PAGE 4096UL
#define PAGE_UP(x) (((x) + PAGE - 1) & ~(PAGE - 1))
#define MIB (1UL << 20)
/* The kernel's direct mapping of physical memory. */
#define DIRECT_MAP 0xffff888000000000UL
#define DIRECT_MAP_L5 0xff11000000000000UL
/* The image's mapping starts here, at the physical address phys_base. */
#define START_KERNEL_MAP 0xffffffff80000000UL

/* The boot data: the boot parameters page, the command line page, and the
 * page of code that enters the kernel. */
#define BOOT_DATA_SIZE (3 * PAGE)
/* Room for the dump header at the top of the crash region, kept out of
 * the crash kernel's memory. */
#define DUMP_HEADER_ROOM (16 * PAGE)
/* Where the kernel's image is mapped. */
#define KERNEL_TEXT 0xffffffff81000000ULL

/* Offsets in the boot parameters page (the x86 boot protocol). */
#define BP_E820_ENTRIES 0x1e8
#define BP_BOOT_FLAG 0x1fe
#define BP_HEADER 0x202
#define BP_VERSION 0x206
#define BP_TYPE_OF_LOADER 0x210
#define BP_RAMDISK_IMAGE 0x218
#define BP_RAMDISK_SIZE 0x21c
#define BP_CMD_LINE_PTR 0x228
#define BP_E820_TABLE 0x2d0
#define BP_E820_MAX 128

#define E820_RAM 1
#define E820_RESERVED 2

static const char marker[] = "kexec-boot: a page of the crashed kernel's memory";

/* Out on the serial line before what follows: the kernel's own lines at
 * a panic or a reboot would overtake text still queued in the terminal. */
static void flush_out(void)
{
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
}

static void fail(const char *fmt, ...)
{
	va_list ap;

	printf("kexec-boot: FAIL ");
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	flush_out();
	reboot(RB_POWER_OFF);
	exit(1);
}

/* The whole file: /proc files give no size, so it is read to its end. */
static char *read_whole(const char *path, size_t *len)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	size_t got = 0, size;
	char *buf;

	if (fd < 0 || fstat(fd, &st) < 0)
		fail("open %s: %s", path, strerror(errno));
	size = st.st_size ? st.st_size + 1 : 65536;
	buf = malloc(size);
	for (;;) {
		ssize_t n;

		if (!buf)
			fail("no memory for %s", path);
		if (got + 1 == size)
			buf = realloc(buf, size *= 2);
		if (!buf)
			continue;
		n = read(fd, buf + got, size - got - 1);
		if (n < 0)
			fail("read %s: %s", path, strerror(errno));
		if (!n)
			break;
		got += n;
	}
	close(fd);
	buf[got] = '\0';
	if (len)
		*len = got;
	return buf;
}

static void cmdline_word(char *out, size_t size, const char *key)
{
	char *text = read_whole("/proc/cmdline", NULL), *p = strstr(text, key);

	out[0] = '\0';
	if (p) {
		p += strlen(key);
		snprintf(out, size, "%.*s", (int)strcspn(p, " \n"), p);
	}
	free(text);
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);

	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		fail("write %s to %s: %s", text, path, strerror(errno));
	close(fd);
}

/* ---- the memory map ---- */

struct range {
	uint64_t start, end; /* inclusive */
	uint32_t type;
};

struct memmap {
	struct range r[BP_E820_MAX];
	int n;
	struct range crash; /* end 0: none */
};

/* The memory map as the running kernel's /proc/iomem gives it: the
 * top-level lines of the firmware's types, and the crash region below
 * its System RAM. */
static void read_memmap(struct memmap *map)
{
	static const struct {
		const char *name;
		uint32_t type;
	} types[] = {
		{"System RAM", E820_RAM}, {"Reserved", E820_RESERVED}, {"ACPI Tables", 3}, {"ACPI Non-volatile Storage", 4},
	};
	char *text = read_whole("/proc/iomem", NULL), *line, *save = NULL;

	memset(map, 0, sizeof(*map));
	for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
		unsigned long long start, end;
		char name[64];
		int indent = (int)strspn(line, " ");

		if (sscanf(line + indent, "%llx-%llx : %63[^\n]", &start, &end, name) != 3)
			continue;
		if (indent && !strcmp(name, "Crash kernel")) {
			map->crash.start = start;
			map->crash.end = end;
			continue;
		}
		for (size_t i = 0; !indent && i < sizeof(types) / sizeof(types[0]); i++) {
			if (strcmp(name, types[i].name) || map->n == BP_E820_MAX)
				continue;
			map->r[map->n].start = start;
			map->r[map->n].end = end;
			map->r[map->n].type = types[i].type;
			map->n++;
		}
	}
	free(text);
	if (!map->n)
		fail("no memory map in /proc/iomem");
}

static void add_e820(unsigned char *bp, uint64_t start, uint64_t end, uint32_t type)
{
	unsigned char *e = bp + BP_E820_TABLE + 20 * bp[BP_E820_ENTRIES];
	uint64_t size = end - start + 1;

	if (bp[BP_E820_ENTRIES] == BP_E820_MAX)
		fail("memory map too long");
	memcpy(e, &start, 8);
	memcpy(e + 8, &size, 8);
	memcpy(e + 16, &type, 4);
	bp[BP_E820_ENTRIES]++;
}

/* ---- the image ---- */

struct load {
	struct kexec_segment seg[KEXEC_SEGMENT_MAX];
	unsigned long nr;
	unsigned long entry;
	uint64_t image_end; /* first byte after the image's highest segment */
};

static void add_segment(struct load *ld, const void *buf, size_t bufsz, uint64_t mem, size_t memsz)
{
	if (ld->nr == KEXEC_SEGMENT_MAX)
		fail("too many segments");
	ld->seg[ld->nr].buf = buf;
	ld->seg[ld->nr].bufsz = bufsz;
	ld->seg[ld->nr].mem = mem;
	ld->seg[ld->nr].memsz = PAGE_UP(memsz);
	ld->nr++;
}

/* The image's loadable segments, each shift bytes above its physical
 * address; the ELF entry is the image's 64-bit start. */
static void add_image(struct load *ld, uint64_t shift)
{
	size_t len;
	char *image = read_whole("/vmkorvu", &len);
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)image;

	if (len < sizeof(*eh) || memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_machine != EM_X86_64)
		fail("/vmkorvu is no x86-64 ELF image");
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf64_Phdr *ph = (const Elf64_Phdr *)(image + eh->e_phoff + i * eh->e_phentsize);
		uint64_t end = ph->p_paddr + shift + PAGE_UP(ph->p_memsz);

		if (ph->p_type != PT_LOAD || !ph->p_memsz)
			continue;
		add_segment(ld, image + ph->p_offset, ph->p_filesz, ph->p_paddr + shift, ph->p_memsz);
		if (end > ld->image_end)
			ld->image_end = end;
	}
	ld->entry = eh->e_entry + shift;
}

/* The boot parameters, the command line and the code that enters the
 * kernel with them, at addr. */
static unsigned char *boot_data(uint64_t addr, const char *cmdline, uint64_t kernel_entry)
{
	unsigned char *bd = calloc(1, BOOT_DATA_SIZE), *code = bd + 2 * PAGE;
	uint32_t cmd_ptr = (uint32_t)(addr + PAGE), header = 0x53726448;
	uint16_t version = 0x020f, boot_flag = 0xaa55;

	memcpy(bd + BP_BOOT_FLAG, &boot_flag, 2);
	memcpy(bd + BP_HEADER, &header, 4);
	memcpy(bd + BP_VERSION, &version, 2);
	bd[BP_TYPE_OF_LOADER] = 0xff;
	memcpy(bd + BP_CMD_LINE_PTR, &cmd_ptr, 4);
	snprintf((char *)bd + PAGE, PAGE, "%s", cmdline);
	/* movabs $boot_params, %rsi; movabs $entry, %rax; jmp *%rax */
	code[0] = 0x48, code[1] = 0xbe;
	memcpy(code + 2, &addr, 8);
	code[10] = 0x48, code[11] = 0xb8;
	memcpy(code + 12, &kernel_entry, 8);
	code[20] = 0xff, code[21] = 0xe0;
	return bd;
}

static void load(struct load *ld, unsigned long flags)
{
	long ret = syscall(SYS_kexec_load, ld->entry, ld->nr, ld->seg, flags | KEXEC_ARCH_X86_64);

	if (ret)
		fail("kexec_load: %s", strerror(errno));
}

static void mode_reboot(void)
{
	struct load ld = {0};
	struct memmap map;
	char cmdline[256], at[32];
	uint64_t shift, addr = 0x10000;
	unsigned char *bd;

	cmdline_word(cmdline, sizeof(cmdline), "kexec_next=");
	for (char *p = cmdline; *p; p++)
		if (*p == ',')
			*p = ' ';
	cmdline_word(at, sizeof(at), "kexec_shift=");
	shift = strtoull(at, NULL, 0);
	read_memmap(&map);
	add_image(&ld, shift);
	bd = boot_data(addr, cmdline, ld.entry);
	for (int i = 0; i < map.n; i++)
		add_e820(bd, map.r[i].start, map.r[i].end, map.r[i].type);
	add_segment(&ld, bd, BOOT_DATA_SIZE, addr, BOOT_DATA_SIZE);
	ld.entry = addr + 2 * PAGE;
	printf("kexec-boot: %d memory ranges, %lu segments, entry %#lx, command line \"%s\"\n", map.n, ld.nr,
	       ld.entry, cmdline);
	load(&ld, 0);
	printf("kexec-boot: loaded\n");
	flush_out();
	syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_KEXEC, NULL);
	fail("reboot into the loaded kernel: %s", strerror(errno));
}

/* ---- the crash kernel ---- */

/* "ADDRESS SIZE" of a sysfs file, hexadecimal. */
static int read_addr_size(const char *path, uint64_t *addr, uint64_t *size)
{
	int fd = open(path, O_RDONLY);
	char buf[64] = "";
	char *end;

	if (fd < 0)
		return -1;
	if (read(fd, buf, sizeof(buf) - 1) < 0)
		buf[0] = '\0';
	close(fd);
	*addr = strtoull(buf, &end, 16);
	if (size)
		*size = strtoull(end, NULL, 16);
	return 0;
}

/* The dump header: a note per processor, the vmcoreinfo note, and a load
 * segment per RAM range outside the first megabyte and the crash region. */
static size_t dump_header(unsigned char *buf, size_t room, const struct memmap *map, int *nr_loads)
{
	Elf64_Ehdr *eh = (Elf64_Ehdr *)buf;
	Elf64_Phdr *ph = (Elf64_Phdr *)(eh + 1);
	uint64_t addr, size;
	char path[80];

	memset(buf, 0, room);
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_type = ET_CORE;
	eh->e_machine = EM_X86_64;
	eh->e_version = EV_CURRENT;
	eh->e_phoff = sizeof(*eh);
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = sizeof(*ph);

	for (int cpu = 0;; cpu++) {
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/crash_notes", cpu);
		if (read_addr_size(path, &addr, NULL))
			break;
		ph->p_type = PT_NOTE;
		ph->p_offset = ph->p_paddr = addr;
		ph->p_filesz = ph->p_memsz = 368;
		ph++;
	}
	if (read_addr_size("/sys/kernel/vmcoreinfo", &addr, &size))
		fail("no /sys/kernel/vmcoreinfo");
	ph->p_type = PT_NOTE;
	ph->p_offset = ph->p_paddr = addr;
	ph->p_filesz = ph->p_memsz = size;
	ph++;

	*nr_loads = 0;
	for (int i = 0; i < map->n; i++) {
		uint64_t start = map->r[i].start, end = map->r[i].end;
		uint64_t cuts[2][2] = {{map->crash.start, map->crash.end}, {0, MIB - 1}};
		uint64_t pieces[3][2];
		int np = 1;

		if (map->r[i].type != E820_RAM)
			continue;
		pieces[0][0] = start;
		pieces[0][1] = end;
		for (int c = 0; c < 2; c++) {
			for (int p = 0; p < np; p++) {
				uint64_t s = pieces[p][0], e = pieces[p][1];

				if (cuts[c][1] < s || cuts[c][0] > e)
					continue;
				if (cuts[c][0] > s && cuts[c][1] < e) {
					pieces[np][0] = cuts[c][1] + 1;
					pieces[np][1] = e;
					pieces[p][1] = cuts[c][0] - 1;
					np++;
				} else if (cuts[c][0] > s) {
					pieces[p][1] = cuts[c][0] - 1;
				} else if (cuts[c][1] < e) {
					pieces[p][0] = cuts[c][1] + 1;
				} else {
					pieces[p][0] = 1, pieces[p][1] = 0; /* gone */
				}
			}
		}
		for (int p = 0; p < np; p++) {
			if (pieces[p][1] < pieces[p][0])
				continue;
			ph->p_type = PT_LOAD;
			ph->p_flags = PF_R | PF_W | PF_X;
			ph->p_offset = ph->p_paddr = pieces[p][0];
			ph->p_vaddr = pieces[p][0] + DIRECT_MAP;
			ph->p_filesz = ph->p_memsz = pieces[p][1] - pieces[p][0] + 1;
			ph++;
			(*nr_loads)++;
		}
	}
	eh->e_phnum = (uint16_t)(ph - (Elf64_Phdr *)(eh + 1));
	return PAGE_UP((unsigned char *)ph - buf);
}

/* A child that keeps a marked page until the end, and tells its physical
 * address. */
static uint64_t marked_page(void)
{
	int fds[2];
	uint64_t phys = 0;

	if (pipe(fds))
		fail("pipe: %s", strerror(errno));
	if (!fork()) {
		char *page = aligned_alloc(PAGE, PAGE);
		uint64_t entry = 0;
		int fd = open("/proc/self/pagemap", O_RDONLY);

		memset(page, 0, PAGE);
		strcpy(page, marker);
		if (fd >= 0 && pread(fd, &entry, 8, ((uintptr_t)page / PAGE) * 8) == 8 && (entry >> 63))
			phys = (entry & ((1ULL << 55) - 1)) * PAGE;
		if (write(fds[1], &phys, 8) != 8)
			_exit(1);
		for (;;)
			pause();
	}
	if (read(fds[0], &phys, 8) != 8 || !phys)
		fail("no physical address of the marked page");
	return phys;
}

static void mode_crash(void)
{
	static unsigned char header[DUMP_HEADER_ROOM];
	struct load ld = {0};
	struct memmap map;
	char cmdline[512];
	size_t initrd_len, header_len;
	char *initrd = read_whole("/kexec-init.cpio", &initrd_len);
	uint64_t base, top, bd_addr, initrd_addr, header_addr, mark = marked_page();
	unsigned char *bd;
	uint32_t v;
	int nr_loads, hotplug;
	char word[8];

	read_memmap(&map);
	if (!map.crash.end)
		fail("no crash region in /proc/iomem");
	base = map.crash.start;
	top = map.crash.end + 1;
	/* The image where the region starts, as far above its own addresses
	 * as the region is above the image's. */
	add_image(&ld, base - 0x1000000);
	bd_addr = PAGE_UP(ld.image_end) + MIB;
	initrd_addr = bd_addr + BOOT_DATA_SIZE;
	header_addr = top - DUMP_HEADER_ROOM;
	if (initrd_addr + PAGE_UP(initrd_len) > header_addr)
		fail("crash region too small");

	header_len = dump_header(header, sizeof(header), &map, &nr_loads);
	snprintf(cmdline, sizeof(cmdline),
		 "console=ttyS0 earlyprintk=serial cryptomgr.notests elfcorehdr=%#llx kexec_boot=vmcore kexec_mark=%#llx",
		 (unsigned long long)header_addr, (unsigned long long)mark);
	bd = boot_data(bd_addr, cmdline, ld.entry);
	/* The crash kernel's memory: the low RAM and the firmware's ranges
	 * as they are, and the crash region less the dump header. */
	for (int i = 0; i < map.n; i++) {
		if (map.r[i].type != E820_RAM)
			add_e820(bd, map.r[i].start, map.r[i].end, map.r[i].type);
		else if (map.r[i].start < MIB)
			add_e820(bd, map.r[i].start, map.r[i].end < MIB ? map.r[i].end : MIB - 1, E820_RAM);
	}
	add_e820(bd, base, header_addr - 1, E820_RAM);
	add_e820(bd, header_addr, top - 1, E820_RESERVED);
	v = (uint32_t)initrd_addr;
	memcpy(bd + BP_RAMDISK_IMAGE, &v, 4);
	v = (uint32_t)initrd_len;
	memcpy(bd + BP_RAMDISK_SIZE, &v, 4);

	add_segment(&ld, bd, BOOT_DATA_SIZE, bd_addr, BOOT_DATA_SIZE);
	add_segment(&ld, initrd, initrd_len, initrd_addr, initrd_len);
	/* The whole room: a header the kernel rewrites after hot-plug may be
	 * longer than this one. */
	add_segment(&ld, header, header_len, header_addr, DUMP_HEADER_ROOM);
	ld.entry = bd_addr + 2 * PAGE;
	printf("kexec-boot: crash region %#llx-%#llx, %lu segments, %d dump ranges, marked page %#llx\n",
	       (unsigned long long)base, (unsigned long long)map.crash.end, ld.nr, nr_loads, (unsigned long long)mark);
	cmdline_word(word, sizeof(word), "kexec_hotplug=");
	hotplug = !strcmp(word, "1");
	load(&ld, KEXEC_ON_CRASH | (hotplug ? KEXEC_UPDATE_ELFCOREHDR : 0));
	printf("kexec-boot: crash kernel loaded\n");
	if (hotplug) {
		/* Taking a processor away and back makes the kernel rewrite
		 * the header in the crash region. */
		char *support = read_whole("/sys/devices/system/cpu/crash_hotplug", NULL);

		printf("kexec-boot: crash_hotplug %.*s\n", (int)strcspn(support, "\n"), support);
		free(support);
		write_file("/sys/devices/system/cpu/cpu1/online", "0");
		write_file("/sys/devices/system/cpu/cpu1/online", "1");
		printf("kexec-boot: cpu1 offline and online again\n");
	}
	flush_out();
	/* The end of init is a panic. */
	exit(0);
}

/* ---- the file load ---- */

/* The boot protocol's layout (setup header offsets from the file's start). */
#define BZ_SETUP_SECTS 1
#define BZ_SETUP_SIZE ((BZ_SETUP_SECTS + 1) * 512)
#define BZ_HEADER_END 0x26c /* after the last field of protocol 2.15 */
#define BZ_KERNEL_ALIGN 0x200000UL
#define BZ_ENTRY64 0x200
#define BZ_XLOADFLAGS 0x23 /* 64-bit entry, above 4 GiB, 5-level paging */

static void put16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }

/*
 * /vmkorvu as a bzImage in /bzImage: one setup sector holding only the
 * header, then the protected-mode part, whose 64-bit entry (offset 0x200)
 * jumps 2 MiB on to the image's own 64-bit start, so that the image keeps
 * the 2 MiB alignment the loader gives the part; the image follows as its
 * load segments laid out by physical address.
 */
static void write_bzimage(void)
{
	size_t len, total;
	char *image = read_whole("/vmkorvu", &len);
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)image;
	uint64_t base = ~0ULL, file_end = 0, mem_end = 0;
	unsigned char *bz, *pm;
	int32_t jump;
	int fd;

	if (len < sizeof(*eh) || memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_machine != EM_X86_64)
		fail("/vmkorvu is no x86-64 ELF image");
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf64_Phdr *ph = (const Elf64_Phdr *)(image + eh->e_phoff + i * eh->e_phentsize);

		if (ph->p_type != PT_LOAD || !ph->p_memsz)
			continue;
		if (ph->p_paddr < base)
			base = ph->p_paddr;
		if (ph->p_paddr + ph->p_filesz > file_end)
			file_end = ph->p_paddr + ph->p_filesz;
		if (ph->p_paddr + ph->p_memsz > mem_end)
			mem_end = ph->p_paddr + ph->p_memsz;
	}
	if (base % BZ_KERNEL_ALIGN || eh->e_entry < base || eh->e_entry >= file_end)
		fail("/vmkorvu: load base %#llx not 2 MiB aligned or entry outside", (unsigned long long)base);
	total = BZ_SETUP_SIZE + BZ_KERNEL_ALIGN + (file_end - base);
	bz = calloc(1, total);
	if (!bz)
		fail("no memory for the bzImage");
	bz[0x1f1] = BZ_SETUP_SECTS;
	put16(bz + 0x1fe, 0xaa55);
	/* A short jump over the header: its displacement gives the header's end. */
	bz[0x200] = 0xeb;
	bz[0x201] = BZ_HEADER_END - 0x202;
	memcpy(bz + 0x202, "HdrS", 4);
	put16(bz + 0x206, 0x020f);
	bz[0x211] = 1; /* loaded high */
	put32(bz + 0x230, BZ_KERNEL_ALIGN);
	bz[0x234] = 1; /* relocatable */
	put16(bz + 0x236, BZ_XLOADFLAGS);
	put32(bz + 0x238, 2047);
	put64(bz + 0x258, 0x1000000);
	put32(bz + 0x260, BZ_KERNEL_ALIGN + (mem_end - base));

	pm = bz + BZ_SETUP_SIZE;
	jump = (int32_t)(BZ_KERNEL_ALIGN + (eh->e_entry - base) - (BZ_ENTRY64 + 5));
	pm[BZ_ENTRY64] = 0xe9; /* jmp rel32 */
	memcpy(pm + BZ_ENTRY64 + 1, &jump, 4);
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf64_Phdr *ph = (const Elf64_Phdr *)(image + eh->e_phoff + i * eh->e_phentsize);

		if (ph->p_type == PT_LOAD && ph->p_filesz)
			memcpy(pm + BZ_KERNEL_ALIGN + (ph->p_paddr - base), image + ph->p_offset, ph->p_filesz);
	}
	fd = open("/bzImage", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, bz, total) != (ssize_t)total || close(fd))
		fail("write /bzImage: %s", strerror(errno));
	free(bz);
	free(image);
}

/* The image as a bzImage, the initial RAM disk file initrd_fd (or none)
 * and cmdline, loaded by the kernel itself. */
static void file_load(const char *cmdline, int initrd_fd, unsigned long flags)
{
	int fd;

	write_bzimage();
	fd = open("/bzImage", O_RDONLY);
	if (fd < 0)
		fail("open /bzImage: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, fd, initrd_fd, strlen(cmdline) + 1, cmdline, flags | KEXEC_FILE_DEBUG))
		fail("kexec_file_load: %s", strerror(errno));
	close(fd);
}

/* The call's refusals (a command line without its NUL, an unknown flag,
 * an image no loader takes), a load without a command line and an
 * unload, each with no initial RAM disk and no descriptor for one. */
static void file_load_checks(void)
{
	static const char unterminated[4] = {'a', 'b', 'c', 'd'};
	int fd, elf = open("/vmkorvu", O_RDONLY);

	write_bzimage();
	fd = open("/bzImage", O_RDONLY);
	if (fd < 0 || elf < 0)
		fail("open /bzImage or /vmkorvu: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, fd, -1, sizeof(unterminated), unterminated, KEXEC_FILE_NO_INITRAMFS) != -1 ||
	    errno != EINVAL)
		fail("a command line without its NUL: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, fd, -1, 0, NULL, 0x10UL) != -1 || errno != EINVAL)
		fail("flag 0x10: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, elf, -1, 0, NULL, KEXEC_FILE_NO_INITRAMFS) != -1 || errno != ENOEXEC)
		fail("an ELF image: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, fd, -1, 0, NULL, KEXEC_FILE_NO_INITRAMFS))
		fail("a load without a command line: %s", strerror(errno));
	if (syscall(SYS_kexec_file_load, -1, -1, 0, NULL, KEXEC_FILE_UNLOAD))
		fail("an unload: %s", strerror(errno));
	close(fd);
	close(elf);
	printf("kexec-boot: file load refusals, a load without a command line and an unload as expected\n");
}

static void mode_file_reboot(void)
{
	char cmdline[256];

	file_load_checks();

	cmdline_word(cmdline, sizeof(cmdline), "kexec_next=");
	for (char *p = cmdline; *p; p++)
		if (*p == ',')
			*p = ' ';
	file_load(cmdline, -1, KEXEC_FILE_NO_INITRAMFS);
	printf("kexec-boot: loaded from files\n");
	flush_out();
	syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_KEXEC, NULL);
	fail("reboot into the loaded kernel: %s", strerror(errno));
}

/* The loader puts the dump header's address first on the line. */
static void mode_file_crash(void)
{
	uint64_t mark = marked_page();
	int initrd = open("/kexec-init.cpio", O_RDONLY);
	char cmdline[256];

	if (initrd < 0)
		fail("open /kexec-init.cpio: %s", strerror(errno));
	snprintf(cmdline, sizeof(cmdline),
		 "console=ttyS0 earlyprintk=serial cryptomgr.notests kexec_boot=vmcore kexec_mark=%#llx",
		 (unsigned long long)mark);
	file_load(cmdline, initrd, KEXEC_FILE_ON_CRASH);
	close(initrd);
	printf("kexec-boot: crash kernel loaded from files\n");
	flush_out();
	/* The end of init is a panic. */
	exit(0);
}

/* ---- the dump ---- */

static void pread_all(int fd, void *buf, size_t len, off_t off, const char *what)
{
	ssize_t n = pread(fd, buf, len, off);

	if (n != (ssize_t)len)
		fail("read %s of /proc/vmcore at %#llx: %s", what, (unsigned long long)off,
		     n < 0 ? strerror(errno) : "short");
}

/* A number of the vmcoreinfo note ("KEY=value"), in the base its writer
 * prints it in: symbols in hexadecimal, numbers and offsets in decimal. */
static uint64_t vmcoreinfo_value(const char *info, const char *key, int base)
{
	const char *at = strstr(info, key);

	if (!at)
		fail("vmcoreinfo has no %s", key);
	return strtoull(at + strlen(key), NULL, base);
}

/* Bytes of the crashed kernel's memory at a kernel virtual address: the
 * image's mapping or the direct mapping, to a physical address, to the
 * load segment that holds it. */
static void read_kernel(int fd, const Elf64_Phdr *ph, int phnum, uint64_t phys_base, uint64_t direct_map,
			uint64_t vaddr, void *buf, size_t len, const char *what)
{
	uint64_t phys = vaddr >= START_KERNEL_MAP ? vaddr - START_KERNEL_MAP + phys_base : vaddr - direct_map;

	for (int i = 0; i < phnum; i++) {
		if (ph[i].p_type == PT_LOAD && phys >= ph[i].p_paddr &&
		    phys + len <= ph[i].p_paddr + ph[i].p_filesz) {
			pread_all(fd, buf, len, ph[i].p_offset + (phys - ph[i].p_paddr), what);
			return;
		}
	}
	fail("%s at %#llx is not in the dump", what, (unsigned long long)vaddr);
}

/* The first kernel's panic line in its message ring. Every record's text
 * lies whole in the ring's data area (a record that would wrap starts
 * again at its beginning), so searching that area finds the line. The
 * console may never have shown it: the panic enters the crash kernel
 * before it flushes the console, and another processor may hold it. */
static void panic_in_dump(int fd, const Elf64_Phdr *ph, int phnum, const char *info)
{
	static const char line[] = "Kernel panic - not syncing: Attempted to kill init!";
	uint64_t phys_base = vmcoreinfo_value(info, "NUMBER(phys_base)=", 10);
	uint64_t direct_map = vmcoreinfo_value(info, "NUMBER(pgtable_l5_enabled)=", 10) ? DIRECT_MAP_L5 : DIRECT_MAP;
	uint64_t ring = vmcoreinfo_value(info, "OFFSET(printk_ringbuffer.text_data_ring)=", 10);
	uint64_t prb_addr = vmcoreinfo_value(info, "SYMBOL(prb)=", 16), rb, data;
	uint32_t size_bits;
	char *text;

	read_kernel(fd, ph, phnum, phys_base, direct_map, prb_addr, &rb, sizeof(rb), "the ring pointer");
	read_kernel(fd, ph, phnum, phys_base, direct_map,
		    rb + ring + vmcoreinfo_value(info, "OFFSET(prb_data_ring.size_bits)=", 10), &size_bits,
		    sizeof(size_bits), "the ring's size");
	read_kernel(fd, ph, phnum, phys_base, direct_map,
		    rb + ring + vmcoreinfo_value(info, "OFFSET(prb_data_ring.data)=", 10), &data, sizeof(data),
		    "the ring's data pointer");
	if (size_bits < 12 || size_bits > 26)
		fail("the message ring's size 2^%u is not plausible", size_bits);
	text = malloc(1UL << size_bits);
	if (!text)
		fail("no memory for the message ring");
	read_kernel(fd, ph, phnum, phys_base, direct_map, data, text, 1UL << size_bits, "the message ring");
	if (!memmem(text, 1UL << size_bits, line, sizeof(line) - 1))
		fail("the first kernel's panic is not in its message ring");
	free(text);
	printf("kexec-boot: the first kernel's panic is in its message ring in the dump\n");
}

static void mode_vmcore(void)
{
	int fd = open("/proc/vmcore", O_RDONLY);
	Elf64_Ehdr eh;
	Elf64_Phdr *ph;
	char markbuf[sizeof(marker)], word[32];
	uint64_t mark;
	int notes = 0, loads = 0, cores = 0, found = 0, kernel_map = 0;
	char *info = NULL;

	if (fd < 0)
		fail("open /proc/vmcore: %s", strerror(errno));
	pread_all(fd, &eh, sizeof(eh), 0, "the ELF header");
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_type != ET_CORE || eh.e_machine != EM_X86_64)
		fail("/proc/vmcore is no x86-64 core file");
	ph = calloc(eh.e_phnum, sizeof(*ph));
	pread_all(fd, ph, eh.e_phnum * sizeof(*ph), eh.e_phoff, "the program headers");
	cmdline_word(word, sizeof(word), "kexec_mark=");
	mark = strtoull(word, NULL, 0);

	for (int i = 0; i < eh.e_phnum; i++) {
		if (ph[i].p_type == PT_NOTE) {
			char *buf = malloc(ph[i].p_filesz + 1);
			size_t off = 0;

			notes++;
			pread_all(fd, buf, ph[i].p_filesz, ph[i].p_offset, "the notes");
			while (off + 12 <= ph[i].p_filesz) {
				uint32_t namesz, descsz;
				char *name, *desc;

				memcpy(&namesz, buf + off, 4);
				memcpy(&descsz, buf + off + 4, 4);
				name = buf + off + 12;
				desc = name + ((namesz + 3) & ~3U);
				if (!namesz)
					break;
				if (!strcmp(name, "CORE"))
					cores++;
				if (!strcmp(name, "VMCOREINFO")) {
					char *rel = strstr(desc, "OSRELEASE="), *crash = strstr(desc, "CRASHTIME=");

					printf("kexec-boot: vmcoreinfo %u bytes, %.*s, %s\n", descsz,
					       rel ? (int)strcspn(rel, "\n") : 0, rel ? rel : "",
					       crash ? "with CRASHTIME" : "without CRASHTIME");
					info = strndup(desc, descsz);
				}
				off += 12 + ((namesz + 3) & ~3U) + ((descsz + 3) & ~3U);
			}
			free(buf);
		} else if (ph[i].p_type == PT_LOAD) {
			loads++;
			/* Only the kernel's own header maps its image. */
			if (ph[i].p_vaddr == KERNEL_TEXT)
				kernel_map = 1;
			if (mark >= ph[i].p_paddr && mark < ph[i].p_paddr + ph[i].p_memsz) {
				pread_all(fd, markbuf, sizeof(markbuf), ph[i].p_offset + (mark - ph[i].p_paddr),
					  "the marked page");
				found = !memcmp(markbuf, marker, sizeof(marker));
			}
		}
	}
	printf("kexec-boot: vmcore %d program headers: %d note segment(s) with %d CORE note(s), %d memory "
	       "ranges\n",
	       eh.e_phnum, notes, cores, loads);
	printf("kexec-boot: dump header from the %s\n", kernel_map ? "kernel" : "loader");
	if (!found)
		fail("the marked page %#llx is not in the dump", (unsigned long long)mark);
	printf("kexec-boot: the marked page reads back through the dump\n");
	if (!info)
		fail("no vmcoreinfo note in the dump");
	panic_in_dump(fd, ph, eh.e_phnum, info);
	flush_out();
	reboot(RB_POWER_OFF);
}

int main(void)
{
	char mode[32];

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	cmdline_word(mode, sizeof(mode), "kexec_boot=");
	printf("kexec-boot: mode %s\n", mode);
	if (!strcmp(mode, "reboot"))
		mode_reboot();
	else if (!strcmp(mode, "crash"))
		mode_crash();
	else if (!strcmp(mode, "vmcore"))
		mode_vmcore();
	else if (!strcmp(mode, "file-reboot"))
		mode_file_reboot();
	else if (!strcmp(mode, "file-crash"))
		mode_file_crash();
	fail("unknown mode \"%s\"", mode);
	return 1;
}
