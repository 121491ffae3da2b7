// The start-up decompressors against the system's own compressors: every
// format round-trips through each way of feeding input and taking output,
// reports how much input it used, and fails with its message on damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <korvu/decompress/generic.h>
#include <korvu/decompress/bunzip2.h>
#include <korvu/decompress/gunzip.h>
#include <korvu/decompress/unlz4.h>
#include <korvu/decompress/unlzma.h>
#include <korvu/decompress/unlzo.h>
#include <korvu/decompress/unxz.h>
#include <korvu/decompress/unzstd.h>

namespace decompress_test {

using Bytes = std::vector<unsigned char>;

// Runs `command` with `in` on its standard input and returns its output.
Bytes run_filter(const std::string &command, const Bytes &in)
{
	char in_path[] = "/tmp/korvu-decompress-XXXXXX";
	int fd = mkstemp(in_path);
	EXPECT_GE(fd, 0);
	FILE *f = fdopen(fd, "wb");
	if (!in.empty())
		fwrite(in.data(), 1, in.size(), f);
	fclose(f);
	std::string cmd = command + " < " + in_path;
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr);
	Bytes out;
	unsigned char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.insert(out.end(), buf, buf + n);
	EXPECT_EQ(pclose(p), 0) << cmd;
	unlink(in_path);
	return out;
}

// Text-like data that compresses, with a random stretch that does not, so
// that stored blocks and buffer boundaries both occur.
Bytes sample(size_t size, unsigned seed = 1)
{
	Bytes b;
	b.reserve(size);
	unsigned x = seed;
	while (b.size() < size) {
		x = x * 1103515245 + 12345;
		if (b.size() > size / 2 && b.size() < size / 2 + 40000) {
			b.push_back((unsigned char)(x >> 16));
			continue;
		}
		const char *words[] = { "initramfs ", "cpio ", "newc ", "rootfs ", "\n", "TRAILER!!! " };
		for (const char *c = words[(x >> 16) % 6]; *c && b.size() < size; c++)
			b.push_back((unsigned char)*c);
	}
	return b;
}

// The callbacks carry no context: one test's state at a time.
Bytes g_out;
long g_flush_limit;
const Bytes *g_src;
size_t g_src_pos;
std::vector<std::string> g_errors;

long collect(void *buf, unsigned long len)
{
	auto *p = (unsigned char *)buf;
	g_out.insert(g_out.end(), p, p + len);
	return g_flush_limit >= 0 && (long)len > g_flush_limit ? g_flush_limit : (long)len;
}

long feed(void *buf, unsigned long len)
{
	size_t n = std::min<size_t>(len, g_src->size() - g_src_pos);
	memcpy(buf, g_src->data() + g_src_pos, n);
	g_src_pos += n;
	return (long)n;
}

void record_error(char *msg)
{
	g_errors.push_back(msg);
}

enum class Mode { BufferToFlush, BufferToBuffer, FillToFlush, FillToBuffer };

struct Result {
	int ret;
	long pos;
	Bytes out;
};

Result run(decompress_fn fn, const Bytes &in, Mode mode, size_t out_room = 0)
{
	g_out.clear();
	g_errors.clear();
	g_flush_limit = -1;
	g_src = &in;
	g_src_pos = 0;
	Bytes copy = in; // decoders take non-const input
	Bytes outbuf(out_room ? out_room : 1);
	Result r{};
	r.pos = -12345;
	bool fill = mode == Mode::FillToFlush || mode == Mode::FillToBuffer;
	bool flush = mode == Mode::BufferToFlush || mode == Mode::FillToFlush;
	r.ret = fn(fill ? nullptr : copy.data(), fill ? 0 : (long)copy.size(),
		   fill ? feed : nullptr, flush ? collect : nullptr,
		   flush ? nullptr : outbuf.data(), &r.pos, record_error);
	r.out = flush ? g_out : outbuf;
	return r;
}

struct Format {
	const char *name;
	decompress_fn fn;
	const char *command;
	// How the decoder takes input and gives output.
	std::vector<Mode> modes;
};

