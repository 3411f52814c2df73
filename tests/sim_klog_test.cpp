/* The simulated kernel's log: levels, lines and continuation. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Turns each log entry into its level, a space and its text, so one comparison covers the order,
// level and content of all lines.
std::vector<std::string> lines()
{
	std::vector<std::string> out;
	for (const sim::LogLine &l : sim::klog())
		out.push_back(std::to_string(l.level) + " " + l.text);
	return out;
}

TEST(SimKlog, printk_strips_the_level_and_splits_lines)
{
	sim::reset();
	// The level prefix is not counted, the newline is: "snv: ERROR: code -5" has 19 characters,
	// which makes 20.
	EXPECT_EQ(kapi_printk(KAPI_KERN_ERR "%s: ERROR: code %d\n", "snv", -5), 20) << "the length printed";
	kapi_printk("no level\n");
	kapi_printk(KAPI_KERN_INFO "two\nlines\n");
	kapi_printk(KAPI_KERN_WARNING "open ");
	kapi_printk(KAPI_KERN_SOH "c"
				  "continued\n");
	kapi_printk(KAPI_KERN_INFO "unfinished");
	kapi_printk(KAPI_KERN_INFO "not a continuation\n");
	EXPECT_EQ(lines(), (std::vector<std::string>{
				   "3 snv: ERROR: code -5",
				   "4 no level",
				   "6 two",
				   "6 lines",
				   "4 open continued",
				   "6 unfinished",
				   "6 not a continuation",
			   }));
	EXPECT_TRUE(sim::klog_contains("code -5"));
	// Counts matching lines, not occurrences: of the seven lines, only "two" has no n.
	EXPECT_EQ(sim::klog_count("n"), 6u) << "lines that contain the text";
	sim::klog_clear();
	EXPECT_TRUE(sim::klog().empty());
}

} // namespace
