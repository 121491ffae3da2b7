/* What the freestanding i386 test programs share: system calls through
 * INT 0x80 and through the vDSO's entry point, output on descriptor 1,
 * and a failure count. Header-only: each program is one file. */
#pragma once

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

/* The 32-bit call numbers used here. */
enum {
	SYS32_write = 4,
	SYS32_execve = 11,
	SYS32_getpid = 20,
	SYS32_kill = 37,
	SYS32_brk = 45,
	SYS32_sigaction = 67,
	SYS32_sigreturn = 119,
	SYS32_personality = 136,
	SYS32_rt_sigreturn = 173,
	SYS32_rt_sigaction = 174,
	SYS32_rt_sigprocmask = 175,
	SYS32_sigaltstack = 186,
	SYS32_mmap2 = 192,
	SYS32_exit_group = 252,
};

/* Auxiliary-vector types. */
enum {
	AT_PHDR = 3,
	AT_PHENT = 4,
	AT_PHNUM = 5,
	AT_PAGESZ = 6,
	AT_BASE = 7,
	AT_ENTRY = 9,
	AT_PLATFORM = 15,
	AT_CLKTCK = 17,
	AT_RANDOM = 25,
	AT_EXECFN = 31,
	AT_SYSINFO = 32,
	AT_SYSINFO_EHDR = 33,
	AT_MINSIGSTKSZ = 51,
};

static inline s32 sys32(u32 nr, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
{
	s32 ret;

	/* EBP is the frame register here: it is swapped in and out by hand.
	 * The sixth argument is pushed first, while an operand relative to
	 * ESP still addresses it. */
	asm volatile("push %[f]\n\t"
		     "push %%ebp\n\t"
		     "mov 4(%%esp), %%ebp\n\t"
		     "int $0x80\n\t"
		     "pop %%ebp\n\t"
		     "add $4, %%esp"
		     : "=a"(ret)
		     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [f] "m"(f)
		     : "memory");
	return ret;
}

/* A call without arguments through the vDSO's entry point. */
static inline s32 vsys32(u32 entry, u32 nr)
{
	s32 ret;

	asm volatile("call *%[entry]" : "=a"(ret) : "a"(nr), [entry] "r"(entry) : "memory", "cc");
	return ret;
}

static inline u32 str_len(const char *s)
{
	u32 n = 0;

	while (s[n])
		n++;
	return n;
}

static inline int str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static inline void out_str(const char *s) { sys32(SYS32_write, 1, (u32)s, str_len(s), 0, 0, 0); }

static inline void out_num(u32 v)
{
	char buf[12];
	int i = sizeof(buf) - 1;

	buf[i] = 0;
	do {
		buf[--i] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	out_str(buf + i);
}

static inline void out_hex(u32 v)
{
	char buf[11];

	buf[0] = '0';
	buf[1] = 'x';
	for (int i = 0; i < 8; i++)
		buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
	buf[10] = 0;
	out_str(buf);
}

/* The address of a symbol the image at base (the vDSO) exports, or 0:
 * its dynamic section gives the hash table (for the symbol count), the
 * symbols and their names. */
static inline void *elf32_dynsym(const u8 *base, const char *name)
{
	const u32 *eh = (const u32 *)base;
	const u8 *ph = base + eh[7];
	u16 phnum = *(const u16 *)(base + 44), phentsize = *(const u16 *)(base + 42);
	const s32 *dyn = 0;
	const u32 *hash = 0;
	const u32 *sym = 0;
	const char *str = 0;

	for (u16 i = 0; i < phnum; i++) {
		const u32 *p = (const u32 *)(ph + i * phentsize);

		if (p[0] == 2 /* PT_DYNAMIC */)
			dyn = (const s32 *)(base + p[2]);
	}
	for (; dyn && dyn[0]; dyn += 2) {
		if (dyn[0] == 4 /* DT_HASH */)
			hash = (const u32 *)(base + dyn[1]);
		else if (dyn[0] == 6 /* DT_SYMTAB */)
			sym = (const u32 *)(base + dyn[1]);
		else if (dyn[0] == 5 /* DT_STRTAB */)
			str = (const char *)(base + dyn[1]);
	}
	if (!hash || !sym || !str)
		return 0;
	for (u32 i = 0; i < hash[1]; i++) {
		const u32 *e = sym + 4 * i;

		if (e[1] && str_eq(str + e[0], name))
			return (void *)(base + e[1]);
	}
	return 0;
}

static u32 ia32_failures;

#define CHECK(cond, what)                                                                          \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			out_str("FAIL: " what "\n");                                               \
			ia32_failures++;                                                           \
		}                                                                                  \
	} while (0)

/* The compiler may call these for structure copies and clears. */
void *memcpy(void *dst, const void *src, unsigned int n);
void *memset(void *dst, int c, unsigned int n);
void *memcpy(void *dst, const void *src, unsigned int n)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;

	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, unsigned int n)
{
	u8 *d = (u8 *)dst;

	while (n--)
		*d++ = (u8)c;
	return dst;
}
