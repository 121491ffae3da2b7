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
	/* The ComID and first payload byte of every command sent. */
	std::vector<u16> comids;
	std::vector<u8> first_tokens;
};

int drive_send_recv(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send)
{
	Drive *d = static_cast<Drive *>(data);

	EXPECT_EQ(secp, TCG_SECP_01);
	EXPECT_EQ(len, IO_BUFFER_LENGTH);
	if (d->fail)
		return d->fail;
	if (send) {
		d->sent.assign(static_cast<u8 *>(buffer), static_cast<u8 *>(buffer) + len);
		d->comids.push_back(spsp);
		d->first_tokens.push_back(d->sent[OPAL_HEADERS_LEN]);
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
		/* The payload: the call token, the invoking and method UIDs as
		 * 8-byte strings behind a one-byte header each, the parameter
		 * list's start, the arguments, its end, the end of data, and the
		 * method status list (its start, three zeros, its end). */
		const size_t payload = 1 + 18 + 1 + (size_t)extra + 1 + 1 + 5;
		const size_t padded = (OPAL_HEADERS_LEN + payload + 3) / 4 * 4;

		EXPECT_EQ(c[4], 0x07);
		EXPECT_EQ(c[5], 0xfe);
		EXPECT_EQ(d.drive.comids.back(), 0x07fe);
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

/* A Level 0 discovery response: the header's length, then descriptors
 * of code, version, length and features. */
struct Discovery {
	std::vector<u8> b = std::vector<u8>(48, 0);

	Discovery &desc(u16 code, std::vector<u8> features)
	{
		b.push_back((u8)(code >> 8));
		b.push_back((u8)code);
		b.push_back(0x10);
		b.push_back((u8)features.size());
		b.insert(b.end(), features.begin(), features.end());
		return *this;
	}
	std::vector<u8> done(u32 length = 0)
	{
		std::vector<u8> r(IO_BUFFER_LENGTH, 0);
		std::copy(b.begin(), b.end(), r.begin());
		put_be32(r, 0, length ? length : (u32)b.size());
		return r;
	}
};

std::vector<u8> feat(std::initializer_list<u8> head, size_t len)
{
	std::vector<u8> f(head);
	f.resize(len, 0);
	return f;
}

Discovery opal2_drive(bool sync = true, bool sum = true)
{
	Discovery d;
	std::vector<u8> geometry(28, 0);

	/* Features at descriptor offset 4: alignment required; at 12 the
	 * logical block size (512), at 16 the granularity (8), at 24 the
	 * lowest aligned block (1). */
	geometry[0] = 0x01;
	geometry[10] = 0x02;
	geometry[19] = 8;
	geometry[27] = 1;
	d.desc(0x0001, feat({(u8)(sync ? 0x01 : 0x00)}, 12));
	d.desc(0x0002, feat({0x07}, 12));
	d.desc(0x0003, geometry);
	d.desc(0x0203, feat({0x07, 0xfe}, 16));
	if (sum)
		d.desc(0x0201, feat({0x00, 0x00, 0x00, 0x09}, 12));
	d.desc(0xc000, feat({}, 4));
	return d;
}

TEST(SedOpal, DiscoveryReadsTheDrivesFeatures)
{
	Drive drive;
	drive.answers = {opal2_drive().done()};
	struct opal_dev *dev = init_opal_dev(&drive, drive_send_recv);

	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->flags, (u32)(OPAL_FL_SUPPORTED | OPAL_FL_LOCKING_SUPPORTED | OPAL_FL_LOCKING_ENABLED |
				  OPAL_FL_LOCKED | OPAL_FL_SUM_SUPPORTED));
	EXPECT_EQ(dev->comid, 0x07fe);
	EXPECT_EQ(dev->align_required, 1);
	EXPECT_EQ(dev->logical_block_size, 512u);
	EXPECT_EQ(dev->align, 8u);
	EXPECT_EQ(dev->lowest_lba, 1u);
	/* Discovery is a receive alone, with ComID 1. */
	EXPECT_TRUE(drive.comids.empty());
	/* Without a single-user descriptor it still succeeds, without the flag. */
	drive.answers = {opal2_drive(true, false).done()};
	drive.receives = 0;
	EXPECT_EQ(check_opal_support(dev), 0);
	EXPECT_EQ(dev->flags & OPAL_FL_SUM_SUPPORTED, 0u);
	/* A request's copy: the header's length comes back. */
	struct opal_discovery req = {0, 4};
	drive.receives = 0;
	EXPECT_EQ(opal_discovery0(dev, &req), 0);
	EXPECT_EQ(req.size, (u64)opal2_drive(true, false).b.size());
	free_opal_dev(dev);
	free_opal_dev(nullptr);
}

TEST(SedOpal, DrivesThatAreNotOpalAreRefused)
{
	Drive drive;
	drive.answers = {opal2_drive(false).done()};
	EXPECT_EQ(init_opal_dev(&drive, drive_send_recv), nullptr);
	Discovery enterprise;
	enterprise.desc(0x0001, feat({0x01}, 12)).desc(0x0100, feat({}, 16));
	drive.answers = {enterprise.done()};
	drive.receives = 0;
	EXPECT_EQ(init_opal_dev(&drive, drive_send_recv), nullptr);

	Dev d;
	d.drive.answers = {opal2_drive().done(2001)};
	EXPECT_EQ(opal_discovery0(&d.dev, nullptr), -EFAULT);
	d.drive.answers = {enterprise.done()};
	d.drive.receives = 0;
	EXPECT_EQ(opal_discovery0(&d.dev, nullptr), -EOPNOTSUPP);
	/* A descriptor running past the header's length is not read. */
	Discovery cut = opal2_drive();
	std::vector<u8> r = cut.done((u32)cut.b.size() - 2);
	d.drive.answers = {r};
	d.drive.receives = 0;
	EXPECT_EQ(opal_discovery0(&d.dev, nullptr), 0);
}

/* A StartSession reply: the call, then host and TPer session numbers. */
std::vector<u8> session_reply(u64 hsn, u64 tsn, u8 status = 0)
{
	std::vector<u8> v = {OPAL_CALL, 0xa8, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xa8, 0, 0, 0, 0, 0, 0, 0xff, 0x03,
			     OPAL_STARTLIST};
	for (u64 n : {hsn, tsn}) {
		if (n < 64) {
			v.push_back((u8)n);
		} else {
			v.push_back(0x82);
			v.push_back((u8)(n >> 8));
			v.push_back((u8)n);
		}
	}
	v.push_back(OPAL_ENDLIST);
	return response(with_status(v, status));
}

int failing_step(struct opal_dev *, void *) { return 1; }

TEST(SedOpal, SessionsOpenAndEndThroughTheSteps)
{
	struct opal_key key = {};
	key.key_len = 4;
	memcpy(key.key, "pass", 4);
	const struct {
		const char *name;
		std::vector<u8> reply;
		int (*first)(struct opal_dev *, void *);
		void *data;
		int want;
	} cases[] = {
		{"anybody", session_reply(65, 4096), start_anybodyASP_opal_session, nullptr, 0},
		{"TPer session 4095", session_reply(65, 4095), start_anybodyASP_opal_session, nullptr, -EPERM},
		{"another host session", session_reply(66, 5000), start_admin1LSP_opal_session, &key, -EPERM},
		{"refused", session_reply(65, 5000, 1), start_PSID_opal_session, &key, 1},
		{"no key", session_reply(65, 5000), start_admin1LSP_opal_session, nullptr, OPAL_INVAL_PARAM},
	};
	for (const auto &c : cases) {
		Dev d;
		d.drive.answers = {opal2_drive().done(), c.reply, response(with_status({}, 0))};
		const struct opal_step steps[] = {{c.first, c.data}, {end_opal_session, nullptr}};

		EXPECT_EQ(execute_steps(&d.dev, steps, 2), c.want) << c.name;
		/* A failed first step leaves nothing to end. */
		size_t ends = 0;
		for (u8 t : d.drive.first_tokens)
			ends += t == OPAL_ENDOFSESSION;
		EXPECT_EQ(ends, c.want ? 0u : 1u) << c.name;
		EXPECT_EQ(d.dev.hsn, 0u) << c.name;
		EXPECT_EQ(d.dev.tsn, 0u) << c.name;
	}
	/* A failure after the session opened ends it. */
	Dev d;
	d.drive.answers = {opal2_drive().done(), session_reply(65, 4096), response(with_status({}, 0))};
	const struct opal_step steps[] = {{start_anybodyASP_opal_session, nullptr}, {failing_step, nullptr}};
	EXPECT_EQ(execute_steps(&d.dev, steps, 2), 1);
	ASSERT_EQ(d.drive.first_tokens.size(), 2u);
	EXPECT_EQ(d.drive.first_tokens[0], OPAL_CALL);
	EXPECT_EQ(d.drive.first_tokens[1], OPAL_ENDOFSESSION);
	/* The session's numbers went with the EndSession. */
	EXPECT_EQ(be32(d.drive.sent.data() + 20), 4096u);
	EXPECT_EQ(be32(d.drive.sent.data() + 24), 65u);
}

TEST(SedOpal, AnAuthoritySessionNamesItsUser)
{
	struct opal_session_info s = {};
	s.who = OPAL_USER2;
	s.opal_key.key_len = 3;
	memcpy(s.opal_key.key, "abc", 3);
	Dev d;
	d.drive.answers = {session_reply(65, 4096)};
	ASSERT_EQ(start_auth_opal_session(&d.dev, &s), 0);
	/* The signing authority among the StartSession parameters: name 3,
	 * then User 2's UID as an 8-byte string. */
	const u8 user2[8] = {0, 0, 0, 9, 0, 3, 0, 2};
	bool found = false;
	for (size_t i = OPAL_HEADERS_LEN; i + 10 < d.drive.sent.size(); i++)
		found |= d.drive.sent[i] == 0x03 && d.drive.sent[i + 1] == 0xa8 && !memcmp(&d.drive.sent[i + 2], user2, 8);
	EXPECT_TRUE(found);
	u8 lr[8];
	EXPECT_EQ(build_locking_range(lr, sizeof(lr), 0), 0);
	EXPECT_EQ(0, memcmp(lr, opaluid[OPAL_LOCKINGRANGE_GLOBAL], 8));
	const u8 lr3[8] = {0, 0, 8, 2, 0, 3, 0, 3};
	EXPECT_EQ(build_locking_range(lr, sizeof(lr), 3), 0);
	EXPECT_EQ(0, memcmp(lr, lr3, 8));
}

TEST(SedOpal, KeysAreIncludedOrReadFromTheKeyring)
{
	Dev d;
	struct opal_key key = {};

	key.key_type = OPAL_INCLUDED;
	EXPECT_EQ(opal_get_key(&d.dev, &key), -EINVAL);
	key.key_len = 5;
	EXPECT_EQ(opal_get_key(&d.dev, &key), 0);
	key.key_type = 7;
	EXPECT_EQ(opal_get_key(&d.dev, &key), -EINVAL);
}

} // namespace
