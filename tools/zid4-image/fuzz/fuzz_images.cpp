/*
 * Builds file system images in memory from one fixed source tree, and overwrites bytes in them as
 * a fuzzer's input directs. The tree is made once and lent to each build, with constant times and
 * UUID. A recipe can also have a committed transaction left in the journal for a replay to find.
 * Mutation works on a copy, so one base serves many inputs.
 */
#include "fuzz_images.h"

#include <cstring>
#include <memory>
#include <string>

#include "journal.h"
#include "mkfs.h"
#include "reader.h"

namespace zid4img {

namespace {

std::unique_ptr<SourceNode> entry(const std::string &name, uint16_t mode, const std::string &data = "")
{
	auto n = std::make_unique<SourceNode>();
	n->name = name;
	n->mode = mode;
	n->data = data;
	n->size = data.size();
	n->mtime = n->ctime = n->atime = 1700000000;
	return n;
}

std::unique_ptr<SourceNode> tree()
{
	auto root = entry("", S_DIR | 0755);
	root->add(entry("small", S_REG | 0644, "hello"));
	root->add(entry("medium", S_REG | 0644, std::string(3000, 'm')));
	SourceNode *frag = root->add(entry("frag", S_REG | 0644, std::string(40 * 1024, 'f')));
	// Twenty runs of 1024 bytes, one every 2048, leave a gap after each: the last covers bytes
	// 38912 to 39935 of 40960.
	for (int i = 0; i < 20; i++)
		frag->runs.push_back({(uint64_t)i * 2048, 1024});
	SourceNode *dir = root->add(entry("dir", S_DIR | 0755));
	for (int i = 0; i < 150; i++)
		dir->add(entry("name_" + std::to_string(i) + "_padding_padding", S_REG | 0600));
	dir->add(entry("long", S_LNK | 0777))->target = std::string(80, 'l');
	root->add(entry("short", S_LNK | 0777))->target = "small";
	root->add(entry("fifo", S_FIFO | 0644));
	SourceNode *dev = root->add(entry("null", S_CHR | 0644));
	dev->rdev_major = 1;
	dev->rdev_minor = 3;
	// The link_key shared with hard2 in dir makes the two names one hard-linked file.
	root->add(entry("hard1", S_REG | 0644, "linked"))->link_key = 7;
	dir->add(entry("hard2", S_REG | 0644, "linked"))->link_key = 7;
	for (const char *n : {"x1", "x2"})
		root->add(entry(n, S_REG | 0644, n))->xattrs.push_back({ZID4_XATTR_INDEX_USER, "v", std::string(300, 'v')});
	return root;
}

} // namespace

std::vector<FuzzBase> make_fuzz_bases(const std::vector<FuzzRecipe> &recipes)
{
	static auto src = tree();
	std::vector<FuzzBase> bases;
	for (const auto &r : recipes) {
		MakeOptions o;
		o.size = r.size;
		o.block_size = r.block_size;
		o.features.assign(r.features.begin(), r.features.end());
		o.uuid = "6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d";
		o.extended["time"] = "1700000000";
		// Small groups leave a 2 MiB image of 1024-byte blocks, 2048 in all, room for more than
		// one group.
		o.extended["blocks_per_group"] = r.block_size == 1024 ? "1024" : "8192";
		o.source = src.get();
		MemDevice dev(r.size);
		make_filesystem(dev, o);
		if (r.transaction) {
			Image img(dev);
			img.open();
			Journal j;
			j.open(img, nullptr);
			BeginOptions b;
			b.csum = "v3";
			journal_begin(j, b);
			journal_write(j, 600, std::vector<uint8_t>(r.block_size, 0x5A));
			if (r.revoke)
				journal_revoke(j, 601);
			journal_commit(j, 1700000100, 0);
		}
		bases.push_back({dev.data, r.block_size});
	}
	return bases;
}

std::vector<uint8_t> mutate_fuzz_base(const FuzzBase &base, const uint8_t *data, size_t size)
{
	std::vector<uint8_t> image = base.image;
	uint64_t blocks = image.size() / base.block_size;
	uint64_t meta = blocks < 400 ? blocks : 400;
	for (size_t at = 1; at + 5 <= size;) {
		uint64_t b = (data[at] | data[at + 1] << 8) % meta;
		uint32_t off = (data[at + 2] | data[at + 3] << 8) % base.block_size;
		size_t len = data[at + 4];
		at += 5;
		// A record cut off by the end of the input writes just the bytes that remain.
		if (len > size - at)
			len = size - at;
		// Keeps the write inside its block: with 1024-byte blocks, offset 1000 and length 200
		// leave 24 bytes.
		if (off + len > base.block_size)
			len = base.block_size - off;
		memcpy(image.data() + b * base.block_size + off, data + at, len);
		at += len;
	}
	return image;
}

} // namespace zid4img
