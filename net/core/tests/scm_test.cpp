// Control-message walking over buffers with malformed lengths, fuzzed:
// the send-side parser accepts a buffer exactly when a model walk finds
// every header whole and inside the buffer, visits the same headers, and
// never reads past the end (the sanitizers watch a buffer allocated to its
// exact size). Messages of other levels are skipped; an unknown
// socket-level type is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/scm.h>
#include <korvu/socket.h>

namespace scm_test {

namespace {

constexpr int LEVEL_OTHER = 41; // a protocol level the socket layer skips
constexpr int TYPE_UNKNOWN = 0x7f;

struct Header {
	size_t off;
	size_t len;
	int level;
};

// The walk as the layout defines it, in 64-bit arithmetic that cannot
// wrap: headers at 8-byte aligned steps while a whole header fits; each
// must be at least a header long and end inside the buffer.
int model_walk(const std::vector<u8> &buf, std::vector<size_t> *visited)
{
	size_t off = 0, size = buf.size();

	while (size - off >= sizeof(struct cmsghdr)) {
		struct cmsghdr h;
		memcpy(&h, buf.data() + off, sizeof(h));
		visited->push_back(off);
		if (h.cmsg_len < sizeof(struct cmsghdr) || h.cmsg_len > size - off)
			return -EINVAL;
		if (h.cmsg_level == SOL_SOCKET)
			return -EINVAL; // only unknown types are generated at this level
		size_t step = (h.cmsg_len + 7) & ~(size_t)7;
		if (step > size - off)
			break;
		off += step;
	}
	return 0;
}

// A buffer of headers whose lengths are drawn from the edges that matter.
std::vector<u8> random_control(std::mt19937 &rng)
{
	size_t size = rng() % 160;
	std::vector<u8> buf(size);
	for (auto &b : buf)
		b = (u8)rng();
	size_t off = 0;
	while (size - off >= sizeof(struct cmsghdr) && off < size) {
		size_t room = size - off;
		const size_t lens[] = { 0,  1,	15, 16, 17,	  20,		  24, 31, room, room - 1,
					room + 1, room + 8, ~(size_t)0, ~(size_t)7, (size_t)1 << 63 };
		struct cmsghdr h;
		h.cmsg_len = rng() % 4 ? 16 + rng() % 40 : lens[rng() % (sizeof(lens) / sizeof(lens[0]))];
		h.cmsg_level = rng() % 16 ? LEVEL_OTHER : SOL_SOCKET;
		h.cmsg_type = TYPE_UNKNOWN;
		memcpy(buf.data() + off, &h, sizeof(h));
		if (h.cmsg_len > room || h.cmsg_len < 16)
			break;
		off += (h.cmsg_len + 7) & ~(size_t)7;
	}
	return buf;
}

} // namespace

TEST(ControlMessages, MalformedLengthsAreRefusedAndNothingIsReadPastTheEnd)
{
	std::mt19937 rng(0xc0de);
	struct socket sock = {};
	int accepted = 0, refused = 0;

	for (int round = 0; round < 20000; round++) {
		std::vector<u8> buf = random_control(rng);
		// The parser sees a copy of exactly the buffer's size.
		u8 *exact = buf.empty() ? nullptr : new u8[buf.size()];
		if (exact)
			memcpy(exact, buf.data(), buf.size());
		struct msghdr msg = {};
		msg.msg_control = exact;
		msg.msg_controllen = buf.size();

		std::vector<size_t> want, got;
		int expect = model_walk(buf, &want);
		struct scm_cookie scm;
		int err = scm_send(&sock, &msg, &scm, false);
		ASSERT_EQ(err, expect) << "round " << round << " size " << buf.size();
		if (!err)
			scm_destroy(&scm);

		// The walk itself, stopping where the parser stops.
		struct cmsghdr *cmsg;
		for_each_cmsghdr(cmsg, &msg)
		{
			size_t off = (u8 *)cmsg - exact;
			ASSERT_LE(off + sizeof(struct cmsghdr), buf.size());
			got.push_back(off);
			if (!CMSG_OK(&msg, cmsg) || cmsg->cmsg_level == SOL_SOCKET)
				break;
			ASSERT_LE(off + cmsg->cmsg_len, buf.size());
		}
		ASSERT_EQ(got, want) << "round " << round;
		(err ? refused : accepted)++;
		delete[] exact;
	}
	// Both outcomes were seen often.
	EXPECT_GT(accepted, 1000);
	EXPECT_GT(refused, 1000);
}

// Hand-made cases at the edges, as a table.
TEST(ControlMessages, EdgeLengths)
{
	static const struct {
		size_t controllen;
		size_t cmsg_len;
		int result;
	} cases[] = {
		{ 0, 0, 0 },			 // no control data at all
		{ 15, 0, 0 },			 // less than a header: ignored
		{ 16, 16, 0 },			 // an empty message
		{ 16, 15, -EINVAL },		 // shorter than its header
		{ 16, 17, -EINVAL },		 // past the buffer
		{ 20, 20, 0 },			 // unaligned end, nothing after
		{ 32, ~(size_t)0, -EINVAL },	 // would wrap the step
		{ 32, (size_t)1 << 63, -EINVAL },
	};
	struct socket sock = {};
	for (const auto &c : cases) {
		std::vector<u8> buf(c.controllen + 1);
		struct cmsghdr h = { c.cmsg_len, LEVEL_OTHER, TYPE_UNKNOWN };
		if (c.controllen >= sizeof(h))
			memcpy(buf.data(), &h, sizeof(h));
		struct msghdr msg = {};
		msg.msg_control = buf.data();
		msg.msg_controllen = c.controllen;
		struct scm_cookie scm;
		int err = scm_send(&sock, &msg, &scm, false);
		EXPECT_EQ(err, c.result) << "controllen " << c.controllen << " cmsg_len " << c.cmsg_len;
		if (!err)
			scm_destroy(&scm);
	}
}

} // namespace scm_test
