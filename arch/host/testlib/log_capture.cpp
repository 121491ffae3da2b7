// Console sinks for host tests: every message also goes to stderr (so that
// death tests and failures show the kernel's own report), and LogCapture
// collects messages for assertions.
#include <cstdio>
#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <korvu/printk.h>

namespace {

void stderr_write(struct console *, const char *s, unsigned int n) { fwrite(s, 1, n, stderr); }

struct console stderr_console = {
	.name = "hoststderr",
	.write = stderr_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

struct StderrConsole {
	StderrConsole()
	{
		/* Quietly: every test program starts this way, and listing a
		 * program's tests must print nothing else. */
		int loglevel = console_loglevel;

		console_loglevel = 0;
		register_console(&stderr_console);
		console_loglevel = loglevel;
		// Coming back later must not replay the whole log.
		stderr_console.flags &= ~CON_PRINTBUFFER;
	}
} stderr_console_registration;

} // namespace

LogCapture::LogCapture()
{
	strcpy(con_.name, "capture");
	con_.write = write;
	con_.index = -1;
	con_.data = this;
	register_console(&con_);
	text_.clear();
}

LogCapture::~LogCapture() { unregister_console(&con_); }

std::string LogCapture::untimed() const
{
	std::string out;

	for (size_t pos = 0; pos < text_.size();) {
		size_t nl = text_.find('\n', pos), end = nl == std::string::npos ? text_.size() : nl + 1;
		std::string line = text_.substr(pos, end - pos);

		if (line.size() > 1 && line[0] == '[' && line.find("] ") != std::string::npos)
			line = line.substr(line.find("] ") + 2);
		out += line;
		pos = end;
	}
	return out;
}

void LogCapture::write(struct console *con, const char *s, unsigned int n)
{
	static_cast<LogCapture *>(con->data)->text_.append(s, n);
}

WithoutHostConsole::WithoutHostConsole() { unregister_console(&stderr_console); }

WithoutHostConsole::~WithoutHostConsole() { register_console(&stderr_console); }
