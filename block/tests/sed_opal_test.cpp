/* TCG Opal method calls on the host, against a drive model that records
 * what was sent and answers with prepared responses: the token encodings
 * (tiny, short and medium atoms), the buffer's end, the packet headers,
 * padding and lengths of a finalized command, the receive loop while the
 * drive reports outstanding data, and the parser's tokens, method status
 * and getters. */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <host/user_memory.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/list.h>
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


/* A drive that answers by method: discovery with an Opal 2 descriptor
 * set, every StartSession with a session, an EndSession with the end of
 * session, a Get with the next prepared values, and any other call with
 * success unless a status is set for its method. It keeps the payload
 * of every call. */
struct OpalDrive {
	std::vector<u8> discovery = opal2_drive().done();
	bool answers_discovery = true;
	std::vector<std::vector<u8>> gets;
	size_t next_get = 0;
	/* A status for every call of this method, and for the StartSession
	 * numbered fail_session (1 = the first). */
	const u8 *fail_method = nullptr;
	u8 fail_status = 0;
	int fail_session = 0, sessions = 0;
	std::vector<std::vector<u8>> calls;
	std::vector<u8> last;

	static int send_recv(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send)
	{
		OpalDrive *d = static_cast<OpalDrive *>(data);
		u8 *b = static_cast<u8 *>(buffer);

		if (send) {
			u32 sub = be32(b + 52);
			d->last.assign(b + OPAL_HEADERS_LEN, b + OPAL_HEADERS_LEN + sub);
			d->calls.push_back(d->last);
			return 0;
		}
		std::vector<u8> r;
		if (spsp == OPAL_DISCOVERY_COMID) {
			if (!d->answers_discovery)
				return -EIO;
			r = d->discovery;
		} else if (d->last[0] == OPAL_ENDOFSESSION) {
			r = response({OPAL_ENDOFSESSION});
		} else if (d->is(opalmethod[OPAL_STARTSESSION])) {
			++d->sessions;
			r = session_reply(65, 4096, d->sessions == d->fail_session ? 1 : 0);
		} else if (d->fail_method && d->is(d->fail_method)) {
			r = response(with_status({}, d->fail_status));
		} else if (d->is(opalmethod[OPAL_GET])) {
			r = response(with_status(d->next_get < d->gets.size() ? d->gets[d->next_get++] : std::vector<u8>{}, 0));
		} else {
			r = response(with_status({}, 0));
		}
		memcpy(buffer, r.data(), r.size());
		return 0;
	}
	/* The last call invokes this method. */
	bool is(const u8 *method) const { return last.size() > 18 && !memcmp(&last[11], method, 8); }
	/* The calls other than sessions' starts and ends, as (object, method). */
	std::vector<std::vector<u8>> methods() const
	{
		std::vector<std::vector<u8>> out;
		for (const auto &c : calls)
			if (c[0] == OPAL_CALL && memcmp(&c[11], opalmethod[OPAL_STARTSESSION], 8))
				out.push_back(c);
		return out;
	}
};

/* A Get's answer: the outer lists around name/value pairs. */
std::vector<u8> columns(std::initializer_list<std::pair<u8, std::vector<u8>>> cols)
{
	std::vector<u8> v = {OPAL_STARTLIST, OPAL_STARTLIST};
	for (const auto &c : cols) {
		v.push_back(OPAL_STARTNAME);
		v.push_back(c.first);
		v.insert(v.end(), c.second.begin(), c.second.end());
		v.push_back(OPAL_ENDNAME);
	}
	v.push_back(OPAL_ENDLIST);
	v.push_back(OPAL_ENDLIST);
	return v;
}

std::vector<u8> bytes8(const u8 *uid) { return {uid, uid + 8}; }

bool contains(const std::vector<u8> &hay, const std::vector<u8> &needle)
{
	return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

size_t count_of(const std::vector<u8> &hay, const std::vector<u8> &needle)
{
	size_t n = 0;
	for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it)
		n++;
	return n;
}

/* The object a call invokes. */
std::vector<u8> object_of(const std::vector<u8> &call) { return {call.begin() + 2, call.begin() + 10}; }

struct OpalFixture : ::testing::Test {
	OpalDrive drive;
	struct opal_dev *dev = nullptr;

	void SetUp() override
	{
		dev = init_opal_dev(&drive, OpalDrive::send_recv);
		ASSERT_NE(dev, nullptr);
		drive.calls.clear();
	}
	void TearDown() override { free_opal_dev(dev); }
	int ioctl(unsigned int cmd, void *arg) { return sed_ioctl(dev, cmd, arg); }
	size_t saved() const
	{
		size_t n = 0;
		struct list_head *pos;
		list_for_each(pos, &dev->unlk_lst) n++;
		return n;
	}
};

