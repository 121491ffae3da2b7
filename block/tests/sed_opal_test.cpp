/* TCG Opal method calls on the host, against a drive model that records
 * what was sent and answers with prepared responses: the token encodings
 * (tiny, short and medium atoms), the buffer's end, the packet headers,
 * padding and lengths of a finalized command, the receive loop while the
 * drive reports outstanding data, and the parser's tokens, method status
 * and getters. */
#include <gtest/gtest.h>

#include <vector>

#include <korvu/err.h>
#include <korvu/sed-opal.h>

namespace {

/* A drive: the last command sent, and the responses to hand out. */
struct Drive {
	std::vector<u8> sent;
	std::vector<std::vector<u8>> answers;
	size_t receives = 0;
	int fail = 0;
};

int drive_send_recv(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send)
{
	Drive *d = static_cast<Drive *>(data);

	EXPECT_EQ(secp, TCG_SECP_01);
	EXPECT_EQ(spsp, 0x07fe);
	EXPECT_EQ(len, IO_BUFFER_LENGTH);
	if (d->fail)
		return d->fail;
	if (send) {
		d->sent.assign(static_cast<u8 *>(buffer), static_cast<u8 *>(buffer) + len);
		return 0;
	}
	size_t i = d->receives < d->answers.size() ? d->receives : d->answers.size() - 1;
	const std::vector<u8> &a = d->answers[i];
	d->receives++;
	memcpy(buffer, a.data(), a.size());
	return 0;
}

struct Dev {
	u8 cmd[IO_BUFFER_LENGTH], resp[IO_BUFFER_LENGTH];
	struct opal_dev dev = {};
	Drive drive;

