/* The init of the kexec boot tests: lays the kernel image /vmkorvu out as
 * load segments at their physical addresses, adds the boot parameters
 * (the memory map from /proc/iomem and a command line) with a few bytes
 * of code that enter the image's 64-bit start with them, loads it all
 * with kexec_load and reboots into it.
 *
 *   kexec_boot=reboot      load, then reboot into the loaded kernel
 *
 * Every step says what it did on the console; a failure ends with
 * "kexec-boot: FAIL ..." and a power-off. */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <uapi/korvu/kexec.h>
#include <uapi/korvu/reboot.h>

#define PAGE 4096UL
#define PAGE_UP(x) (((x) + PAGE - 1) & ~(PAGE - 1))

/* The boot data: the boot parameters page, the command line page, and the
 * page of code that enters the kernel. */
#define BOOT_DATA 0x10000UL
#define BOOT_CMDLINE (BOOT_DATA + PAGE)
#define BOOT_CODE (BOOT_DATA + 2 * PAGE)
#define BOOT_DATA_SIZE (3 * PAGE)

/* Offsets in the boot parameters page (the x86 boot protocol). */
#define BP_E820_ENTRIES 0x1e8
#define BP_BOOT_FLAG 0x1fe
#define BP_HEADER 0x202
#define BP_VERSION 0x206
#define BP_TYPE_OF_LOADER 0x210
#define BP_CMD_LINE_PTR 0x228
#define BP_E820_TABLE 0x2d0
#define BP_E820_MAX 128

static void fail(const char *fmt, ...)
{
	va_list ap;

	printf("kexec-boot: FAIL ");
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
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
	*len = got;
	return buf;
}

/* The memory map as the running kernel's top-level /proc/iomem lines
 * give it. */
static int fill_e820(unsigned char *bp)
{
	static const struct {
		const char *name;
		uint32_t type;
	} types[] = {
		{"System RAM", 1}, {"Reserved", 2}, {"ACPI Tables", 3}, {"ACPI Non-volatile Storage", 4},
	};
	size_t len;
	char *text = read_whole("/proc/iomem", &len), *line, *save = NULL;
	int n = 0;

	for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
		unsigned long long start, end;
		char name[64];

		if (line[0] == ' ' || sscanf(line, "%llx-%llx : %63[^\n]", &start, &end, name) != 3)
			continue;
		for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
			unsigned char *e = bp + BP_E820_TABLE + 20 * n;
			uint64_t size = end - start + 1;

			if (strcmp(name, types[i].name) || n == BP_E820_MAX)
				continue;
			memcpy(e, &start, 8);
			memcpy(e + 8, &size, 8);
			memcpy(e + 16, &types[i].type, 4);
			n++;
		}
	}
	free(text);
	return n;
}

static void cmdline_word(char *out, size_t size, const char *key)
{
	size_t len;
	char *text = read_whole("/proc/cmdline", &len), *p = strstr(text, key);

	out[0] = '\0';
	if (p) {
		p += strlen(key);
		snprintf(out, size, "%.*s", (int)strcspn(p, " \n"), p);
	}
	free(text);
}

int main(void)
{
	static struct kexec_segment seg[KEXEC_SEGMENT_MAX];
	static unsigned char boot_data[BOOT_DATA_SIZE];
	unsigned char *code = boot_data + 2 * PAGE;
	char mode[32], cmdline[256];
	size_t len;
	char *image;
	const Elf64_Ehdr *eh;
	unsigned long nr = 0, entry;
	uint64_t bp_addr = BOOT_DATA;
	uint32_t cmd_ptr = BOOT_CMDLINE, header = 0x53726448;
	uint16_t version = 0x020f, boot_flag = 0xaa55;
	long ret;
	int n;

	mount("proc", "/proc", "proc", 0, NULL);
	cmdline_word(mode, sizeof(mode), "kexec_boot=");
	cmdline_word(cmdline, sizeof(cmdline), "kexec_next=");
	printf("kexec-boot: mode %s\n", mode);

	image = read_whole("/vmkorvu", &len);
	eh = (const Elf64_Ehdr *)image;
	if (len < sizeof(*eh) || memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_machine != EM_X86_64)
		fail("/vmkorvu is no x86-64 ELF image");
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf64_Phdr *ph = (const Elf64_Phdr *)(image + eh->e_phoff + i * eh->e_phentsize);

		if (ph->p_type != PT_LOAD || !ph->p_memsz)
			continue;
		if (nr == KEXEC_SEGMENT_MAX - 1)
			fail("too many segments");
		seg[nr].buf = image + ph->p_offset;
		seg[nr].bufsz = ph->p_filesz;
		seg[nr].mem = ph->p_paddr;
		seg[nr].memsz = PAGE_UP(ph->p_memsz);
		nr++;
	}
	/* The image's ELF entry is its 64-bit start, at its physical address. */
	entry = eh->e_entry;

	n = fill_e820(boot_data);
	if (!n)
		fail("no memory map in /proc/iomem");
	boot_data[BP_E820_ENTRIES] = (unsigned char)n;
	memcpy(boot_data + BP_BOOT_FLAG, &boot_flag, 2);
	memcpy(boot_data + BP_HEADER, &header, 4);
	memcpy(boot_data + BP_VERSION, &version, 2);
	boot_data[BP_TYPE_OF_LOADER] = 0xff;
	memcpy(boot_data + BP_CMD_LINE_PTR, &cmd_ptr, 4);
	snprintf((char *)boot_data + PAGE, PAGE, "%s", cmdline);
	for (char *p = (char *)boot_data + PAGE; *p; p++)
		if (*p == ',')
			*p = ' ';

	/* movabs $boot_params, %rsi; movabs $entry, %rax; jmp *%rax */
	code[0] = 0x48, code[1] = 0xbe;
	memcpy(code + 2, &bp_addr, 8);
	code[10] = 0x48, code[11] = 0xb8;
	memcpy(code + 12, &entry, 8);
	code[20] = 0xff, code[21] = 0xe0;

	seg[nr].buf = boot_data;
	seg[nr].bufsz = sizeof(boot_data);
	seg[nr].mem = BOOT_DATA;
	seg[nr].memsz = sizeof(boot_data);
	nr++;

	printf("kexec-boot: %d memory ranges, %lu segments, entry %#lx, command line \"%s\"\n", n, nr, entry,
	       (char *)boot_data + PAGE);
	ret = syscall(SYS_kexec_load, BOOT_CODE, nr, seg, KEXEC_ARCH_X86_64);
	if (ret)
		fail("kexec_load: %s", strerror(errno));
	printf("kexec-boot: loaded\n");
	fflush(stdout);
	if (!strcmp(mode, "reboot")) {
		syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_KEXEC, NULL);
		fail("reboot into the loaded kernel: %s", strerror(errno));
	}
	fail("unknown mode \"%s\"", mode);
	return 1;
}