struct opal_key included_key(const char *k, u8 lr = 0)
{
	struct opal_key key = {};
	key.lr = lr;
	key.key_len = (u8)strlen(k);
	memcpy(key.key, k, key.key_len);
	return key;
}

/* The host challenge of a StartSession: name 0, then the key. */
std::vector<u8> challenge(const char *k)
{
	std::vector<u8> v = {OPAL_STARTNAME, 0x00, (u8)(0xa0 | strlen(k))};
	v.insert(v.end(), k, k + strlen(k));
	v.push_back(OPAL_ENDNAME);
	return v;
}

TEST_F(OpalFixture, OnlyTheAdministratorMayAskEvenForTheStatus)
{
	/* The test's own credentials less the capability; the extra reference
	 * keeps the revert from freeing them. */
	struct cred c = *current_cred();
	atomic_long_set(&c.usage, 1);
	c.cap_effective.val &= ~(1ull << CAP_SYS_ADMIN);
	const struct cred *old = override_creds(&c);
	struct opal_status st = {};

	EXPECT_EQ(ioctl(OPAL_IOC_GET_STATUS, &st), -EACCES);
	revert_creds(old);
	EXPECT_TRUE(drive.calls.empty());
	EXPECT_EQ(sed_ioctl(nullptr, OPAL_IOC_GET_STATUS, &st), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(OPAL_IOC_GET_STATUS, &st), 0);
	EXPECT_EQ(st.flags, dev->flags);
	EXPECT_NE(st.flags & OPAL_FL_SUPPORTED, 0u);
	/* A drive that stops answering discovery reports no flags. */
	drive.answers_discovery = false;
	st.flags = ~0u;
	EXPECT_EQ(ioctl(OPAL_IOC_GET_STATUS, &st), 0);
	EXPECT_EQ(st.flags, 0u);
	struct opal_geometry geo;
	EXPECT_EQ(ioctl(OPAL_IOC_GET_GEOMETRY, &geo), -EINVAL);
	drive.answers_discovery = true;
	EXPECT_EQ(ioctl(OPAL_IOC_GET_GEOMETRY, &geo), 0);
	EXPECT_EQ(geo.align, 1);
	EXPECT_EQ(geo.logical_block_size, 512u);
	EXPECT_EQ(geo.alignment_granularity, 8u);
	EXPECT_EQ(geo.lowest_aligned_lba, 1u);
}

/* Records refused before the drive is asked anything. */
TEST_F(OpalFixture, MalformedRequestsNeverReachTheDrive)
{
	struct opal_lock_unlock lk = {};
	lk.session.opal_key = included_key("pw");
	struct opal_lock_unlock lk_who = lk, add_lk = lk, add_who = lk, add_sum = lk;
	lk_who.session.who = 10;
	add_lk.session.who = 1;
	add_lk.l_state = OPAL_LK;
	add_who.l_state = OPAL_RW;
	add_who.session.who = 0;
	add_sum.l_state = OPAL_RW;
	add_sum.session.who = 1;
	add_sum.session.sum = 1;
	struct opal_lr_act act = {};
	act.key = included_key("pw");
	act.num_lrs = 10;
	struct opal_lr_act act0 = act;
	act0.num_lrs = 0;
	struct opal_new_pw pw = {};
	pw.new_user_pw.who = 10;
	struct opal_session_info user0 = {};
	user0.opal_key = included_key("pw");
	struct opal_mbr_data mbr = {};
	mbr.key = included_key("pw");
	mbr.enable_disable = 2;
	struct opal_mbr_done done = {};
	done.key = included_key("pw");
	done.done_flag = 2;
	struct opal_read_write_table none = {};
	none.key = included_key("pw");
	none.size = 10;
	struct opal_shadow_mbr empty = {};
	empty.key = included_key("pw");
	struct opal_key nokey = {};
	const struct {
		const char *name;
		unsigned int cmd;
		void *arg;
		int want;
	} cases[] = {
		{"lock with user 10", OPAL_IOC_LOCK_UNLOCK, &lk_who, -EINVAL},
		{"add user to a locked range", OPAL_IOC_ADD_USER_TO_LR, &add_lk, -EINVAL},
		{"add Admin1 to a range", OPAL_IOC_ADD_USER_TO_LR, &add_who, -EINVAL},
		{"add user in single-user mode", OPAL_IOC_ADD_USER_TO_LR, &add_sum, -EINVAL},
		{"ten locking ranges", OPAL_IOC_ACTIVATE_LSP, &act, -EINVAL},
		{"no locking range", OPAL_IOC_ACTIVATE_LSP, &act0, -EINVAL},
		{"new password for user 10", OPAL_IOC_SET_PW, &pw, -EINVAL},
		{"activate Admin1", OPAL_IOC_ACTIVATE_USER, &user0, -EINVAL},
		{"MBR enable 2", OPAL_IOC_ENABLE_DISABLE_MBR, &mbr, -EINVAL},
		{"MBR done 2", OPAL_IOC_MBR_DONE, &done, -EINVAL},
		{"table flags 0", OPAL_IOC_GENERIC_TABLE_RW, &none, -EINVAL},
		{"empty shadow MBR", OPAL_IOC_WRITE_SHADOW_MBR, &empty, 0},
		{"ownership without a key", OPAL_IOC_TAKE_OWNERSHIP, &nokey, -EINVAL},
		{"unknown request", 0x401070F1u, &nokey, -ENOTTY},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ioctl(c.cmd, c.arg), c.want) << c.name;
		EXPECT_TRUE(drive.calls.empty()) << c.name;
	}
	/* An unknown request's record is still copied in: a faulting one is
	 * the copy's error. */
	UserFaultWindow w(&nokey, sizeof(nokey));
	EXPECT_EQ(ioctl(0x401070F1u, &nokey), -EFAULT);
}

