// Helpers of the log's host tests: the newest records, and a small ring
// of the test's own in place of the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../internal.h"

struct Record {
	struct printk_info info;
	std::string text;
};

// The newest finalized record of the log, or the one before it.
inline Record newest(u64 back = 1)
{
	Record rec{};
	struct printk_record r;
	char buf[2048];

	prb_rec_init_rd(&r, &rec.info, buf, sizeof(buf));
	EXPECT_TRUE(prb_read_valid(prb, prb_next_seq(prb) - back, &r));
	rec.text.assign(buf, std::min<size_t>(rec.info.text_len, sizeof(buf)));
	return rec;
}

// Points the log at a small ring of the test's own for a while.
struct SmallLog {
	SmallLog(unsigned text_bits, unsigned desc_bits)
		: text(1u << text_bits), descs(1u << desc_bits), infos(1u << desc_bits)
	{
		prb_init(&rb, text.data(), text_bits, descs.data(), desc_bits, infos.data());
		saved = prb;
		saved_len = log_buf_len;
		prb = &rb;
		log_buf_len = 1u << text_bits;
	}
	~SmallLog()
	{
		prb = saved;
		log_buf_len = saved_len;
	}

	std::vector<char> text;
	std::vector<struct prb_desc> descs;
	std::vector<struct printk_info> infos;
	struct printk_ringbuffer rb;
	struct printk_ringbuffer *saved;
	u32 saved_len;
};
