/* A program's own local descriptor table: modify_ldt writes an entry,
 * reads it back, and a segment register loaded with its selector reads
 * memory through the segment's base; fork copies the table; bad input is
 * refused with the error zero-extended to 64 bits. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/ldt.h>

#include "utest.h"

/* The raw result: errors come back as 32-bit values, which the C
 * library's syscall() would not recognise. */
static unsigned long modify_ldt(int func, void *ptr, unsigned long bytecount)
{
	unsigned long ret;

	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"((unsigned long)SYS_modify_ldt), "D"((long)func), "S"(ptr), "d"(bytecount)
		     : "rcx", "r11", "memory");
	return ret;
}

#define ERR32(e) ((unsigned long)(unsigned int)-(e))

static uint64_t target[2] = {0x1122334455667788ULL, 0xa5a5a5a5deadbeefULL};

static struct user_desc data_desc(unsigned int entry, unsigned int base)
{
	struct user_desc d = {0};

	d.entry_number = entry;
	d.base_addr = base;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	return d;
}

static uint64_t read_gs_word(unsigned short sel, unsigned long off)
{
	uint64_t v;

	asm volatile("movw %w1, %%gs\n\t"
		     "movq %%gs:(%2), %0\n\t"
		     "movw %w3, %%gs"
		     : "=&r"(v)
		     : "r"(sel), "r"(off), "r"(0)
		     : "memory");
	return v;
}

static void check_entry(const uint64_t *table, unsigned int i, unsigned int base)
{
	uint64_t d = table[i];
	unsigned int got = (unsigned int)(((d >> 16) & 0xffffff) | ((d >> 56) << 24));

	CHECK_EQ(got, base);
	CHECK_EQ((d >> 40) & 0xff, 0xf3); /* present, DPL 3, data, writable, accessed */
}

static void write_and_read_back(void)
{
	struct user_desc d = data_desc(2, (unsigned int)(uintptr_t)target);
	uint64_t table[8];

	CHECK((uintptr_t)target < 0x100000000ULL);
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);

	memset(table, 0xff, sizeof(table));
	CHECK_EQ(modify_ldt(0, table, sizeof(table)), sizeof(table));
	CHECK_EQ(table[0], 0);
	CHECK_EQ(table[1], 0);
	check_entry(table, 2, (unsigned int)(uintptr_t)target);
	for (int i = 3; i < 8; i++)
		CHECK_EQ(table[i], 0); /* past the table: zero-filled */

	/* Selector: index 2, table bit, privilege 3. */
	CHECK_EQ(read_gs_word(2 << 3 | 4 | 3, 0), target[0]);
	CHECK_EQ(read_gs_word(2 << 3 | 4 | 3, 8), target[1]);

	/* The old mode also writes; an empty description clears the entry. */
	struct user_desc old = data_desc(1, 0x1000);
	CHECK_EQ(modify_ldt(1, &old, sizeof(old)), 0);
	CHECK_EQ(modify_ldt(0, table, 3 * 8), 3 * 8);
	check_entry(table, 1, 0x1000);
	check_entry(table, 2, (unsigned int)(uintptr_t)target);
	memset(&old, 0, sizeof(old));
	old.entry_number = 1;
	old.read_exec_only = 1;
	old.seg_not_present = 1;
	CHECK_EQ(modify_ldt(0x11, &old, sizeof(old)), 0);
	CHECK_EQ(modify_ldt(0, table, 3 * 8), 3 * 8);
	CHECK_EQ(table[1], 0);
}

static void fork_copies_table(void)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		uint64_t table[3] = {0};

		if (modify_ldt(0, table, sizeof(table)) != sizeof(table))
			_exit(1);
		if (read_gs_word(2 << 3 | 4 | 3, 0) != target[0])
			_exit(2);
		/* The child's writes stay in the child. */
		struct user_desc d = data_desc(0, 0x2000);
		_exit(modify_ldt(0x11, &d, sizeof(d)) ? 3 : 0);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	uint64_t first = 1;
	CHECK_EQ(modify_ldt(0, &first, sizeof(first)), sizeof(first));
	CHECK_EQ(first, 0);
}

static void large_table(void)
{
	struct user_desc d = data_desc(LDT_ENTRIES - 1, 0x3000);
	static uint64_t big[100000 / 8 + 1];

	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
	CHECK_EQ(modify_ldt(0, big, 100000), 65536);
	check_entry(big, LDT_ENTRIES - 1, 0x3000);
	check_entry(big, 2, (unsigned int)(uintptr_t)target);
	/* The selector of a low entry still works after the table grew. */
	CHECK_EQ(read_gs_word(2 << 3 | 4 | 3, 0), target[0]);
}

static void bad_input(void)
{
	static const struct {
		int func;
		struct user_desc d;
		unsigned long bytecount;
		unsigned long want;
	} cases[] = {
		{0x11, {.entry_number = 0, .limit = 1, .seg_32bit = 1}, 15, ERR32(EINVAL)},
		{0x11, {.entry_number = LDT_ENTRIES, .limit = 1, .seg_32bit = 1}, 16, ERR32(EINVAL)},
		/* 16-bit segments are not supported. */
		{0x11, {.entry_number = 0, .limit = 1, .seg_32bit = 0}, 16, ERR32(EINVAL)},
		/* Conforming code: refused unless not present (new mode only). */
		{0x11, {.entry_number = 0, .limit = 1, .seg_32bit = 1, .contents = 3}, 16, ERR32(EINVAL)},
		{1, {.entry_number = 0, .limit = 1, .seg_32bit = 1, .contents = 3, .seg_not_present = 1}, 16,
		 ERR32(EINVAL)},
		{0x11, {.entry_number = 5, .limit = 1, .seg_32bit = 1, .contents = 3, .seg_not_present = 1}, 16, 0},
		{3, {0}, 16, ERR32(ENOSYS)},
		{-1, {0}, 16, ERR32(ENOSYS)},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct user_desc d = cases[i].d;
		unsigned long r = modify_ldt(cases[i].func, &d, cases[i].bytecount);

		if (r != cases[i].want) {
			fprintf(stderr, "case %u: modify_ldt gave %#lx, wanted %#lx\n", i, r, cases[i].want);
			utest_failures++;
		}
	}
	CHECK_EQ(modify_ldt(0x11, (void *)8, 16), ERR32(EFAULT));
	CHECK_EQ(modify_ldt(0, (void *)8, 16), ERR32(EFAULT));

	/* The default table reads as up to 128 zero bytes. */
	unsigned char buf[200];
	memset(buf, 0xff, sizeof(buf));
	CHECK_EQ(modify_ldt(2, buf, sizeof(buf)), 128);
	CHECK_EQ(buf[0] | buf[127], 0);
	CHECK_EQ(buf[128], 0xff);
}

/* A new program starts without the table. */
static int child_after_exec(void)
{
	uint64_t e;

	return modify_ldt(0, &e, sizeof(e)) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exec"))
		return child_after_exec();

	write_and_read_back();
	fork_copies_table();
	bad_input();
	large_table();

	pid_t pid = fork();
	int status;
	if (pid == 0) {
		execl(argv[0], argv[0], "exec", (char *)NULL);
		_exit(99);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return utest_result();
}