/* Take ownership: Anybody reads the MSID PIN, which opens the SID session
 * that sets the new SID PIN. */
TEST_F(OpalFixture, OwnershipUsesTheMsidPinOnce)
{
	drive.gets = {columns({{OPAL_PIN, {0xa5, 'm', 's', 'i', 'd', '0'}}})};
	struct opal_key key = included_key("newsid");

	ASSERT_EQ(ioctl(OPAL_IOC_TAKE_OWNERSHIP, &key), 0);
	ASSERT_EQ(drive.calls.size(), 6u);
	/* Anybody needs no challenge. */
	EXPECT_FALSE(contains(drive.calls[0], {OPAL_STARTNAME, 0x00}));
	EXPECT_EQ(object_of(drive.calls[1]), bytes8(opaluid[OPAL_C_PIN_MSID]));
	EXPECT_EQ(drive.calls[2][0], OPAL_ENDOFSESSION);
	EXPECT_TRUE(contains(drive.calls[3], challenge("msid0")));
	EXPECT_TRUE(contains(drive.calls[3], bytes8(opaluid[OPAL_SID_UID])));
	EXPECT_EQ(object_of(drive.calls[4]), bytes8(opaluid[OPAL_C_PIN_SID]));
	const std::vector<u8> pin = {OPAL_STARTNAME, OPAL_VALUES, OPAL_STARTLIST, OPAL_STARTNAME, OPAL_PIN, 0xa6,
				     'n', 'e', 'w', 's', 'i', 'd', OPAL_ENDNAME, OPAL_ENDLIST, OPAL_ENDNAME};
	EXPECT_TRUE(contains(drive.calls[4], pin));
	EXPECT_EQ(drive.calls[5][0], OPAL_ENDOFSESSION);
	EXPECT_EQ(dev->prev_data, nullptr);
	/* No MSID PIN in the answer: an invalid parameter, the session ended. */
	drive.gets = {columns({})};
	drive.next_get = 0;
	drive.calls.clear();
	EXPECT_EQ(ioctl(OPAL_IOC_TAKE_OWNERSHIP, &key), OPAL_INVAL_PARAM);
	EXPECT_EQ(drive.calls.back()[0], OPAL_ENDOFSESSION);
}