	Dev()
	{
		dev.cmd = cmd;
		dev.resp = resp;
		dev.data = &drive;
		dev.send_recv = drive_send_recv;
		dev.comid = 0x07fe;
		clear_opal_cmd(&dev);
	}
	std::vector<u8> written(size_t from = OPAL_HEADERS_LEN) const { return {cmd + from, cmd + dev.pos}; }
};

u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void put_be32(std::vector<u8> &b, size_t off, u32 v)
{
	b[off] = (u8)(v >> 24);
	b[off + 1] = (u8)(v >> 16);
	b[off + 2] = (u8)(v >> 8);
	b[off + 3] = (u8)v;
}

/* A response holding payload, with lengths that say so. */
std::vector<u8> response(const std::vector<u8> &payload, u32 outstanding = 0, u32 min_transfer = 0)
{
	std::vector<u8> b(IO_BUFFER_LENGTH, 0);

	std::copy(payload.begin(), payload.end(), b.begin() + OPAL_HEADERS_LEN);
	put_be32(b, 8, outstanding);
	put_be32(b, 12, min_transfer);
	put_be32(b, 16, (u32)(payload.size() + 36));
	put_be32(b, 40, (u32)(payload.size() + 12));
	put_be32(b, 52, (u32)payload.size());
	return b;
}

/* A method's answer: its values, then the status list. */
std::vector<u8> with_status(std::vector<u8> values, u8 status)
{
	values.insert(values.end(), {OPAL_ENDOFDATA, OPAL_STARTLIST, status, 0, 0, OPAL_ENDLIST});
	return values;
}

TEST(SedOpal, IntegersTakeTheShortestAtom)
{
	const struct {
		u64 number;
		std::vector<u8> bytes;
	} cases[] = {
		{0, {0x00}},
		{63, {0x3f}},
		{64, {0x81, 0x40}},
		{0xff, {0x81, 0xff}},
		{0x100, {0x82, 0x01, 0x00}},
		{0x060000, {0x83, 0x06, 0x00, 0x00}},
		{~0ull, {0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
	};
	for (const auto &c : cases) {
		Dev d;
		int err = 0;

		add_token_u64(&err, &d.dev, c.number);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(d.written(), c.bytes) << c.number;
	}
}

TEST(SedOpal, ByteStringsTakeShortOrMediumHeaders)
{
	const struct {
		size_t len;
		std::vector<u8> header;
	} cases[] = {
		{0, {0xa0}},
		{15, {0xaf}},
		{16, {0xd0, 0x10}},
		{300, {0xd1, 0x2c}},
	};
	for (const auto &c : cases) {
		Dev d;
		int err = 0;
		std::vector<u8> data(c.len);

		for (size_t i = 0; i < c.len; i++)
			data[i] = (u8)(i * 7 + 1);
		add_token_bytestring(&err, &d.dev, data.data(), c.len);
		EXPECT_EQ(err, 0);
		std::vector<u8> want = c.header;
		want.insert(want.end(), data.begin(), data.end());
		EXPECT_EQ(d.written(), want) << c.len;
	}
}

TEST(SedOpal, TheBufferEndStopsEveryLaterWrite)
{
	Dev d;
	int err = 0;
	std::vector<u8> key(16, 0x5a);

	d.dev.pos = IO_BUFFER_LENGTH - 18;
	add_token_bytestring(&err, &d.dev, key.data(), key.size());
	EXPECT_EQ(err, 0);
	EXPECT_EQ(d.dev.pos, IO_BUFFER_LENGTH);
	d.dev.pos = IO_BUFFER_LENGTH - 17;
	add_token_bytestring(&err, &d.dev, key.data(), key.size());
	EXPECT_EQ(err, -ERANGE);
	EXPECT_EQ(d.dev.pos, IO_BUFFER_LENGTH - 17);
	/* Nothing more is written once the error is set. */
	d.dev.pos = OPAL_HEADERS_LEN;
	add_token_u8(&err, &d.dev, OPAL_STARTLIST);
	EXPECT_EQ(d.dev.pos, OPAL_HEADERS_LEN);
	EXPECT_EQ(add_bytestring_header(&err, &d.dev, 4), nullptr);
}

int no_check(struct opal_dev *) { return 0; }

/* A call, its finalizing tokens, padding and the three lengths; a
 * command already at a 4-byte boundary gets no padding. */
TEST(SedOpal, AFinalizedCommandCarriesItsSessionAndLengths)
{
	for (int extra : {0, 1, 2, 3}) {
		Dev d;
		d.dev.hsn = 0x11223344;
		d.dev.tsn = 0x55667788;
		d.drive.answers = {response(with_status({}, 0))};
		ASSERT_EQ(cmd_start(&d.dev, opaluid[OPAL_ADMINSP_UID], opalmethod[OPAL_GET]), 0);
		int err = 0;

		for (int i = 0; i < extra; i++)
			add_token_u8(&err, &d.dev, OPAL_STARTNAME);
		ASSERT_EQ(finalize_and_send(&d.dev, no_check), 0);
		const u8 *c = d.drive.sent.data();
		/* call, 2 x (1 + 8), startlist, extra, endlist, end of data, status list (5). */
		const size_t payload = 1 + 18 + 1 + (size_t)extra + 1 + 1 + 5;
		const size_t padded = (OPAL_HEADERS_LEN + payload + 3) / 4 * 4;

		EXPECT_EQ(c[4], 0x07);
		EXPECT_EQ(c[5], 0xfe);
		EXPECT_EQ(be32(c + 20), 0x55667788u);
		EXPECT_EQ(be32(c + 24), 0x11223344u);
		EXPECT_EQ(be32(c + 52), payload);
		EXPECT_EQ(be32(c + 40), padded - 44);
		EXPECT_EQ(be32(c + 16), padded - 20);
		EXPECT_EQ(d.dev.pos, padded);
		EXPECT_EQ(c[56], OPAL_CALL);
		EXPECT_EQ(c[57], 0xa8);
		EXPECT_EQ(0, memcmp(c + 58, opaluid[OPAL_ADMINSP_UID], 8));
		EXPECT_EQ(c[66], 0xa8);
		EXPECT_EQ(0, memcmp(c + 67, opalmethod[OPAL_GET], 8));
		const u8 tail[] = {OPAL_ENDLIST, OPAL_ENDOFDATA, OPAL_STARTLIST, 0, 0, 0, OPAL_ENDLIST};
		EXPECT_EQ(0, memcmp(c + OPAL_HEADERS_LEN + payload - 7, tail, 7));
		for (size_t i = OPAL_HEADERS_LEN + payload; i < padded; i++)
			EXPECT_EQ(c[i], 0) << i;
	}
}

TEST(SedOpal, TheDriveIsAskedAgainWhileItHasDataOutstanding)
{
	Dev d;

	d.drive.answers = {response({}, 100, 0), response({}, 100, 0), response(with_status({}, 0))};
	ASSERT_EQ(cmd_start(&d.dev, opaluid[OPAL_SMUID_UID], opalmethod[OPAL_PROPERTIES]), 0);
	EXPECT_EQ(finalize_and_send(&d.dev, parse_and_check_status), 0);
	EXPECT_EQ(d.drive.receives, 3u);
	/* A minimum transfer ends the loop at once. */
	Dev e;
	e.drive.answers = {response(with_status({}, 3), 100, 512)};
	ASSERT_EQ(cmd_start(&e.dev, opaluid[OPAL_SMUID_UID], opalmethod[OPAL_PROPERTIES]), 0);
	EXPECT_EQ(finalize_and_send(&e.dev, parse_and_check_status), 3);
	EXPECT_EQ(e.drive.receives, 1u);
	/* The transport's error is the result. */
	Dev f;
	f.drive.fail = -EIO;
	ASSERT_EQ(cmd_start(&f.dev, opaluid[OPAL_SMUID_UID], opalmethod[OPAL_PROPERTIES]), 0);
	EXPECT_EQ(finalize_and_send(&f.dev, parse_and_check_status), -EIO);
}

int status_of(const std::vector<u8> &buf)
{
	Dev d;

	memcpy(d.resp, buf.data(), buf.size());
	return parse_and_check_status(&d.dev);
}

TEST(SedOpal, TheMethodStatusComesFromTheStatusList)
{
	std::vector<u8> nine(1, 0x89);
	nine.insert(nine.end(), 9, 0x01);
	std::vector<u8> zero_len = response(with_status({}, 0));
	put_be32(zero_len, 16, 0);
	std::vector<u8> too_long = response(with_status({}, 0));
	put_be32(too_long, 52, IO_BUFFER_LENGTH - OPAL_HEADERS_LEN + 1);
	const struct {
		const char *name;
		std::vector<u8> buf;
		int status;
	} cases[] = {
		{"success", response(with_status({0x05}, 0)), 0},
		{"not authorized", response(with_status({}, 1)), 1},
		{"status as a short atom", response({OPAL_ENDOFDATA, OPAL_STARTLIST, 0x81, 0x3f, 0, 0, OPAL_ENDLIST}), 0x3f},
		{"end of session", response({OPAL_ENDOFSESSION}), 0},
		{"four tokens", response({OPAL_STARTLIST, 0, 0, OPAL_ENDLIST}), OPAL_NO_STATUS},
		{"no list around the status", response({OPAL_ENDOFDATA, OPAL_STARTNAME, 1, 0, 0, OPAL_ENDLIST}),
		 OPAL_NO_STATUS},
		{"nine value bytes", response(with_status(nine, 0)), -EINVAL},
		{"zero length", zero_len, -EINVAL},
		{"subpacket past the buffer", too_long, -EINVAL},
		{"token past the payload", response({OPAL_STARTLIST, 0xd0}), -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status_of(c.buf), c.status) << c.name;
	/* More tokens than the table holds. */
	std::vector<u8> many(MAX_TOKS + 1, 0x01);
	EXPECT_EQ(status_of(response(many)), -EINVAL);
}

TEST(SedOpal, GettersCheckTypeAndWidth)
{
	Dev d;
	const std::vector<u8> payload = {OPAL_STARTLIST, OPAL_STARTNAME, 0x03, 0x82, 0x12, 0x34, OPAL_ENDNAME,
					 OPAL_STARTNAME, 0x04, 0xa3, 'a', 'b', 'c', OPAL_ENDNAME, 0xd0, 0x10};
	std::vector<u8> full = payload;
	full.insert(full.end(), 16, 'k');
	full.push_back(0x41); /* a tiny signed atom */
	full.push_back(OPAL_ENDLIST);
	std::vector<u8> buf = response(with_status(full, 0));

	memcpy(d.resp, buf.data(), buf.size());
	ASSERT_EQ(parse_and_check_status(&d.dev), 0);
	const struct parsed_resp *r = &d.dev.parsed;
	int iter = 1;
	u64 v = 0;

	EXPECT_EQ(response_get_column(r, &iter, 3, &v), 0);
	EXPECT_EQ(v, 0x1234u);
	EXPECT_EQ(iter, 5);
	/* The next name is column 4, not 5. */
	EXPECT_EQ(response_get_column(r, &iter, 5, &v), OPAL_INVAL_PARAM);
	EXPECT_EQ(iter, 5);
	const char *s;
	EXPECT_EQ(response_get_string(r, 7, &s), 3u);
	EXPECT_EQ(0, memcmp(s, "abc", 3));
	EXPECT_EQ(response_get_string(r, 9, &s), 16u);
	EXPECT_EQ(s[0], 'k');
	/* A string is no integer, a signed atom no unsigned one, an integer no
	 * string, and a token past the count is none. */
	EXPECT_EQ(response_get_u64(r, 7), 0u);
	EXPECT_EQ(response_get_u64(r, 10), 0u);
	EXPECT_EQ(response_get_string(r, 3, &s), 0u);
	EXPECT_EQ(s, nullptr);
	EXPECT_TRUE(IS_ERR(response_get_token(r, r->num)));
	EXPECT_TRUE(IS_ERR(response_get_token(nullptr, 0)));
	iter = 0;
	EXPECT_EQ(response_get_column(r, &iter, 3, &v), OPAL_INVAL_PARAM);
}

/* The Get of a table's descriptor row: the row's UID and the column
 * range, and the value as token 4 of the answer. */
TEST(SedOpal, TableInfoAsksTheDescriptorRow)
{
	Dev d;

	d.drive.answers = {response(with_status({OPAL_STARTLIST, OPAL_STARTLIST, OPAL_STARTNAME, OPAL_TABLE_ROWS,
						 0x82, 0x01, 0x00, OPAL_ENDNAME, OPAL_ENDLIST, OPAL_ENDLIST},
						0))};
	ASSERT_EQ(generic_get_table_info(&d.dev, opaluid[OPAL_LOCKING_INFO_TABLE], OPAL_TABLE_ROWS), 0);
	const u8 row[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x01};
	const u8 *c = d.drive.sent.data();
	EXPECT_EQ(0, memcmp(c + 58, row, 8));
	const u8 args[] = {OPAL_STARTLIST, OPAL_STARTLIST, OPAL_STARTNAME, OPAL_STARTCOLUMN, OPAL_TABLE_ROWS,
			   OPAL_ENDNAME, OPAL_STARTNAME, OPAL_ENDCOLUMN, OPAL_TABLE_ROWS, OPAL_ENDNAME, OPAL_ENDLIST};
	EXPECT_EQ(0, memcmp(c + 75, args, sizeof(args)));
	EXPECT_EQ(response_get_u64(&d.dev.parsed, 4), 0x100u);
}

TEST(SedOpal, StatusTexts)
{
	EXPECT_STREQ(opal_error_to_human(0), "Success");
	EXPECT_STREQ(opal_error_to_human(18), "Authority Locked Out");
	EXPECT_STREQ(opal_error_to_human(0x3f), "Failed");
	EXPECT_STREQ(opal_error_to_human(19), "Unknown Error");
	EXPECT_STREQ(opal_error_to_human(-EIO), "Unknown Error");
}

} // namespace
