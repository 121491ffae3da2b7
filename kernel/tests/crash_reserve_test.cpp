/*
 * Runs the two crashkernel= parsers over tables of command lines and compares their return codes,
 * outputs and log text. The first table drives __parse_crashkernel, which looks for one suffix at
 * a time and can pick a size by the amount of RAM. The second drives parse_crashkernel, which
 * combines the plain, high and low forms into one answer. Each row gets its own copy of the line
 * and its own log capture, so rows do not depend on one another.
 */
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>

namespace crash_reserve_test {

namespace {

constexpr unsigned long long M = 1ULL << 20, G = 1ULL << 30;

} // namespace

// A null suffix asks for the plain form, so a line holding only a ,high entry gives -ENOENT. When
// a form is repeated the last one wins: 64M then 128M gives 128M. RAM of 400 MiB still matches a
// range starting at 512M, yet asking for 512M out of it is refused as an invalid size.
TEST(Crashkernel, ParserCases)
{
	struct Case {
		const char *cmdline;
		unsigned long long ram;
		const char *suffix;
		int ret;
		unsigned long long size, base;
		const char *message; // printed, or nullptr for none
	} cases[] = {
		{"crashkernel=256M", 4 * G, nullptr, 0, 256 * M, 0, nullptr},
		{"ro crashkernel=256M@16M quiet", 4 * G, nullptr, 0, 256 * M, 16 * M, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M", 4 * G, nullptr, 0, 128 * M, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M", 1 * G, nullptr, 0, 64 * M, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M", 400 * M, nullptr, 0, 64 * M, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M@32M", 4 * G, nullptr, 0, 128 * M, 32 * M, nullptr},
		{"crashkernel=1G-2G:64M", 4 * G, nullptr, 0, 0, 0, "crashkernel size resulted in zero bytes"},
		{"crashkernel=64M crashkernel=128M", 4 * G, nullptr, 0, 128 * M, 0, nullptr},
		{"crashkernel=128M,high", 4 * G, nullptr, -ENOENT, 0, 0, nullptr},
		{"crashkernel=128M,high", 4 * G, ",high", 0, 128 * M, 0, nullptr},
		{"crashkernel=64M crashkernel=128M,high", 4 * G, nullptr, 0, 64 * M, 0, nullptr},
		{"crashkernel=128M,low", 4 * G, ",high", -ENOENT, 0, 0, nullptr},
		{"crashkernel=128M,lowx", 4 * G, ",low", -ENOENT, 0, 0, nullptr},
		{"quiet", 4 * G, nullptr, -ENOENT, 0, 0, nullptr},
		{"crashkernel=128Mx", 4 * G, nullptr, -EINVAL, 128 * M, 0, "crashkernel: unrecognized char: x"},
		{"crashkernel=x", 4 * G, nullptr, -EINVAL, 0, 0, "crashkernel: memory value expected"},
		{"crashkernel=,high", 4 * G, ",high", -EINVAL, 0, 0, "crashkernel: memory value expected"},
		{"crashkernel=2G-1G:64M", 4 * G, nullptr, -EINVAL, 0, 0, "crashkernel: end <= start"},
		{"crashkernel=512M-:512M", 400 * M, nullptr, -EINVAL, 0, 0, "crashkernel: invalid size"},
		{"crashkernel=512M:64M", 4 * G, nullptr, -EINVAL, 0, 0, "crashkernel: '-' expected"},
		{"crashkernel=512M-2G;64M:", 4 * G, nullptr, -EINVAL, 0, 0, "crashkernel: ':' expected"},
		{"crashkernel=a-2G:64M", 4 * G, nullptr, -EINVAL, 0, 0, "crashkernel: Memory value expected"},
		{"crashkernel=1G-:64M@", 4 * G, nullptr, -EINVAL, 64 * M, 0,
		 "crahskernel: Memory value expected after '@'"},
		// The search goes on inside longer words.
		{"xcrashkernel=32M", 4 * G, nullptr, 0, 32 * M, 0, nullptr},
	};
	for (auto &c : cases) {
		std::string line = c.cmdline;
		// No row expects 99, so a 0 expected next to an error code shows that the parser wrote the
		// output before failing.
		unsigned long long size = 99, base = 99;
		LogCapture log;
		EXPECT_EQ(__parse_crashkernel(line.data(), c.ram, &size, &base, c.suffix), c.ret) << c.cmdline;
		EXPECT_EQ(size, c.size) << c.cmdline;
		EXPECT_EQ(base, c.base) << c.cmdline;
		// A row without a message demands silence about the option, -ENOENT rows included.
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << c.cmdline << ": " << log.text();
		else
			EXPECT_EQ(log.text().find("crash"), std::string::npos) << c.cmdline << ": " << log.text();
	}
}

// A ,high entry alone brings the default low size with it, while a malformed ,low entry fails the
// whole call. A size of zero and a size equal to the 4 GiB of RAM are refused.
TEST(Crashkernel, CombinedForms)
{
	struct Case {
		const char *cmdline;
		bool may_be_high;
		int ret;
		unsigned long long size, low;
		bool high;
	} cases[] = {
		{"crashkernel=256M", true, 0, 256 * M, 0, false},
		{"crashkernel=512M,high", true, 0, 512 * M, DEFAULT_CRASH_KERNEL_LOW_SIZE, true},
		{"crashkernel=512M,high crashkernel=64M,low", true, 0, 512 * M, 64 * M, true},
		{"crashkernel=512M,high crashkernel=64Mz,low", true, -EINVAL, 512 * M, 0, false},
		{"crashkernel=0M,high", true, -EINVAL, 0, 0, false},
		{"crashkernel=512M,high", false, -EINVAL, 0, 0, false},
		{"crashkernel=4G", true, -EINVAL, 4 * G, 0, false},
		{"quiet", true, -EINVAL, 0, 0, false},
	};
	for (auto &c : cases) {
		std::string line = c.cmdline;
		unsigned long long size = 0, base = 0, low = 0;
		bool high = false;
		LogCapture log;
		// With a null high pointer the ,high form is not accepted, so the line that succeeds in
		// the second row gives -EINVAL here.
		EXPECT_EQ(parse_crashkernel(line.data(), 4 * G, &size, &base, &low, c.may_be_high ? &high : nullptr),
			  c.ret)
			<< c.cmdline;
		if (!c.ret) {
			EXPECT_EQ(size, c.size) << c.cmdline;
			EXPECT_EQ(low, c.low) << c.cmdline;
			EXPECT_EQ(high, c.high) << c.cmdline;
		}
	}
}

} // namespace crash_reserve_test