const Format formats[] = {
	{ "gzip", gunzip, "gzip -c -9", { Mode::BufferToFlush, Mode::BufferToBuffer } },
	{ "xz", unxz, "xz -c --check=crc32", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush, Mode::FillToBuffer } },
	{ "xz-crc64", unxz, "xz -c --check=crc64 -e", { Mode::BufferToFlush } },
	{ "xz-sha256-bcj", unxz, "xz -c --check=sha256 --x86 --lzma2", { Mode::BufferToFlush } },
	{ "lzma", unlzma, "xz -c --format=lzma", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush } },
	{ "zstd", unzstd, "zstd -c -q -19", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush, Mode::FillToBuffer } },
	{ "zstd-long", unzstd, "zstd -c -q --long=27", { Mode::BufferToFlush } },
	{ "lzo", unlzo, "lzop -c", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush, Mode::FillToBuffer } },
	{ "lz4", unlz4, "lz4 -c -l -q", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush, Mode::FillToBuffer } },
	{ "bzip2", bunzip2, "bzip2 -c", { Mode::BufferToFlush, Mode::BufferToBuffer, Mode::FillToFlush } },
};

class Formats : public ::testing::TestWithParam<Format> {};

// Larger than every decoder's buffers (LZO's 256 KiB block, zstd's
// 128 KiB, gzip's 32 KiB), and followed by data that is not the stream's.
TEST_P(Formats, RoundTripInEveryModeAndStopsAtTheStreamEnd)
{
	const Format &f = GetParam();
	Bytes plain = sample(700000);
	Bytes packed = run_filter(f.command, plain);
	ASSERT_FALSE(packed.empty());
	// Zero padding and the next archive, as in an initramfs image (LZ4's
	// legacy frame has no end mark: a zero chunk size ends it).
	const Bytes trailer = { 0, 0, 0, 0, '0', '7', '0', '7', '0', '1', 0, 0 };

	for (Mode mode : f.modes) {
		SCOPED_TRACE(testing::Message() << f.name << " mode " << (int)mode);
		// Buffer input carries trailing bytes: pos must point at them.
		// Fill input ends with the stream (gzip and bzip2 read ahead).
		bool fill = mode == Mode::FillToFlush || mode == Mode::FillToBuffer;
		Bytes in = packed;
		if (!fill)
			in.insert(in.end(), trailer.begin(), trailer.end());
		Result r = run(f.fn, in, mode, plain.size() + 64);
		ASSERT_EQ(r.ret, 0) << (g_errors.empty() ? "" : g_errors[0]);
		EXPECT_TRUE(g_errors.empty());
		Bytes got(r.out.begin(), r.out.begin() + std::min(r.out.size(), plain.size()));
		EXPECT_TRUE(got == plain);
		if (mode == Mode::BufferToFlush) {
			EXPECT_EQ(r.out.size(), plain.size());
		}
		if (!fill) {
			EXPECT_EQ(r.pos, (long)packed.size());
		}
	}
}

// Cut short and damaged streams fail with a message, never succeed.
TEST_P(Formats, TruncatedAndCorruptStreamsFail)
{
	const Format &f = GetParam();
	Bytes plain = sample(300000, 7);
	Bytes packed = run_filter(f.command, plain);

	for (size_t cut : { packed.size() / 2, packed.size() - 12 }) {
		SCOPED_TRACE(testing::Message() << f.name << " cut at " << cut);
		Bytes in(packed.begin(), packed.begin() + cut);
		Result r = run(f.fn, in, Mode::BufferToFlush);
		EXPECT_LT(r.ret, 0);
		if (f.fn != unlz4 && f.fn != bunzip2) {
			EXPECT_FALSE(g_errors.empty());
		}
	}
	// The data past the headers flipped: the checks or the format catch it
	// (LZ4 and LZO blocks carry no checksum and the gzip trailer goes
	// unchecked: a flip there may decode to other bytes).
	Bytes bad = packed;
	for (size_t i = packed.size() / 3; i < packed.size() / 3 + 64; i++)
		bad[i] ^= 0x5a;
	Result r = run(f.fn, bad, Mode::BufferToFlush);
	if (f.fn == unlz4 || f.fn == unlzo || f.fn == gunzip) {
		EXPECT_TRUE(r.ret < 0 || r.out != plain);
	} else {
		EXPECT_LT(r.ret, 0);
	}
}

