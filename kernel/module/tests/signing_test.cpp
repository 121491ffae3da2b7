// The loader's reading of a signature trailer, on images of their exact
// size under AddressSanitizer: an unsigned image, trailers too short or
// claiming more message than the file holds, records of another kind or
// with stray parameters, and a message cut short, each with its verdict
// unenforced and then enforced. The verification itself is an in-kernel
// case (signing_ktest.cpp), against the image's own certificate.
#include "../internal.h"

#include <gtest/gtest.h>
#include <host/log_capture.h>

#include <string>
#include <vector>

namespace signing_test {

const std::string marker = "~Module signature appended~\n";

/* BODY, then a message of MSG bytes (a DER sequence header and filler),
 * a record with SIG_LEN and the record bytes given, and the marker. */
struct trailer {
	size_t body;
	size_t msg;
	uint32_t sig_len;
	uint8_t id_type;
	uint8_t stray_at; /* 0, or a record byte (1-based) set non-zero */
};

std::vector<uint8_t> make(const trailer &c)
{
	std::vector<uint8_t> b(c.body, 0x7f);
	for (size_t i = 0; i < c.msg; i++)
		b.push_back(i == 0 ? 0x30 : i == 1 ? 0x82 : 0x01);
	uint8_t rec[12] = {};
	rec[2] = c.id_type;
	rec[8] = c.sig_len >> 24;
	rec[9] = c.sig_len >> 16;
	rec[10] = c.sig_len >> 8;
	rec[11] = c.sig_len;
	if (c.stray_at)
		rec[c.stray_at - 1] = 1;
	b.insert(b.end(), rec, rec + 12);
	b.insert(b.end(), marker.begin(), marker.end());
	return b;
}

struct sig_case {
	const char *what;
	std::vector<uint8_t> image;
	int flags;
	int unenforced; /* verdict without enforcement */
	int enforced;
	const char *said; /* under enforcement, or nullptr */
};

std::vector<sig_case> cases()
{
	std::vector<uint8_t> plain(200, 0x7f), marker_only(marker.begin(), marker.end());
	std::vector<uint8_t> short_marker = make({100, 16, 16, 2, 0});
	short_marker.pop_back();
	std::vector<uint8_t> record_only = make({0, 0, 0, 2, 0});
	const char *unsigned_said = "Loading of unsigned module is rejected";

	std::vector<sig_case> v = {
		{"no trailer", plain, 0, 0, -EKEYREJECTED, unsigned_said},
		{"the marker alone", marker_only, 0, 0, -EKEYREJECTED, unsigned_said},
		{"a marker cut by a byte", short_marker, 0, 0, -EKEYREJECTED, unsigned_said},
		{"a record and no image", record_only, 0, -EBADMSG, -EBADMSG, nullptr},
		{"a message as long as the file", make({84, 16, 100, 2, 0}), 0, -EBADMSG, -EBADMSG, nullptr},
		{"a message longer than the file", make({100, 16, 0xffffffffU, 2, 0}), 0, -EBADMSG, -EBADMSG, nullptr},
		{"a message cut short", make({100, 16, 16, 2, 0}), 0, -EBADMSG, -EBADMSG, nullptr},
		{"another kind of signature", make({100, 16, 16, 1, 0}), 0, 0, -EKEYREJECTED,
		 "Loading of module with unsupported crypto is rejected"},
		{"version data to be ignored", make({100, 16, 16, 2, 0}), MODULE_INIT_IGNORE_VERMAGIC, 0, -EKEYREJECTED,
		 unsigned_said},
	};
	/* Each of the bytes that must be zero: the algorithm, the hash, the
	 * signer and key-id lengths, and the pad. */
	for (uint8_t at : {1, 2, 4, 5, 6, 7, 8})
		v.push_back({"a stray parameter", make({100, 16, 16, 2, at}), 0, -EBADMSG, -EBADMSG, nullptr});
	return v;
}

/* A copy of exactly the image's size, so ASan sees any read past it. */
int check(const std::vector<uint8_t> &image, int flags, struct load_info *info)
{
	auto *buf = (uint8_t *)malloc(image.size() ? image.size() : 1);
	memcpy(buf, image.data(), image.size());
	memset(info, 0, sizeof(*info));
	info->hdr = (Elf64_Ehdr *)buf;
	info->len = image.size();
	int ret = module_sig_check(info, flags);
	free(buf);
	return ret;
}

TEST(ModuleSignature, TrailersUnenforcedThenEnforced)
{
	struct load_info info;

	ASSERT_FALSE(is_module_sig_enforced());
	for (const auto &c : cases()) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(check(c.image, c.flags, &info), c.unenforced);
		EXPECT_FALSE(info.sig_ok);
		if (c.unenforced == 0 && c.flags == 0 && c.image.size() > marker.size() &&
		    std::string(c.image.end() - marker.size(), c.image.end()) == marker)
			/* Loaded unsigned: the trailer is gone from what is loaded. */
			EXPECT_LT(info.len, c.image.size());
	}

	/* Once on, enforcement cannot be switched off again. */
	set_module_sig_enforced();
	ASSERT_TRUE(is_module_sig_enforced());
	for (const auto &c : cases()) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		EXPECT_EQ(check(c.image, c.flags, &info), c.enforced);
		EXPECT_FALSE(info.sig_ok);
		if (c.said)
			EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
	}
}

TEST(ModuleSignature, RecordChecksTellTheirReasons)
{
	LogCapture log;
	struct module_signature ms = {};

	ms.id_type = 2;
	ms.sig_len = __builtin_bswap32(10);
	EXPECT_EQ(mod_check_sig(&ms, 23, "fw"), 0);
	EXPECT_EQ(mod_check_sig(&ms, 22, "fw"), -EBADMSG);
	ms.id_type = 0;
	EXPECT_EQ(mod_check_sig(&ms, 100, "fw"), -ENOPKG);
	EXPECT_NE(log.text().find("fw: not signed with expected PKCS#7 message"), std::string::npos);
	ms.id_type = 2;
	ms.__pad[2] = 1;
	EXPECT_EQ(mod_check_sig(&ms, 100, "fw"), -EBADMSG);
	EXPECT_NE(log.text().find("fw: PKCS#7 signature info has unexpected non-zero params"), std::string::npos);
}

} // namespace signing_test
