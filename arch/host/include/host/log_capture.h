/* Host tests: collect what the kernel prints while an instance lives. */
#pragma once

#include <string>

#include <korvu/console.h>

class LogCapture {
public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	const std::string &text() const { return text_; }
	/* The text without each line's "[    0.000000] " time stamp. */
	std::string untimed() const;
	struct console *console() { return &con_; }
	void clear() { text_.clear(); }

private:
	static void write(struct console *con, const char *s, unsigned int n);
	struct console con_ {};
	std::string text_;
};

/* Takes the host's stderr console away for a while, for tests of the rules
 * that depend on which consoles exist (boot consoles are refused once a real
 * one is registered). */
class WithoutHostConsole {
public:
	WithoutHostConsole();
	~WithoutHostConsole();
};