// A flush that takes less than it is given stops the decoder.
TEST_P(Formats, ShortFlushFails)
{
	const Format &f = GetParam();
	Bytes plain = sample(200000, 3);
	Bytes packed = run_filter(f.command, plain);
	g_out.clear();
	g_errors.clear();
	g_flush_limit = 100;
	Bytes copy = packed;
	long pos = 0;
	int ret = f.fn(copy.data(), (long)copy.size(), nullptr, collect, nullptr, &pos, record_error);
	g_flush_limit = -1;
	EXPECT_LT(ret, 0);
}

INSTANTIATE_TEST_SUITE_P(Decompress, Formats, ::testing::ValuesIn(formats),
			 [](const auto &info) {
				 std::string n = info.param.name;
				 for (char &c : n)
					 if (c == '-')
						 c = '_';
				 return n;
			 });

TEST(DecompressMethod, MagicTable)
{
	struct {
		unsigned char magic[2];
		const char *name;
		decompress_fn fn;
	} cases[] = {
		{ { 0x1f, 0x8b }, "gzip", gunzip },   { { 0x1f, 0x9e }, "gzip", gunzip },
		{ { 0x42, 0x5a }, "bzip2", bunzip2 }, { { 0x5d, 0x00 }, "lzma", unlzma },
		{ { 0xfd, 0x37 }, "xz", unxz },       { { 0x89, 0x4c }, "lzo", unlzo },
		{ { 0x02, 0x21 }, "lz4", unlz4 },     { { 0x28, 0xb5 }, "zstd", unzstd },
		{ { 0x1f, 0x8c }, nullptr, nullptr }, { { 0x30, 0x37 }, nullptr, nullptr },
		{ { 0x5d, 0x01 }, nullptr, nullptr }, { { 0x00, 0x00 }, nullptr, nullptr },
	};
	for (auto &c : cases) {
		const char *name = "unset";
		EXPECT_EQ(decompress_method(c.magic, 2, &name), c.fn);
		if (c.name) {
			EXPECT_STREQ(name, c.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
		EXPECT_EQ(decompress_method(c.magic, 2, nullptr), c.fn);
	}
	const unsigned char one[] = { 0x1f };
	const char *name = "unset";
	EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr);
}

TEST(Gunzip, RefusesOtherMagicAndCutNames)
{
	Bytes odd = run_filter("gzip -c", sample(1000));
	odd[1] = 0x9e;
	Result r = run(gunzip, odd, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.pos, 0);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "Not a gzip file");

	// gzip stores the name of a file it is given: skipped, then decoded.
	Bytes plain = sample(5000);
	char path[] = "/tmp/korvu-named-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, plain.data(), plain.size()), (ssize_t)plain.size());
	close(fd);
	Bytes named = run_filter(std::string("gzip -c ") + path + " #", {});
	unlink(path);
	ASSERT_TRUE(named[3] & 0x08);
	r = run(gunzip, named, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.out == plain);
	EXPECT_EQ(r.pos, (long)named.size());

	Bytes cut(named.begin(), named.begin() + 14); // inside the name
	r = run(gunzip, cut, Mode::BufferToFlush);
	EXPECT_LT(r.ret, 0);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "header error");
}

TEST(Unlzo, EmptyStreamConsumesHeaderAndEndMark)
{
	Bytes packed = run_filter("lzop -c", {});
	Result r = run(unlzo, packed, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.out.empty());
	EXPECT_EQ(r.pos, (long)packed.size());

	// Header damage and over-long blocks are named.
	Bytes bad = packed;
	bad[2] ^= 1;
	run(unlzo, bad, Mode::BufferToFlush);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "invalid header");

	Bytes big = packed;
	size_t end_mark = big.size() - 4;
	const unsigned char block[] = { 0x00, 0x04, 0x00, 0x01 }; // 256 KiB + 1
	std::copy(block, block + 4, big.begin() + end_mark);
	run(unlzo, big, Mode::BufferToFlush);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "dest len longer than block size");
}

