/*
 * Checks the exact text that the %p extensions of snprintf print for known objects. The usual test
 * builds a small object on the stack, sends it through fmt, which also compares the returned
 * length with the text, and compares the result with a literal. Bad input is tested beside good
 * input: null and very low addresses, unknown letters and unsupported address families have to
 * give a fixed error text. Some state lasts as long as the program, namely a hash key and a
 * message that is logged once, so the tests that touch it depend on what ran before them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fwnode.h>
#include <korvu/gfp_types.h>
#include <korvu/ioport.h>
#include <korvu/mm_types.h>
#include <korvu/preempt.h>
#include <korvu/rtc.h>
#include <korvu/sched.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/time.h>
#include <uapi/korvu/in6.h>

namespace vsprintf_pointer_test {

namespace {

// Formats into a local buffer and returns the text. snprintf reports the length the full output
// would have had, so a result equal to strlen also shows that nothing was cut at 512 bytes and
// that no NUL byte landed inside the text. Arguments are taken by value, so arrays arrive as
// pointers, as they would in a direct call.
template <typename... Args> std::string fmt(const char *f, Args... args)
{
	char buf[512];
	int n = snprintf(buf, sizeof(buf), f, args...);
	EXPECT_EQ(n, (int)strlen(buf)) << "format " << f;
	return buf;
}

// Passing a literal through this call turns it into a run-time value, which keeps the compiler's
// printf checks away from extension letters it does not know.
const char *f(const char *s) { return s; }

TEST(PointerHex, BufferSeparatorsAndCounts)
{
	const unsigned char b[] = {0xde, 0xad, 0xbe, 0xef};
	EXPECT_EQ(fmt(f("%*phC"), 3, b), "de:ad:be");
	EXPECT_EQ(fmt(f("%*phD"), 3, b), "de-ad-be");
	EXPECT_EQ(fmt(f("%*phN"), 4, b), "deadbeef");
	EXPECT_EQ(fmt(f("%*ph"), 4, b), "de ad be ef");
	EXPECT_EQ(fmt(f("%ph"), b), "de"); // no width: one byte
	// A zero count prints nothing, not even for NULL; NULL otherwise is
	// reported.
	EXPECT_EQ(fmt(f("[%*ph]"), 0, (void *)nullptr), "[]");
	EXPECT_EQ(fmt(f("%ph"), (void *)nullptr), "(null)");
	// At most 64 bytes.
	unsigned char big[100] = {};
	// 100 bytes are asked for and 64 are printed; with the N form there is no separator, so 64 * 2
	// digits give 128 characters.
	EXPECT_EQ(fmt(f("%*phN"), 100, big).size(), 128u);
}

TEST(PointerUuid, ByteOrdersAndCase)
{
	unsigned char u[16];
	for (int i = 0; i < 16; i++)
		u[i] = (unsigned char)(i * 0x11 ^ (i < 10 ? 0 : 0xa0));
	for (int i = 0; i < 16; i++)
		u[i] = (unsigned char)i;
	EXPECT_EQ(fmt(f("%pUb"), u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(fmt(f("%pU"), u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	// The little-endian form reverses the first four bytes and then the next two pairs: 00 01 02
	// 03 becomes 03020100, 04 05 becomes 0504. The last eight bytes keep their order. Capital
	// letters in the format select capital digits only.
	EXPECT_EQ(fmt(f("%pUl"), u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
	EXPECT_EQ(fmt(f("%pUB"), u), "00010203-0405-0607-0809-0A0B0C0D0E0F");
	EXPECT_EQ(fmt(f("%pUL"), u), "03020100-0504-0706-0809-0A0B0C0D0E0F");
	// A UUID has 36 characters, so a width of 40 puts four spaces in front.
	EXPECT_EQ(fmt(f("%40pUb|"), u), "    00010203-0405-0607-0809-0a0b0c0d0e0f|");
}

TEST(PointerResource, DecodedAndRawForms)
{
	struct resource mem = {0x1000, 0x1fff, "x", IORES_F_MEM};
	struct resource none = {0x1000, 0x1fff, "x", 0};
	struct resource pref = {0xfe000000, 0xfe7fffff, "x",
				IORES_F_MEM | IORES_F_MEM_64 | IORES_F_PREFETCH};
	struct resource io = {0x3f8, 0x3ff, "x", IORES_F_IO};
	struct resource irq = {5, 5, "x", IORES_F_IRQ | IORES_F_DISABLED};
	struct resource bus = {0, 0xff, "x", IORES_F_BUS | IORES_F_WINDOW};
	struct resource unset = {0, 0xfff, "x", IORES_F_MEM | IORES_F_UNSET};

	EXPECT_EQ(fmt(f("%pR"), &mem), "[mem 0x00001000-0x00001fff]");
	EXPECT_EQ(fmt(f("%pR"), &none), "[??? 0x00001000-0x00001fff flags 0x0]");
	EXPECT_EQ(fmt(f("%pR"), &pref), "[mem 0xfe000000-0xfe7fffff 64bit pref]");
	// The lower-case form keeps the type name but prints the flag word as a number, where %pR
	// spells out "64bit pref" for the same resource.
	EXPECT_EQ(fmt(f("%pr"), &pref), "[mem 0xfe000000-0xfe7fffff flags 0x102200]");
	EXPECT_EQ(fmt(f("%pR"), &io), "[io  0x03f8-0x03ff]");
	// Start and end are equal, so a single number is printed instead of a range.
	EXPECT_EQ(fmt(f("%pR"), &irq), "[irq 5 disabled]");
	EXPECT_EQ(fmt(f("%pR"), &bus), "[bus 00-ff window]");
	// An unset resource has no meaningful address, so its size is shown: 0xfff - 0 + 1 = 0x1000.
	EXPECT_EQ(fmt(f("%pR"), &unset), "[mem size 0x00001000]");
	EXPECT_EQ(fmt(f("%pR"), (void *)nullptr), "(null)");
	// The address is not null but far too low to be an object; it has to be reported without being
	// read.
	EXPECT_EQ(fmt(f("%pR"), (void *)8), "(efault)");
	// The precision cuts the finished text, here to the five characters "[mem ".
	EXPECT_EQ(fmt(f("%.5pR"), &mem), "[mem ");
}

TEST(PointerBitmap, HexGroupsAndRangeList)
{
	// 0x32f is 0011 0010 1111 in binary: bits 0 to 3, 5, 8 and 9. The width gives the number of
	// bits, and 12 bits make three hex digits.
	unsigned long bits[2] = {0x32f, 0};
	EXPECT_EQ(fmt(f("%*pb"), 12, bits), "32f");
	EXPECT_EQ(fmt(f("%*pbl"), 12, bits), "0-3,5,8-9");
	EXPECT_EQ(fmt(f("[%pb]"), bits), "[]"); // no width: no bits
	// Bits 0 to 32 and bit 64 are set. The hex form works in groups of 32 bits with the highest
	// first; of 65 bits the top group holds one, so it is a single digit and the lower groups have
	// eight. The range form has to join bits 31 and 32 across the group border.
	unsigned long wide[2] = {0x00000001ffffffffUL, 0x1UL};
	EXPECT_EQ(fmt(f("%*pb"), 65, wide), "1,00000001,ffffffff");
	EXPECT_EQ(fmt(f("%*pbl"), 65, wide), "0-32,64");
	unsigned long empty[1] = {0};
	EXPECT_EQ(fmt(f("[%*pbl]"), 64, empty), "[]");
}

TEST(PointerEscaped, ClassesAndCounts)
{
	// Five bytes that cover the cases: printable letters, a tab with a short escape, a byte above
	// 127, and a quote that only some classes escape.
	const char s[] = "a\tb\x80\"";
	EXPECT_EQ(fmt(f("%*pE"), 5, s), "a\\tb\\200\""); // printable bytes pass
	EXPECT_EQ(fmt(f("%*pEs"), 5, s), "a\\tb\x80\"");
	// The h class alone escapes printable bytes too, so "a" comes out as \x61.
	EXPECT_EQ(fmt(f("%*pEh"), 2, s), "\\x61\\x09");
	EXPECT_EQ(fmt(f("%*pEo"), 1, s), "\\141");
	EXPECT_EQ(fmt(f("%*pEp"), 5, s), s); // no escape class: unchanged
	// p lets printable bytes through and o writes the rest in octal: the tab becomes \011 instead
	// of \t.
	EXPECT_EQ(fmt(f("%*pEpo"), 5, s), "a\\011b\\200\"");
	EXPECT_EQ(fmt(f("%*pEa"), 5, s), "\\141\\t\\142\\200\\\"");
	EXPECT_EQ(fmt(f("[%*pE]"), 0, (void *)nullptr), "[]");
	EXPECT_EQ(fmt(f("%pE"), "zz"), "z"); // no width: one byte
	// Too little room: the escape is cut but its full length counts.
	char buf[4];
	// Two tabs need four characters, but the buffer has room for three and the terminator. The
	// second escape is therefore cut after its backslash, while the result is still 4.
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("%*pE"), 2, "\t\t"), 4);
	EXPECT_STREQ(buf, "\\t\\");
}

TEST(PointerErrorAndRaw, NamesNumbersAndHashing)
{
	EXPECT_EQ(fmt(f("%pe"), ERR_PTR(-ENOMEM)), "-ENOMEM");
	EXPECT_EQ(fmt(f("%pe"), ERR_PTR(-EPROBE_DEFER)), "-EPROBE_DEFER");
	// No error name exists for 600, so the number is printed instead; the width applies to names
	// and numbers alike.
	EXPECT_EQ(fmt(f("%pe"), ERR_PTR(-600)), "-600");
	EXPECT_EQ(fmt(f("%6pe|"), ERR_PTR(-600)), "  -600|");
	EXPECT_EQ(fmt(f("%10pe|"), ERR_PTR(-ENOMEM)), "   -ENOMEM|");
	// A normal pointer goes through plain %p.
	EXPECT_EQ(fmt(f("%pe"), (void *)nullptr), "0000000000000000");

	EXPECT_EQ(fmt(f("%px"), (void *)0x1234abcd), "000000001234abcd");
	// Without a width the address is filled with zeros to 16 digits. An explicit width replaces
	// that filling with spaces: 12 spaces and 8 digits make 20.
	EXPECT_EQ(fmt(f("%20px"), (void *)0x1234abcd), "            1234abcd");
	const unsigned long long phys = 0xfee00000ULL;
	// %pa takes the address of the variable, not the value itself, so that a physical address
	// wider than a pointer could be passed as well.
	EXPECT_EQ(fmt(f("%pa"), &phys), "0x00000000fee00000");
	EXPECT_EQ(fmt(f("%pad"), &phys), "0x00000000fee00000");
	const unsigned long long features = 0x8000000000000001ULL;
	EXPECT_EQ(fmt(f("%pNF"), &features), "0x8000000000000001");
	EXPECT_EQ(fmt(f("%pN"), &features), "(%pN?)");
}

TEST(PointerFixedErrors, ObjectsThatDoNotExistHere)
{
	EXPECT_EQ(fmt(f("%pC"), (void *)0x1000), "(%pC?)");
	EXPECT_EQ(fmt(f("%pCn"), (void *)0x1000), "(%pC?)");
	EXPECT_EQ(fmt(f("%pO"), (void *)0x1000), "(%pO?)");
	EXPECT_EQ(fmt(f("%pOF"), (void *)0x1000), "(%pOF?)");
	EXPECT_EQ(fmt(f("%pks"), "kernel"), "kernel");
	EXPECT_EQ(fmt(f("%pus"), "user"), "user");
	// k and u pick where the string is read from and the next letter how it is printed; a letter
	// other than a known one is an error even though the pointer is good.
	EXPECT_EQ(fmt(f("%pkx"), "user"), "(einval)");

	LogCapture log;
	EXPECT_EQ(fmt(f("%pA"), (void *)0x1000), "(%pA?)");
	// The message comes with the first use of %pA only, so no other test in this program may
	// format %pA before this one. The log is cleared in between to show that the second use adds
	// nothing.
	EXPECT_NE(log.text().find("Please remove %pA from non-Rust code"), std::string::npos);
	log.clear();
	EXPECT_EQ(fmt(f("%pA"), (void *)0x1000), "(%pA?)");
	EXPECT_EQ(log.text().find("Please remove"), std::string::npos);
}

TEST(PointerSymbol, AddressesWithoutSymbols)
{
	// A host program has no symbol table: every address is one without a
	// symbol.
	EXPECT_EQ(fmt(f("%pS"), (void *)0xffffffff81000123UL), "0xffffffff81000123");
	EXPECT_EQ(fmt(f("%ps"), (void *)0x10), "0x10");
	EXPECT_EQ(fmt(f("%pB"), (void *)0x10), "0x10");
	EXPECT_EQ(fmt(f("%pSb"), (void *)0x10), "0x10");
	EXPECT_EQ(fmt(f("%8pS|"), (void *)0x10), "    0x10|");
}

TEST(PointerMac, SeparatorsAndOrder)
{
	const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	EXPECT_EQ(fmt(f("%pM"), mac), "00:1a:2b:3c:4d:5e");
	EXPECT_EQ(fmt(f("%pMF"), mac), "00-1a-2b-3c-4d-5e");
	// R reverses the byte order and keeps the colons.
	EXPECT_EQ(fmt(f("%pMR"), mac), "5e:4d:3c:2b:1a:00");
	EXPECT_EQ(fmt(f("%pm"), mac), "001a2b3c4d5e");
	EXPECT_EQ(fmt(f("%pm"), (void *)nullptr), "(null)");
}

// Builds an address from 16-bit groups written as they are read in text. htons stores them in
// network order, as the formatter expects. Pass at most eight groups, the size of s6_addr16;
// groups left out at the end stay zero.
struct in6_addr v6(std::initializer_list<unsigned> groups)
{
	struct in6_addr a = {};
	int i = 0;
	for (unsigned g : groups)
		a.s6_addr16[i++] = htons((u16)g);
	return a;
}

TEST(PointerIp, Ipv4Forms)
{
	const unsigned char a[4] = {192, 168, 0, 1};
	EXPECT_EQ(fmt(f("%pI4"), a), "192.168.0.1");
	// The lower-case i fills each number to three digits with zeros.
	EXPECT_EQ(fmt(f("%pi4"), a), "192.168.000.001");
	// h reads the four bytes as a host-order word; on a little-endian machine that reverses them.
	// n, and no letter at all, mean network order.
	EXPECT_EQ(fmt(f("%pI4h"), a), "1.0.168.192");
	EXPECT_EQ(fmt(f("%pI4n"), a), "192.168.0.1");
	EXPECT_EQ(fmt(f("%pIx"), a), "(%pI?)");
	EXPECT_EQ(fmt(f("%pix"), a), "(%pi?)");
}

TEST(PointerIp, Ipv6CompressedAndFull)
{
	// The longest run of zero groups becomes "::": in 1:0:0:1:0:0:0:1 the run of three wins over
	// the run of two. Among equal runs the first wins, as in 2001:db8::1:0:0:1, and a single zero
	// group is left as 0. Addresses mapped from IPv4, and those with 5efe in the sixth group, end
	// in dotted decimal.
	struct {
		struct in6_addr addr;
		const char *want;
	} cases[] = {
		{v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
		{v6({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1"},
		{v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
		{v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
		{v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
		{v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
		{v6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
		{v6({0xfe80, 0, 0, 0, 0x200, 0x5efe, 0x0a00, 0x0001}), "fe80::200:5efe:10.0.0.1"},
		{v6({0x2001, 0xdb8, 0xabcd, 0x12, 0, 0, 0x0f, 0xff}), "2001:db8:abcd:12::f:ff"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fmt(f("%pI6c"), &c.addr), c.want) << c.want;

	struct in6_addr one = v6({0, 0, 0, 0, 0, 0, 0, 1});
	EXPECT_EQ(fmt(f("%pI6"), &one), "0000:0000:0000:0000:0000:0000:0000:0001");
	EXPECT_EQ(fmt(f("%pi6"), &one), "00000000000000000000000000000001");
}

TEST(PointerIp, SocketAddresses)
{
	struct sockaddr_in6 sa6 = {};
	sa6.sin6_family = AF_INET6;
	sa6.sin6_port = htons(80);
	sa6.sin6_addr = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
	// The top four bits must not appear in the output: what is left is 0x12345, printed in decimal
	// as 74565.
	sa6.sin6_flowinfo = htonl(0xf0012345);
	sa6.sin6_scope_id = 3;
	// The brackets come with the port, because without them the port could be read as one more
	// group of the address.
	EXPECT_EQ(fmt(f("%pISpc"), &sa6), "[2001:db8::1]:80");
	EXPECT_EQ(fmt(f("%pISc"), &sa6), "2001:db8::1");
	// The letters only switch parts on; the output order is fixed as port, flow after a slash,
	// scope after a percent sign.
	EXPECT_EQ(fmt(f("%pISpfsc"), &sa6), "[2001:db8::1]:80/74565%3");

	struct sockaddr_in sa4 = {};
	sa4.sin_family = AF_INET;
	sa4.sin_port = htons(8080);
	const unsigned char a[4] = {10, 0, 0, 2};
	memcpy(&sa4.sin_addr, a, 4);
	EXPECT_EQ(fmt(f("%pISp"), &sa4), "10.0.0.2:8080");
	EXPECT_EQ(fmt(f("%pIS"), &sa4), "10.0.0.2");
	EXPECT_EQ(fmt(f("%pISh"), &sa4), "2.0.0.10");

	struct sockaddr other = {AF_UNIX, {}};
	EXPECT_EQ(fmt(f("%pIS"), &other), "(einval)");
}

// A small directory tree: / -> a -> b.
struct Tree {
	// The root is its own parent, which is how a walk towards the top knows where to stop. The
	// links are addresses inside this very object, so a Tree must be used in place and not copied.
	struct dentry root {.d_parent = &root, .d_name = QSTR_INIT("/", 1)};
	struct dentry a {.d_parent = &root, .d_name = QSTR_INIT("a", 1)};
	struct dentry b {.d_parent = &a, .d_name = QSTR_INIT("b", 1)};
};

TEST(PointerDentry, PathTails)
{
	Tree t;
	EXPECT_EQ(fmt(f("%pd"), &t.b), "b");
	EXPECT_EQ(fmt(f("%pd2"), &t.a), "/a");
	EXPECT_EQ(fmt(f("%pd"), &t.root), "/");
	// Four names are asked for, but the walk ends at the root after "a" and "b".
	EXPECT_EQ(fmt(f("%pd4"), &t.b), "/a/b");
	EXPECT_EQ(fmt(f("%pd2"), &t.b), "a/b");
	EXPECT_EQ(fmt(f("%5pd|"), &t.b), "    b|");
	// The path is "/a/b"; the precision keeps its first two characters.
	EXPECT_EQ(fmt(f("%.2pd3"), &t.b), "/a");
	// A parent of null breaks the chain, and the whole result becomes an error text instead of a
	// partial path.
	struct dentry bad = {.d_parent = (struct dentry *)nullptr, .d_name = QSTR_INIT("x", 1)};
	EXPECT_EQ(fmt(f("%pd2"), &bad), "(null)");

	struct file file = {};
	// %pD starts from an open file and reaches the name through f_path.
	file.f_path.dentry = &t.b;
	EXPECT_EQ(fmt(f("%pD2"), &file), "a/b");
	EXPECT_EQ(fmt(f("%pD"), (void *)nullptr), "(null)");
}

TEST(PointerBdev, DiskAndPartitionNames)
{
	struct gendisk sda = {8, 0, 16, "sda"};
	struct gendisk nvme = {259, 0, 0, "nvme0n1"};
	// Only what the format reads: the partition's start, number and disk.
	auto set = [](struct block_device *b, sector_t start, int flags, struct gendisk *disk) {
		b->bd_start_sect = start;
		// The partition number shares this word with flag bits. The third device stores 1 | 0x100
		// and still has to print as partition 1.
		atomic_set(&b->__bd_flags, flags);
		b->bd_disk = disk;
	};
	struct block_device whole = {}, part2 = {}, nvme_p1 = {};
	set(&whole, 0, 0, &sda);
	set(&part2, 2048, 2, &sda);
	set(&nvme_p1, 2048, 1 | 0x100, &nvme);
	EXPECT_EQ(fmt(f("%pg"), &whole), "sda");
	EXPECT_EQ(fmt(f("%pg"), &part2), "sda2");
	// The disk name ends in a digit, so a "p" separates it from the partition number; "sda2" needs
	// none.
	EXPECT_EQ(fmt(f("%pg"), &nvme_p1), "nvme0n1p1");
}

TEST(PointerFlags, NamedBitsAndFields)
{
	gfp_t zero = 0;
	EXPECT_EQ(fmt(f("[%pGg]"), &zero), "[]");
	gfp_t k = GFP_KERNEL | __GFP_ZERO;
	// GFP_KERNEL is itself a combination of bits. The combined name has to be matched first, or
	// its parts would be listed one by one.
	EXPECT_EQ(fmt(f("%pGg"), &k), "GFP_KERNEL|__GFP_ZERO");
	// Bit 30 has no name here, so what remains after the named bits is printed in hex.
	gfp_t odd = GFP_ATOMIC | (1u << 30);
	EXPECT_EQ(fmt(f("%pGg"), &odd), "GFP_ATOMIC|0x40000000");
	EXPECT_EQ(fmt(f("%pGx"), &k), "(%pG?)");
	// Page flags: named flag bits, then the fields, which always print.
	unsigned long pf = (3UL << NODES_PGSHIFT) | (2UL << ZONES_PGSHIFT) | (0x1fUL << LAST_CPUPID_PGSHIFT) | 0x5;
	// The low value 0x5 has bits 0 and 2 set, locked and referenced. The number in front is the
	// whole word, fields included.
	EXPECT_EQ(fmt(f("%pGp"), &pf), "0xd00007c0000005(locked|referenced|node=3|zone=2|lastcpupid=0x1f)");
}

TEST(PointerFourcc, CodesAndErrors)
{
	// The characters are read from the lowest byte up: 0x41 0x52 0x32 0x34 is "AR24". Bit 31 marks
	// big-endian and is removed before printing, so 0xb4 still gives "4". In the last code 0x7f,
	// 0x01 and 0x00 are not printable and become dots.
	u32 le = 0x34325241, be = 0xb4325241, odd = 0x00017f41;
	EXPECT_EQ(fmt(f("%p4cc"), &le), "AR24 little-endian (0x34325241)");
	EXPECT_EQ(fmt(f("%p4cc"), &be), "AR24 big-endian (0xb4325241)");
	EXPECT_EQ(fmt(f("%p4cc"), &odd), "A... little-endian (0x00017f41)");
	EXPECT_EQ(fmt(f("%p4"), &le), "(%p4?)");
	EXPECT_EQ(fmt(f("%p4cc"), (void *)nullptr), "(null)");
}

TEST(PointerTime, RtcAndSeconds)
{
	// Months count from 0 and years from 1900, so 2 and 125 mean March 2025. The r form further
	// down leaves both as stored and prints 0125-02.
	struct rtc_time tm = {9, 5, 12, 1, 2, 125, 0, 0, 0};
	EXPECT_EQ(fmt(f("%ptR"), &tm), "2025-03-01T12:05:09");
	EXPECT_EQ(fmt(f("%ptRs"), &tm), "2025-03-01 12:05:09");
	EXPECT_EQ(fmt(f("%ptRd"), &tm), "2025-03-01");
	EXPECT_EQ(fmt(f("%ptRt"), &tm), "12:05:09");
	EXPECT_EQ(fmt(f("%ptRr"), &tm), "0125-02-01T12:05:09");
	time64_t t = 1740830709; // 2025-03-01 12:05:09 UTC
	EXPECT_EQ(fmt(f("%ptT"), &t), "2025-03-01T12:05:09");
	// One second before the epoch: the division into days and seconds has to round down, not
	// towards zero.
	time64_t before = -1;
	EXPECT_EQ(fmt(f("%ptTs"), &before), "1969-12-31 23:59:59");
	EXPECT_EQ(fmt(f("%ptX"), &t), "(%pt?)");
	// Both forms check their pointer.
	EXPECT_EQ(fmt(f("%ptT"), (void *)nullptr), "(null)");
}

TEST(TimeConversion, CalendarEdges)
{
	// The expected fields use the struct tm conventions: years from 1900, months and days of the
	// year from 0, Sunday as 0. February 29 and March 1, 2100 both have day 59 (31 + 28), since
	// 2100 has no leap day in between.
	struct {
		time64_t t;
		long year;
		int mon, mday, wday, yday;
	} cases[] = {
		{0, 70, 0, 1, 4, 0},
		{951782400, 100, 1, 29, 2, 59},    // 2000-02-29, a Tuesday
		{4107542400LL, 200, 2, 1, 1, 59},  // 2100-03-01 (2100 is no leap year)
		{-86400LL * 365, 69, 0, 1, 3, 0},  // 1969-01-01
	};
	for (const auto &c : cases) {
		struct tm tm;
		time64_to_tm(c.t, 0, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.t;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
	}
}

// A device tree node for the tests. The handle has to stay the first member, because the callbacks
// cast a handle pointer straight to TestNode. refs starts at 0 and holds the references taken
// minus those dropped.
struct TestNode {
	struct fwnode_handle fw;
	const char *name;
	const char *prefix;
	TestNode *parent;
	int refs;
};

const char *node_name(const struct fwnode_handle *fw) { return ((const TestNode *)fw)->name; }
const char *node_prefix(const struct fwnode_handle *fw) { return ((const TestNode *)fw)->prefix; }
// Returns the parent with a new reference, which the caller has to drop through node_put, or null
// at the root, where nothing is counted.
struct fwnode_handle *node_parent(const struct fwnode_handle *fw)
{
	TestNode *p = ((const TestNode *)fw)->parent;
	if (!p)
		return nullptr;
	p->refs++;
	return &p->fw;
}
struct fwnode_handle *node_get(struct fwnode_handle *fw)
{
	((TestNode *)fw)->refs++;
	return fw;
}
void node_put(struct fwnode_handle *fw) { ((TestNode *)fw)->refs--; }

const struct fwnode_operations test_ops = {
	.get = node_get,
	.put = node_put,
	.get_name = node_name,
	.get_name_prefix = node_prefix,
	.get_parent = node_parent,
};

TEST(PointerFwnode, NameAndFullPathDropEveryReference)
{
	TestNode root = {{nullptr, &test_ops}, "", "", nullptr, 0};
	TestNode bus = {{nullptr, &test_ops}, "bus@0", "/", &root, 0};
	TestNode dev = {{nullptr, &test_ops}, "dev@1", "/", &bus, 0};
	EXPECT_EQ(fmt(f("%pfwP"), &dev.fw), "dev@1");
	// The root has an empty name and prefix, so the path begins with the "/" that is the prefix of
	// the bus.
	EXPECT_EQ(fmt(f("%pfw"), &dev.fw), "/bus@0/dev@1");
	EXPECT_EQ(fmt(f("%pfwf"), &dev.fw), "/bus@0/dev@1");
	EXPECT_EQ(fmt(f("%14pfw|"), &dev.fw), "  /bus@0/dev@1|");
	EXPECT_EQ(fmt(f("%.3pfwP|"), &dev.fw), "dev|");
	EXPECT_EQ(fmt(f("%pfx"), &dev.fw), "(%pf?)");
	// Counts back at zero show that the path walk dropped as many references as it took, also when
	// the output was cut or the format refused.
	EXPECT_EQ(root.refs, 0);
	EXPECT_EQ(bus.refs, 0);
	EXPECT_EQ(dev.refs, 0);
}

// Prints inner and its arguments through a %pV in outer. The va_format only points at ap, so
// va_end has to wait until fmt has returned.
std::string nested(const char *outer, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	std::string s = fmt(outer, &vaf);
	va_end(ap);
	return s;
}

// Adds one more level: the va_format built here is itself the argument of "[%pV]". For "%d" and 42
// the innermost text is 42, then [42], then <[42]>.
std::string nested2(const char *inner2, ...)
{
	va_list ap;
	va_start(ap, inner2);
	struct va_format vaf = {inner2, &ap};
	std::string s = nested(f("<%pV>"), f("[%pV]"), &vaf);
	va_end(ap);
	return s;
}

TEST(PointerVaFormat, NestedAndRecursive)
{
	EXPECT_EQ(nested(f("x%pV!"), f("%d-%s"), 7, "z"), "x7-z!");
	EXPECT_EQ(nested2(f("%d"), 42), "<[42]>");
	EXPECT_EQ(fmt(f("%pV"), (void *)nullptr), "(null)");
}

// Hashing: the key starts unfilled; tests fill it once.
class PointerHashing : public ::testing::Test {
protected:
	// Puts back the globals that later tests read. The credentials matter most, as a test leaves
	// them pointing at its own local variables. The hash key stays filled.
	void TearDown() override
	{
		no_hash_pointers = false;
		kptr_restrict = 0;
		__preempt_count = 0;
		init_task.cred = init_task.real_cred = &init_cred;
	}
};

TEST_F(PointerHashing, StableIdentifiersOnceKeyed)
{
	unsigned long h1 = 1, h2;
	// The key may already be filled by an earlier test of this program.
	int before = ptr_to_hashval((void *)0x1234, &h1);
	if (before == -EBUSY) {
		EXPECT_EQ(h1, 1u); // unchanged
		EXPECT_EQ(fmt(f("%p"), (void *)0x1234), "(____ptrval____)");
		EXPECT_EQ(fmt(f("%-8p|"), (void *)0x1234), "(____ptrval____)|");
		fill_ptr_key(nullptr, 0, nullptr);
	}
	ASSERT_EQ(ptr_to_hashval((void *)0x1234, &h1), 0);
	ASSERT_EQ(ptr_to_hashval((void *)0x1234, &h2), 0);
	EXPECT_EQ(h1, h2);
	// The hash is reduced to 32 bits, so the upper eight of the 16 printed digits are zeros.
	EXPECT_LT(h1, 1UL << 32);
	char want[32];
	snprintf(want, sizeof(want), "%016lx", h1);
	EXPECT_EQ(fmt(f("%p"), (void *)0x1234), want);
	EXPECT_EQ(fmt(f("%pZ"), (void *)0x1234), want); // unknown letter: hashed
	EXPECT_EQ(fmt(f("%p"), (void *)nullptr), "0000000000000000");
	// Null and error pointers are printed as they are, since they reveal no address and are useful
	// to a reader.
	EXPECT_EQ(fmt(f("%p"), ERR_PTR(-2)), "fffffffffffffffe");

	// no_hash_pointers: raw values, while ptr_to_hashval still hashes.
	no_hash_pointers = true;
	EXPECT_EQ(fmt(f("%p"), (void *)0x1234), "0000000000001234");
	EXPECT_EQ(ptr_to_hashval((void *)0x1234, &h2), 0);
	EXPECT_EQ(h2, h1);
}

TEST_F(PointerHashing, RestrictedPointerPolicies)
{
	void *p = (void *)0xffff888012345678UL;
	// With 2 the address is hidden from everyone, even from root, whose credentials are in force
	// here.
	kptr_restrict = 2;
	EXPECT_EQ(fmt(f("%pK"), p), "0000000000000000");

	kptr_restrict = 1;
	EXPECT_EQ(fmt(f("%pK"), p), "ffff888012345678"); // root, real ids

	// In interrupt context the current task is unrelated to the reader, so its credentials cannot
	// decide. The error text has 8 characters and is padded to the 16 of a pointer.
	__preempt_count = HARDIRQ_OFFSET;
	EXPECT_EQ(fmt(f("%pK"), p), "        pK-error");
	EXPECT_EQ(fmt(f("%-pK|"), p), "pK-error        |");
	__preempt_count = SOFTIRQ_OFFSET;
	EXPECT_EQ(fmt(f("%pK"), p), "        pK-error");
	__preempt_count = 0;

	// Privileges gained through a set-id program: zeros.
	struct cred setuid = init_cred;
	// Only the real user id changes. The effective id stays as it was, and that difference is what
	// has to hide the address.
	setuid.uid.val = 1000;
	init_task.cred = &setuid;
	EXPECT_EQ(fmt(f("%pK"), p), "0000000000000000");
	// No log-reading capability: zeros. The capability is asked of the
	// task's objective credentials.
	struct cred plain = init_cred;
	plain.cap_effective.val = 0;
	// User and effective ids still match here, so the zeros can come only from the missing
	// capability.
	init_task.cred = init_task.real_cred = &plain;
	EXPECT_EQ(fmt(f("%pK"), p), "0000000000000000");
}

} // namespace

} // namespace vsprintf_pointer_test
