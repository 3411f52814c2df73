// SPDX-License-Identifier: GPL-2.0
/* The kernel log: every printk line with its level. */
#include "sim_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim
{
namespace
{

/* The kernel keeps at most this much text of one message. */
constexpr size_t LOG_LINE_MAX = 992;
// Used when the format carries no level digit in its prefix.
constexpr int DEFAULT_LEVEL = 4;

/* lock guards everything. open: the last line had no newline yet, so a
 * KERN_CONT message continues it. */
struct Klog {
	std::mutex lock;
	std::vector<LogLine> lines;
	bool open = false;
	// -1 until the first printk reads the environment, then 0 or 1; clearing the log leaves it
	// alone.
	int echo = -1;
};

Klog &klog_state()
{
	static Klog *k = new Klog;
	return *k;
}

} // namespace

std::vector<LogLine> klog()
{
	Klog &k = klog_state();
	std::lock_guard<std::mutex> g(k.lock);
	// A copy, so the caller can walk it while other threads keep logging.
	return k.lines;
}

void klog_clear()
{
	Klog &k = klog_state();
	std::lock_guard<std::mutex> g(k.lock);
	k.lines.clear();
	k.open = false;
}

void klog_reset()
{
	klog_clear();
}

bool klog_contains(std::string_view text)
{
	return klog_count(text) > 0;
}

// Counts lines, not occurrences: a line holding text twice adds one.
size_t klog_count(std::string_view text)
{
	Klog &k = klog_state();
	std::lock_guard<std::mutex> g(k.lock);
	size_t n = 0;
	for (const LogLine &l : k.lines)
		if (l.text.find(text) != std::string::npos)
			n++;
	return n;
}

} // namespace sim

using namespace sim;

extern "C" int kapi_printk(const char *fmt, ...)
{
	int level = DEFAULT_LEVEL;
	bool cont = false;
	// Each prefix is \001 plus one character. They may be stacked, and the last digit wins: \001 4
	// \001 c gives level 4 and a continuation.
	while (fmt[0] == '\001' && fmt[1]) {
		char c = fmt[1];
		if (c >= '0' && c <= '7')
			level = c - '0';
		else if (c == 'c')
			cont = true;
		fmt += 2;
	}
	char buf[LOG_LINE_MAX + 1];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	// vsnprintf returns the untruncated length, so n may exceed buf: for 1500, 992 characters are
	// kept.
	std::string text(buf, std::min((size_t)n, LOG_LINE_MAX));

	Klog &k = klog_state();
	std::lock_guard<std::mutex> g(k.lock);
	if (k.echo < 0) {
		const char *e = std::getenv("SNV_SIM_KLOG");
		k.echo = e && *e == '1';
	}
	size_t pos = 0;
	bool first = true;
	// "a\nb" stores "a" and "b" and leaves the log open; "a\n" stores just "a", since pos then
	// equals the size.
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		std::string piece = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		// Only the first piece can continue the open line, which keeps the level it started with.
		if (first && cont && k.open && !k.lines.empty()) {
			k.lines.back().text += piece;
		} else {
			k.lines.push_back({level, piece});
		}
		if (k.echo)
			std::fprintf(stderr, "<%d>%s\n", k.lines.back().level, k.lines.back().text.c_str());
		first = false;
		k.open = nl == std::string::npos;
		pos = nl == std::string::npos ? text.size() : nl + 1;
	}
	// The length after truncation, without the level prefixes.
	return (int)text.size();
}