TEST(Unlz4, ConcatenatedFramesDecodeAsOne)
{
	Bytes a = sample(100000, 1), b = sample(50000, 2);
	Bytes pa = run_filter("lz4 -c -l -q", a), pb = run_filter("lz4 -c -l -q", b);
	Bytes both = pa;
	both.insert(both.end(), pb.begin(), pb.end());
	Bytes plain = a;
	plain.insert(plain.end(), b.begin(), b.end());
	for (Mode mode : { Mode::BufferToFlush, Mode::FillToFlush }) {
		Result r = run(unlz4, both, mode);
		EXPECT_EQ(r.ret, 0);
		EXPECT_TRUE(r.out == plain);
		if (mode == Mode::BufferToFlush) {
			EXPECT_EQ(r.pos, (long)both.size());
		}
	}
	Bytes bad = pa;
	bad[0] ^= 1;
	run(unlz4, bad, Mode::BufferToFlush);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "invalid header");
}

TEST(Unzstd, BufferModeDecodesOnlyTheFirstFrame)
{
	Bytes a = sample(30000, 1), b = sample(20000, 2);
	Bytes pa = run_filter("zstd -c -q", a), pb = run_filter("zstd -c -q", b);
	Bytes both = pa;
	both.insert(both.end(), pb.begin(), pb.end());
	Result r = run(unzstd, both, Mode::BufferToBuffer, 100000);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(Bytes(r.out.begin(), r.out.begin() + a.size()) == a);
	EXPECT_EQ(r.pos, (long)pa.size());

	Bytes bad = pa;
	bad[0] ^= 1;
	run(unzstd, bad, Mode::BufferToFlush);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "Input is not in the ZSTD format (wrong magic bytes)");
}

TEST(Unxz, WrongMagicAndLzmaHeader)
{
	Bytes packed = run_filter("xz -c", sample(1000));
	packed[2] ^= 0xff;
	run(unxz, packed, Mode::BufferToFlush);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "Input is not in the XZ format (wrong magic bytes)");

	Bytes lz = run_filter("xz -c --format=lzma", sample(1000));
	lz[0] = 225; // properties beyond lc 8, lp 4, pb 4
	Result r = run(unlzma, lz, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, -1);
	ASSERT_FALSE(g_errors.empty());
	EXPECT_EQ(g_errors[0], "bad header");

	// A header naming a window of 2 GiB is refused, not allocated.
	Bytes huge = run_filter("xz -c --format=lzma", sample(1000));
	huge[1] = 0x00, huge[2] = 0x00, huge[3] = 0x00, huge[4] = 0x80;
	r = run(unlzma, huge, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, -1);
	EXPECT_TRUE(r.out.empty());

	Bytes cut = run_filter("xz -c --format=lzma", sample(100000));
	cut.resize(cut.size() / 2);
	r = run(unlzma, cut, Mode::BufferToFlush);
	EXPECT_EQ(r.ret, -1);
	ASSERT_FALSE(g_errors.empty());
	EXPECT_EQ(g_errors[0], "unexpected EOF");
}

TEST(Bunzip2, ResultCodes)
{
	Bytes packed = run_filter("bzip2 -c", sample(50000));
	Bytes bad = packed;
	bad[0] = 'X';
	EXPECT_EQ(run(bunzip2, bad, Mode::BufferToFlush).ret, -2);
	EXPECT_TRUE(g_errors.empty());

	// The stream CRC sits in the last bytes before the final padding.
	Bytes crc = packed;
	crc[crc.size() - 3] ^= 0x10;
	EXPECT_EQ(run(bunzip2, crc, Mode::BufferToFlush).ret, -1);
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "Data integrity error when decompressing.");

	g_flush_limit = 10;
	Bytes copy = packed;
	g_errors.clear();
	EXPECT_EQ(bunzip2(copy.data(), (long)copy.size(), nullptr, collect, nullptr, nullptr, record_error), -4);
	g_flush_limit = -1;
	ASSERT_EQ(g_errors.size(), 1u);
	EXPECT_EQ(g_errors[0], "Compressed file ends unexpectedly");
}

} // namespace decompress_test
