/* Host tests: the whole text of a sequential file, read through the real
 * engine (open, reads of a chosen size, release) as a reader would. */
#pragma once

#include <string>
#include <vector>

#include <korvu/fs.h>
#include <korvu/seq_file.h>

namespace host {

/* The seq_file cache, made once per test program. */
inline void seq_file_ready()
{
	static const bool ready = (seq_file_init(), true);
	(void)ready;
}

/* opener: the credentials the file is opened with (for producers that
 * ask about the opener), or NULL. */
inline std::string seq_read_text(const struct seq_operations *op, void *priv, const struct cred *opener = nullptr,
				 size_t chunk = 4096)
{
	struct file f = {};
	std::vector<char> buf(chunk);
	std::string out;
	loff_t pos = 0;
	ssize_t n;

	seq_file_ready();
	f.f_cred = opener;
	if (seq_open(&f, op))
		return "<seq_open failed>";
	((struct seq_file *)f.private_data)->private_ = priv;
	while ((n = seq_read(&f, buf.data(), chunk, &pos)) > 0)
		out.append(buf.data(), (size_t)n);
	if (n < 0)
		out += "<read error>";
	seq_release(nullptr, &f);
	return out;
}

} // namespace host