TEST_F(OpalFixture, ALockWithoutAKeyUsesTheKeySavedForItsRange)
{
	struct opal_lock_unlock save = {};
	save.session.opal_key = included_key("first", 2);
	save.l_state = OPAL_RW;
	save.flags = OPAL_SAVE_FOR_LOCK;
	ASSERT_EQ(ioctl(OPAL_IOC_SAVE, &save), 0);
	save.session.opal_key = included_key("second", 2);
	ASSERT_EQ(ioctl(OPAL_IOC_SAVE, &save), 0);
	struct opal_lock_unlock other = save;
	other.session.opal_key = included_key("other", 3);
	ASSERT_EQ(ioctl(OPAL_IOC_SAVE, &other), 0);
	/* Saving twice for a range keeps the later entry alone. */
	EXPECT_EQ(saved(), 2u);
	EXPECT_TRUE(drive.calls.empty());

	struct opal_lock_unlock lock = {};
	lock.session.opal_key.lr = 2;
	lock.l_state = OPAL_LK;
	ASSERT_EQ(ioctl(OPAL_IOC_LOCK_UNLOCK, &lock), 0);
	ASSERT_EQ(drive.calls.size(), 3u);
	EXPECT_TRUE(contains(drive.calls[0], challenge("second")));
	/* Range 2's read and write locked columns set. */
	const u8 lr2[8] = {0, 0, 8, 2, 0, 3, 0, 2};
	EXPECT_EQ(object_of(drive.calls[1]), bytes8(lr2));
	EXPECT_TRUE(contains(drive.calls[1], {OPAL_STARTNAME, OPAL_READLOCKED, 1, OPAL_ENDNAME, OPAL_STARTNAME,
					      OPAL_WRITELOCKED, 1, OPAL_ENDNAME}));
	/* An unlock without a key has none to use. */
	lock.l_state = OPAL_RW;
	drive.calls.clear();
	EXPECT_EQ(ioctl(OPAL_IOC_LOCK_UNLOCK, &lock), -EINVAL);
	EXPECT_TRUE(drive.calls.empty());
	/* A revert forgets every saved range. */
	struct opal_key key = included_key("sid");
	ASSERT_EQ(ioctl(OPAL_IOC_REVERT_TPER, &key), 0);
	EXPECT_EQ(saved(), 0u);
	ASSERT_EQ(drive.calls.size(), 2u);
	EXPECT_EQ(object_of(drive.calls[1]), bytes8(opaluid[OPAL_ADMINSP_UID]));
}

/* After resume every saved range is unlocked in its own session; a
 * failure makes the result true and the rest still run. With the shadow
 * MBR enabled each also sets MBR done. */
TEST_F(OpalFixture, ResumeUnlocksEverySavedRange)
{
	for (u8 lr : {1, 4}) {
		struct opal_lock_unlock s = {};
		s.session.opal_key = included_key("pw", lr);
		s.l_state = OPAL_RW;
		ASSERT_EQ(ioctl(OPAL_IOC_SAVE, &s), 0);
	}
	EXPECT_FALSE(opal_unlock_from_suspend(dev));
	EXPECT_EQ(drive.methods().size(), 2u);
	drive.calls.clear();
	drive.fail_session = drive.sessions + 1;
	/* The locking descriptor's features: shadow MBR enabled too. */
	drive.discovery[68] = 0x17;
	EXPECT_TRUE(opal_unlock_from_suspend(dev));
	const std::vector<std::vector<u8>> m = drive.methods();
	/* Range 1 failed to open; then range 1's MBR done, range 4, its MBR done. */
	ASSERT_EQ(m.size(), 3u);
	EXPECT_EQ(object_of(m[0]), bytes8(opaluid[OPAL_MBRCONTROL]));
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, OPAL_MBRDONE, 1, OPAL_ENDNAME}));
	const u8 lr4[8] = {0, 0, 8, 2, 0, 3, 0, 4};
	EXPECT_EQ(object_of(m[1]), bytes8(lr4));
	EXPECT_EQ(object_of(m[2]), bytes8(opaluid[OPAL_MBRCONTROL]));
	EXPECT_FALSE(opal_unlock_from_suspend(nullptr));
}

/* The C_PIN row a new password goes to. */
TEST_F(OpalFixture, PasswordsGoToTheAuthoritysPinRow)
{
	const u8 user3[8] = {0, 0, 0, 0x0b, 0, 3, 0, 3};
	const struct {
		u32 sum, who;
		u8 lr;
		const u8 *row;
	} cases[] = {
		{0, 3, 0, user3},
		{1, 3, 2, user3},
		/* A single user is its range's user, as its session's authority is. */
		{1, 0, 2, user3},
		{0, 0, 5, opaluid[OPAL_C_PIN_ADMIN1]},
	};
	for (const auto &c : cases) {
		drive.calls.clear();
		struct opal_session_info s = {};
		s.sum = c.sum;
		s.who = c.who;
		s.opal_key = included_key("abc", c.lr);
		ASSERT_EQ(set_new_pw(dev, &s), 0);
		ASSERT_EQ(drive.calls.size(), 1u);
		EXPECT_EQ(object_of(drive.calls[0]), bytes8(c.row)) << c.who << " " << c.sum;
	}
}

