// Fuzzing the parser of control messages a sender passes: random control
// buffers of exactly their own size, with no socket-level message the
// parser would act on (those are rewritten to another level, or to a type
// it refuses).
//
// Checks: the parser never reads outside the buffer (the sanitizers), it
// accepts a buffer exactly when every header is whole, at least a header
// long and inside the buffer, and it leaves no state behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/scm.h>
#include <korvu/socket.h>

namespace {

constexpr int LEVEL_OTHER = 41;

int model(const uint8_t *buf, size_t size)
{
	size_t off = 0;

	while (size - off >= sizeof(struct cmsghdr)) {
		struct cmsghdr h;
		memcpy(&h, buf + off, sizeof(h));
		if (h.cmsg_len < sizeof(struct cmsghdr) || h.cmsg_len > size - off || h.cmsg_level == SOL_SOCKET)
			return -EINVAL;
		size_t step = (h.cmsg_len + 7) & ~(size_t)7;
		if (step > size - off)
			break;
		off += step;
	}
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
	memcpy(buf, data, size);
	// Socket-level headers keep only a type the parser refuses, so no
	// descriptor or credential is ever looked up.
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= size; off += 8) {
		struct cmsghdr h;
		memcpy(&h, buf + off, sizeof(h));
		if (h.cmsg_level == SOL_SOCKET) {
			h.cmsg_type = 0x7f;
			memcpy(buf + off, &h, sizeof(h));
		}
	}
	struct socket sock = {};
	struct msghdr msg = {};
	msg.msg_control = buf;
	msg.msg_controllen = size;
	struct scm_cookie scm;
	int err = scm_send(&sock, &msg, &scm, false);
	if (err != model(buf, size))
		abort();
	if (!err) {
		if (scm.fp || scm.pid)
			abort();
		scm_destroy(&scm);
	}
	free(buf);
	return 0;
}