TEST_F(OpalFixture, AStartToKeyAceNamesTwoAuthoritiesJoinedByOr)
{
	struct opal_lock_unlock lk = {};
	lk.session.who = 3;
	lk.session.opal_key.lr = 5;
	ASSERT_EQ(add_user_to_lr_ace(dev, &lk), 0);
	const std::vector<u8> &c = drive.calls.at(0);
	const u8 ace[8] = {0, 0, 0, 8, 0, 3, 0xd0, 5};
	EXPECT_EQ(object_of(c), bytes8(ace));
	const u8 user3[8] = {0, 0, 0, 9, 0, 3, 0, 3};
	std::vector<u8> want = {OPAL_STARTNAME, OPAL_VALUES, OPAL_STARTLIST, OPAL_STARTNAME, OPAL_BOOLEAN_EXPR,
				OPAL_STARTLIST};
	for (const u8 *auth : {opaluid[OPAL_ADMIN1_UID], user3}) {
		want.insert(want.end(), {OPAL_STARTNAME, 0xa4, 0, 0, 0x0c, 0x05, 0xa8});
		want.insert(want.end(), auth, auth + 8);
		want.push_back(OPAL_ENDNAME);
	}
	want.insert(want.end(), {OPAL_STARTNAME, 0xa4, 0, 0, 0x04, 0x0e, 0x01, OPAL_ENDNAME});
	want.insert(want.end(), {OPAL_ENDLIST, OPAL_ENDNAME, OPAL_ENDLIST, OPAL_ENDNAME, OPAL_ENDLIST});
	EXPECT_TRUE(contains(c, want));
	EXPECT_EQ(count_of(c, {0xa4, 0, 0, 0x0c, 0x05}), 2u);
	EXPECT_EQ(count_of(c, {0xa4, 0, 0, 0x04, 0x0e}), 1u);
	/* Adding to a read-write range writes the write-locked ACE with one user. */
	lk.l_state = OPAL_RW;
	ASSERT_EQ(add_user_to_lr(dev, &lk), 0);
	const u8 wr[8] = {0, 0, 0, 8, 0, 3, 0xe8, 5};
	EXPECT_EQ(object_of(drive.calls.at(1)), bytes8(wr));
	EXPECT_EQ(count_of(drive.calls.at(1), {0xa4, 0, 0, 0x04, 0x0e}), 0u);
}

/* A range's status: the six columns decoded, copied back from
 * range_start on; read locked alone is refused. */
TEST_F(OpalFixture, RangeStatusDecodesTheLockedColumns)
{
	const struct {
		u8 rl, wl;
		int want;
		u32 state;
	} cases[] = {
		{1, 1, 0, OPAL_LK},
		{0, 1, 0, OPAL_RO},
		{0, 0, 0, OPAL_RW},
		{1, 0, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		drive.gets = {columns({{3, {0x82, 0x10, 0x00}},
				       {4, {0x20}},
				       {5, {1}},
				       {6, {0}},
				       {7, {c.rl}},
				       {8, {c.wl}}})};
		drive.next_get = 0;
		struct opal_lr_status st = {};
		st.session.opal_key = included_key("pw", 1);
		st.session.who = 1;
		struct opal_lr_status user = st;
		EXPECT_EQ(ioctl(OPAL_IOC_GET_LR_STATUS, &user), c.want) << (int)c.rl << (int)c.wl;
		if (c.want)
			continue;
		EXPECT_EQ(user.range_start, 0x1000u);
		EXPECT_EQ(user.range_length, 0x20u);
		EXPECT_EQ(user.RLE, 1u);
		EXPECT_EQ(user.WLE, 0u);
		EXPECT_EQ(user.l_state, c.state);
	}
	/* The states a lock request sets, and one it refuses. */
	const struct {
		u32 state;
		int rl, wl;
	} locks[] = {{OPAL_RO, 0, 1}, {OPAL_RW, 0, 0}, {OPAL_LK, 1, 1}, {3, -1, -1}};
	for (const auto &l : locks) {
		drive.calls.clear();
		struct opal_lock_unlock lk = {};
		lk.l_state = l.state;
		if (l.rl < 0) {
			EXPECT_EQ(lock_unlock_locking_range(dev, &lk), OPAL_INVAL_PARAM);
			EXPECT_EQ(lock_unlock_locking_range_sum(dev, &lk), OPAL_INVAL_PARAM);
			EXPECT_TRUE(drive.calls.empty());
			continue;
		}
		ASSERT_EQ(lock_unlock_locking_range(dev, &lk), 0);
		const std::vector<u8> set = {OPAL_STARTNAME, OPAL_READLOCKED, (u8)l.rl, OPAL_ENDNAME,
					     OPAL_STARTNAME, OPAL_WRITELOCKED, (u8)l.wl, OPAL_ENDNAME};
		EXPECT_TRUE(contains(drive.calls[0], set));
		/* Single-user mode enables both lockings in the same call. */
		ASSERT_EQ(lock_unlock_locking_range_sum(dev, &lk), 0);
		std::vector<u8> sum = {OPAL_STARTNAME, OPAL_READLOCKENABLED, 1, OPAL_ENDNAME,
				       OPAL_STARTNAME, OPAL_WRITELOCKENABLED, 1, OPAL_ENDNAME};
		sum.insert(sum.end(), set.begin(), set.end());
		EXPECT_TRUE(contains(drive.calls[1], sum));
	}
}

/* A table's row count as a Get of its descriptor answers it. */
std::vector<u8> table_rows(u64 rows)
{
	return columns({{OPAL_TABLE_ROWS, {0x82, (u8)(rows >> 8), (u8)rows}}});
}

/* A Get of rows: the byte string of n bytes at token 1. */
std::vector<u8> rows_answer(size_t n, u8 fill)
{
	std::vector<u8> v = {OPAL_STARTLIST, (u8)(0xd0 | (n >> 8)), (u8)n};
	v.insert(v.end(), n, fill);
	v.push_back(OPAL_ENDLIST);
	return v;
}

TEST_F(OpalFixture, TableReadsOverlapByOneRow)
{
	std::vector<u8> out(4000, 0xee);
	struct opal_read_write_table t = {};
	t.key = included_key("pw");
	t.data = (u64)(uintptr_t)out.data();
	memcpy(t.table_uid, opaluid[OPAL_DATASTORE], 8);
	t.flags = 1; /* highest bit 0: a read */
	/* One byte: only the table size is asked, nothing is copied. */
	t.size = 1;
	drive.gets = {table_rows(0x1000)};
	ASSERT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), 0);
	ASSERT_EQ(drive.methods().size(), 1u);
	EXPECT_EQ(out[0], 0xee);
	/* 4000 bytes: rows 0-1981, 1981-3962, 3962-3999. */
	drive.calls.clear();
	drive.next_get = 0;
	t.size = 4000;
	drive.gets = {table_rows(0x1000), rows_answer(1982, 1), rows_answer(1982, 2), rows_answer(38, 3)};
	ASSERT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), 0);
	const std::vector<std::vector<u8>> m = drive.methods();
	ASSERT_EQ(m.size(), 4u);
	EXPECT_TRUE(contains(m[2], {OPAL_STARTNAME, OPAL_STARTROW, 0x82, 0x07, 0xbd, OPAL_ENDNAME, OPAL_STARTNAME,
				    OPAL_ENDROW, 0x82, 0x0f, 0x7a, OPAL_ENDNAME}));
	EXPECT_EQ(out[0], 1);
	EXPECT_EQ(out[1980], 1);
	EXPECT_EQ(out[1981], 2);
	EXPECT_EQ(out[3962], 3);
	EXPECT_EQ(out[3999], 3);
	/* More rows than were asked for, and a read past the table's end. */
	drive.next_get = 0;
	t.size = 10;
	drive.gets = {table_rows(0x1000), rows_answer(11, 1)};
	EXPECT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), -EOVERFLOW);
	drive.next_get = 0;
	t.offset = 0x1000 - 8;
	EXPECT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), -EINVAL);
}

/* A write fills each Set to the buffer's end: its data length depends on
 * where the header tokens left the command. */
TEST_F(OpalFixture, TableWritesFillEachCommand)
{
	std::vector<u8> in(5000);
	for (size_t i = 0; i < in.size(); i++)
		in[i] = (u8)(i * 13);
	struct opal_read_write_table t = {};
	t.key = included_key("pw");
	t.data = (u64)(uintptr_t)in.data();
	t.size = in.size();
	memcpy(t.table_uid, opaluid[OPAL_MBR], 8);
	t.flags = 3; /* highest bit 1: a write */
	drive.gets = {table_rows(0x2000)};
	ASSERT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), 0);
	std::vector<std::vector<u8>> m = drive.methods();
	ASSERT_EQ(m.size(), 4u);
	std::vector<u8> written;
	/* The payload's call (19), list start (1), where (4, then 6 once the
	 * offset takes three bytes), values name (2) and string header (2). */
	const size_t lens[] = {1956, 1954, 1090};
	for (size_t i = 0; i < 3; i++) {
		const std::vector<u8> &c = m[i + 1];
		size_t at = i == 0 ? 28 : 30;
		ASSERT_EQ(c[at - 2], (u8)(0xd0 | (lens[i] >> 8))) << i;
		ASSERT_EQ(c[at - 1], (u8)lens[i]) << i;
		written.insert(written.end(), c.begin() + at, c.begin() + at + lens[i]);
	}
	EXPECT_EQ(written, in);
	/* A full command ends at the buffer's end. */
	EXPECT_EQ(m[1].size() + OPAL_HEADERS_LEN, IO_BUFFER_LENGTH);
	/* Past the table's end, and a fault in the user's data. */
	drive.next_get = 0;
	t.offset = 0x2000 - 4999;
	EXPECT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), -ENOSPC);
	drive.next_get = 0;
	t.offset = 0;
	UserFaultWindow w(in.data() + 3000, 10);
	EXPECT_EQ(ioctl(OPAL_IOC_GENERIC_TABLE_RW, &t), -EFAULT);
}

/* The other requests as their method calls: the object each call
 * invokes and a parameter that matters. */
TEST_F(OpalFixture, RequestsSendTheirMethodCalls)
{
	const u8 lr3[8] = {0, 0, 8, 2, 0, 3, 0, 3};
	const u8 user2[8] = {0, 0, 0, 9, 0, 3, 0, 2};
	const u8 media[8] = {0, 0, 8, 6, 0, 0, 0, 3};

	struct opal_lr_act act = {};
	act.key = included_key("sid");
	act.sum = 1;
	act.num_lrs = 3;
	act.lr[0] = 1;
	act.lr[1] = 2;
	act.lr[2] = 7;
	drive.gets = {columns({{OPAL_LIFECYCLE, {0x08}}})};
	ASSERT_EQ(ioctl(OPAL_IOC_ACTIVATE_LSP, &act), 0);
	std::vector<std::vector<u8>> m = drive.methods();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(object_of(m[1]), bytes8(opaluid[OPAL_LOCKINGSP_UID]));
	std::vector<u8> sum = {OPAL_STARTNAME, 0x83, 0x06, 0x00, 0x00, OPAL_STARTLIST};
	for (u8 n : {1, 2, 7}) {
		const u8 uid[8] = {0, 0, 8, 2, 0, 3, 0, n};
		sum.push_back(0xa8);
		sum.insert(sum.end(), uid, uid + 8);
	}
	sum.insert(sum.end(), {OPAL_ENDLIST, OPAL_ENDNAME});
	EXPECT_TRUE(contains(m[1], sum));
	/* A Locking SP already active is not activated again. */
	drive.calls.clear();
	drive.next_get = 0;
	drive.gets = {columns({{OPAL_LIFECYCLE, {0x09}}})};
	EXPECT_EQ(ioctl(OPAL_IOC_ACTIVATE_LSP, &act), -ENODEV);
	EXPECT_EQ(drive.methods().size(), 1u);

	struct opal_session_info s = {};
	s.who = 2;
	s.opal_key = included_key("admin");
	drive.calls.clear();
	ASSERT_EQ(ioctl(OPAL_IOC_ACTIVATE_USER, &s), 0);
	m = drive.methods();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(object_of(m[0]), bytes8(user2));
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, 5, 1, OPAL_ENDNAME}));

	/* A secure erase generates a key for the range's media-key object. */
	s.who = 0;
	s.opal_key = included_key("admin", 3);
	drive.calls.clear();
	drive.next_get = 0;
	std::vector<u8> key_uid = {0xa8};
	key_uid.insert(key_uid.end(), media, media + 8);
	drive.gets = {columns({{OPAL_ACTIVEKEY, key_uid}})};
	ASSERT_EQ(ioctl(OPAL_IOC_SECURE_ERASE_LR, &s), 0);
	m = drive.methods();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(object_of(m[0]), bytes8(lr3));
	EXPECT_EQ(object_of(m[1]), bytes8(media));
	EXPECT_EQ(std::vector<u8>(m[1].begin() + 11, m[1].begin() + 19), bytes8(opalmethod[OPAL_GENKEY]));
	EXPECT_EQ(dev->prev_data, nullptr);

	drive.calls.clear();
	ASSERT_EQ(ioctl(OPAL_IOC_ERASE_LR, &s), 0);
	m = drive.methods();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(object_of(m[0]), bytes8(lr3));
	EXPECT_EQ(std::vector<u8>(m[0].begin() + 11, m[0].begin() + 19), bytes8(opalmethod[OPAL_ERASE]));

	/* A range's setup: the global range sets only its locking. */
	struct opal_user_lr_setup lrs = {};
	lrs.range_start = 0x800;
	lrs.range_length = 0x100;
	lrs.RLE = 5;
	lrs.session.opal_key = included_key("admin", 3);
	drive.calls.clear();
	ASSERT_EQ(ioctl(OPAL_IOC_LR_SETUP, &lrs), 0);
	m = drive.methods();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, 3, 0x82, 0x08, 0x00, OPAL_ENDNAME, OPAL_STARTNAME, 4, 0x82, 0x01,
				    0x00, OPAL_ENDNAME, OPAL_STARTNAME, 5, 1, OPAL_ENDNAME, OPAL_STARTNAME, 6, 0,
				    OPAL_ENDNAME}));
	lrs.session.opal_key.lr = 0;
	drive.calls.clear();
	ASSERT_EQ(ioctl(OPAL_IOC_LR_SETUP, &lrs), 0);
	m = drive.methods();
	EXPECT_EQ(object_of(m.at(0)), bytes8(opaluid[OPAL_LOCKINGRANGE_GLOBAL]));
	EXPECT_FALSE(contains(m[0], {OPAL_STARTNAME, 3}));
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, 7, 0, OPAL_ENDNAME, OPAL_STARTNAME, 8, 0, OPAL_ENDNAME}));

	/* Enabling the shadow MBR sets done, then enable, in two sessions. */
	struct opal_mbr_data mbr = {};
	mbr.key = included_key("admin");
	mbr.enable_disable = OPAL_MBR_ENABLE;
	drive.calls.clear();
	ASSERT_EQ(ioctl(OPAL_IOC_ENABLE_DISABLE_MBR, &mbr), 0);
	m = drive.methods();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, OPAL_MBRDONE, 1, OPAL_ENDNAME}));
	EXPECT_TRUE(contains(m[1], {OPAL_STARTNAME, OPAL_MBRENABLE, 1, OPAL_ENDNAME}));
	EXPECT_EQ(drive.calls.size(), 6u);

	/* Revert of the Locking SP: keep the global key when asked; the drive
	 * ends the session. */
	for (u32 opt : {0u, (u32)OPAL_PRESERVE}) {
		struct opal_revert_lsp rev = {};
		rev.key = included_key("admin");
		rev.options = opt;
		drive.calls.clear();
		ASSERT_EQ(ioctl(OPAL_IOC_REVERT_LSP, &rev), 0);
		ASSERT_EQ(drive.calls.size(), 2u);
		EXPECT_EQ(object_of(drive.calls[1]), bytes8(opaluid[OPAL_THISSP_UID]));
		EXPECT_TRUE(contains(drive.calls[1], {OPAL_STARTNAME, 0x83, 0x06, 0x00, 0x00, (u8)(opt ? 1 : 0),
						      OPAL_ENDNAME}));
	}

	/* A refusal is the request's result, and the session is ended. */
	drive.fail_method = opalmethod[OPAL_ERASE];
	drive.fail_status = 1;
	drive.calls.clear();
	EXPECT_EQ(ioctl(OPAL_IOC_ERASE_LR, &s), 1);
	EXPECT_EQ(drive.calls.back()[0], OPAL_ENDOFSESSION);

	/* Discovery returns its length and copies what fits. */
	std::vector<u8> d(16);
	struct opal_discovery dq = {(u64)(uintptr_t)d.data(), d.size()};
	EXPECT_EQ(ioctl(OPAL_IOC_DISCOVERY, &dq), (int)opal2_drive().b.size());
	EXPECT_EQ(be32(d.data()), (u32)opal2_drive().b.size());
}

/* A new password becomes the boot PIN in the keyring. */
TEST_F(OpalFixture, ANewPasswordIsSentThenKept)
{
	struct opal_new_pw pw = {};
	pw.session.opal_key = included_key("old");
	pw.new_user_pw.opal_key = included_key("new");
	const int ret = ioctl(OPAL_IOC_SET_PW, &pw);
	const std::vector<std::vector<u8>> m = drive.methods();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(object_of(m[0]), bytes8(opaluid[OPAL_C_PIN_ADMIN1]));
	EXPECT_TRUE(contains(drive.calls[0], challenge("old")));
	EXPECT_TRUE(contains(m[0], {OPAL_STARTNAME, OPAL_PIN, 0xa3, 'n', 'e', 'w', OPAL_ENDNAME}));
	/* The host tests start no keyring: the key's update is the result. */
	EXPECT_EQ(ret, -ENOKEY);
}

} // namespace
