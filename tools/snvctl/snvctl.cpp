/*
 * snvctl: starts, serves, lists and stops snapshot sessions, and copies
 * snapshots into images. The I/O thread a session needs is one of this
 * process's threads, lent to the module through RunIOThread; the session
 * lives as long as that thread serves it. Meanwhile the thread that started
 * the session runs, as its own children, the programs that snvctl run and
 * snvctl mount ask for (requests.cpp).
 */
#include "snvctl.h"

#include "copy.h"
#include "ctl.h"
#include "exit_codes.h"
#include "ranges.h"
#include "requests.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>

namespace snvtools
{

namespace
{

/* The staging buffer lent with the I/O thread: the longest run of adjacent
 * requests the thread moves in one file operation. The module uses at most
 * 64 MiB and needs two blocks; 128 KiB covers two of the largest blocks. */
constexpr long STAGING_DEFAULT = 1L << 20;
// Both limits are themselves accepted: 128 << 10 is 131072 and 64 << 20 is 67108864, the figures
// snvctl_main prints when it refuses a size.
constexpr long STAGING_MIN = 128L << 10;
constexpr long STAGING_MAX = 64L << 20;

// Takes an error number of either sign, so -2 and 2 give the same text.
std::string errtext(long e)
{
	return std::strerror((int)(e < 0 ? -e : e));
}

// What one command run shares: the system interface, the control device and the common options.
// The destructor closes the device, so commands can return early at any point after open_ctl.
struct Tool {
	explicit Tool(Os &o) : os(o) {}
	Os &os;
	int ctl = -1;
	bool json = false;
	long staging = STAGING_DEFAULT;

	std::ostream &out() { return *os.out; }
	std::ostream &err() { return *os.err; }

	// Returns an exit code. The callers' "if (int rc = ...)" form counts on EXIT_OK being zero,
	// here and in the other helpers.
	int open_ctl()
	{
		ctl = os.ctl_open();
		if (ctl < 0) {
			err() << "snvctl: cannot open the control device: " << errtext(ctl)
			      << " (is the snvdriver module loaded?)\n";
			return EXIT_NO_CONTROL;
		}
		return EXIT_OK;
	}

	~Tool()
	{
		if (ctl >= 0)
			os.ctl_close(ctl);
	}
};

/* One session this process serves. */
struct Served {
	Os *os = nullptr;
	int ctl = -1;
	int id = -1;
	// Negative when there is no open backing file; release_served then leaves the path alone.
	int backing_fd = -1;
	std::string backing_path;
	UserMem staging{};
	UserMem thread_info{};
	LentThread *thread = nullptr;
	long io_result = 0;
	// Set by the I/O thread and polled by the thread in serve_requests, hence atomic.
	std::atomic<bool> ended{false};
	RequestServer *requests = nullptr;
};

// Body of the lent thread. p points at a Served in the starting command's stack frame, so that
// frame must not be left before the thread is joined.
void io_thread_main(void *p)
{
	auto *s = static_cast<Served *>(p);
	/* Returns only once the session has ended. */
	s->io_result = s->os->ctl_ioctl(s->ctl, IOCTL_RunIOThread, s->thread_info.addr);
	s->ended.store(true);
}

/* After the I/O thread has returned: the backing file means nothing any
 * more, so it goes. */
void release_served(Os &os, Served &s, bool report)
{
	// Programs run on request may still be using the snapshot; this waits for them before anything
	// else is released.
	close_requests(os, s.requests);
	s.requests = nullptr;
	if (s.backing_fd >= 0) {
		os.close_backing(s.backing_fd);
		std::error_code ec;
		// The size has to be read before the file is removed. The error_code overloads keep a file
		// that is already gone from throwing.
		auto size = std::filesystem::file_size(s.backing_path, ec);
		if (report && !ec)
			*os.err << "snvctl: snv" << s.id << ": backing file " << s.backing_path << " held "
				<< size << " bytes\n";
		std::filesystem::remove(s.backing_path, ec);
		s.backing_fd = -1;
	}
	if (s.staging.host)
		os.user_free(s.staging);
	if (s.thread_info.host)
		os.user_free(s.thread_info);
}

// Starts a session in four steps: the module creates it, the backing file is opened, the I/O
// thread is lent, and the module confirms that the thread is up. On EXIT_OK the caller owns a
// running s.thread and must join it and call release_served. On failure after the session was
// created, everything is undone here, so the caller has nothing to release.
int start_session(Tool &t, const std::string &device, const std::string &backing, bool track, Served &s)
{
	Os &os = t.os;
	DevNum dev;
	if (int e = os.stat_blockdev(device, dev)) {
		t.err() << "snvctl: " << device << ": "
			<< (e == -ENOTBLK ? std::string("not a block device") : errtext(e)) << "\n";
		return EXIT_NO_DEVICE;
	}
	snap_shot_request req{};
	req.major = (int)dev.major;
	req.minor = (int)dev.minor;
	req.mode = USER_SPACE_FILE | (track ? CHANGE_TRACKING : 0);
	std::string name = std::filesystem::path(device).filename().string();
	std::snprintf(req.device_name, sizeof(req.device_name), "%s", name.c_str());
	std::snprintf(req.device_path, sizeof(req.device_path), "%s", device.c_str());
	std::snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing.c_str());
	// snprintf cuts long strings silently, and a cut path would name another file, so these two
	// are refused. The test is >= because the terminating NUL takes one byte: a field of N bytes
	// holds N - 1 characters. The device name may be cut.
	if (backing.size() >= sizeof(req.backing_file) || device.size() >= sizeof(req.device_path)) {
		t.err() << "snvctl: path too long\n";
		return EXIT_USAGE;
	}
	long r = ctl_record(os, t.ctl, IOCTL_StartSN2, req);
	if (r != 0) {
		// The record is written back even on failure: this cause is told by req.id, not by r.
		if (req.id == -2) {
			t.err() << "snvctl: backing file " << backing
				<< " is in use by another running session\n";
			return EXIT_BACKING_IN_USE;
		}
		// Values below -1 are read as negative errnos. A plain -1 carries no reason, so the
		// message points to the kernel log.
		if (r < -1)
			t.err() << "snvctl: cannot start a snapshot of " << device << ": " << errtext(r)
				<< "\n";
		else
			t.err() << "snvctl: the module refused a snapshot of " << device << " ("
				<< req.active_sessions << " sessions running; the kernel log says why)\n";
		return EXIT_FAILED;
	}
	s.os = &os;
	s.ctl = t.ctl;
	s.id = req.id;

	/* The module names the file after the session; that name is the one
	 * the I/O thread is given. */
	std::string full;
	// If the module does not give the name, it is rebuilt: base /b/x and session 3 make
	// /b/x.cow_snv3.
	if (ctl_string(os, t.ctl, IOCTL_GetBackingFile, s.id, full) != 0 || full.empty())
		full = backing + ".cow_snv" + std::to_string(s.id);
	s.backing_path = full;
	s.backing_fd = os.open_backing(full);
	if (s.backing_fd >= 0) {
		// Each buffer has two views: host is where this process writes, addr is what the module is
		// handed. Both must stay allocated until the I/O thread has been joined.
		s.staging = os.user_alloc((std::size_t)t.staging);
		s.thread_info = os.user_alloc(sizeof(q2_thread_info));
		q2_thread_info ti{};
		ti.id = 1;
		ti.session_id = s.id;
		ti.file_fd = s.backing_fd;
		ti.buffer_size = (int)t.staging;
		ti.user_addr = s.staging.addr;
		// The record must be complete before the thread is lent, because the thread passes its
		// address to the module at once.
		std::memcpy(s.thread_info.host, &ti, sizeof(ti));
		s.thread = os.lend_thread(io_thread_main, &s);
		snap_shot_request wait{};
		wait.id = s.id;
		if (ctl_record(os, t.ctl, IOCTL_ThreadWaitTimeout, wait) == 0) {
			std::string error;
			// A thread that came up does not prove a healthy session: it may have failed
			// meanwhile, so success also needs an empty error text.
			ctl_string(os, t.ctl, IOCTL_GetSessionError, s.id, error);
			if (error.empty()) {
				// This may be null; the session still counts as started, and serve_requests then
				// just waits.
				s.requests = open_requests(os, s.id);
				os.session_started(s.id);
				return EXIT_OK;
			}
			t.err() << "snvctl: snv" << s.id << " failed as it started: " << error << "\n";
		} else {
			t.err() << "snvctl: the I/O thread of snv" << s.id << " did not come up\n";
		}
	} else {
		t.err() << "snvctl: cannot create backing file " << full << ": " << errtext(s.backing_fd)
			<< "\n";
	}
	/* Without a serving thread the session must not stay. */
	snap_shot_request down{};
	down.id = s.id;
	ctl_record(os, t.ctl, IOCTL_NoThreadShutdown, down);
	snap_shot_request stop{};
	stop.id = s.id;
	ctl_record(os, t.ctl, IOCTL_StopSN, stop);
	if (s.thread)
		os.join_thread(s.thread);
	s.thread = nullptr;
	release_served(os, s, false);
	return EXIT_FAILED;
}

// Ends a session this process serves and cleans up after it. The exit code reports the first stop
// attempt, so it is EXIT_FAILED even if the session is later stopped by someone else.
int stop_served(Tool &t, Served &s)
{
	snap_shot_request req{};
	req.id = s.id;
	long r = ctl_record(t.os, t.ctl, IOCTL_StopSN, req);
	if (r != 0)
		/* The session must not lose its server: keep serving until
		 * whoever holds the device lets go and stops it. */
		t.err() << "snvctl: cannot stop snv" << s.id << ": " << snap_device_path(s.id)
			<< " is still in use; serving it until it is released and stopped with: snvctl stop "
			<< s.id << "\n";
	// Returns when the session has ended, whether through the stop above or a later one from
	// another process.
	t.os.join_thread(s.thread);
	s.thread = nullptr;
	release_served(t.os, s, true);
	return r == 0 ? EXIT_OK : EXIT_FAILED;
}

// Looks a session up by asking for its device path, which the caller gets in device as a
// by-product.
int session_exists(Tool &t, int id, std::string &device)
{
	if (ctl_string(t.os, t.ctl, IOCTL_GetDevPath, id, device) != 0) {
		t.err() << "snvctl: no session " << id << "\n";
		return EXIT_NO_SESSION;
	}
	return EXIT_OK;
}

// Gathers one session's facts: numbers come from the list entry, strings from one query each by
// id. The table and the status text are built from it too, so they agree with the JSON output.
nlohmann::json session_json(Tool &t, const session_list &e)
{
	std::string device, backing, error;
	ctl_string(t.os, t.ctl, IOCTL_GetDevPath, e.id, device);
	ctl_string(t.os, t.ctl, IOCTL_GetBackingFile, e.id, backing);
	ctl_string(t.os, t.ctl, IOCTL_GetSessionError, e.id, error);
	// The ull factor makes the sums at least 64 bits wide: 2 s and 5 ns give 2000000005.
	return {{"id", e.id},
		{"snapshot", snap_device_path(e.id)},
		{"device", device},
		{"backing_file", backing},
		{"time", e.time},
		{"block_size", e.block_size},
		{"tracking", (e.mode & CHANGE_TRACKING) != 0},
		{"error", error},
		{"freeze_wait_ns", e.sec_get_freez * 1000000000ull + e.nsec_get_freez},
		{"frozen_ns", e.sec_froze * 1000000000ull + e.nsec_froze}};
}

// Asks for the number of sessions, then has the module fill an array of that size. The two calls
// are separate, so the set of sessions can change in between; count stays the bound for both the
// request and the scan.
int list_sessions(Tool &t, std::vector<session_list> &entries)
{
	int count = 0;
	if (ctl_record(t.os, t.ctl, IOCTL_GetSNListCount, count) != 0 || count < 0) {
		t.err() << "snvctl: the module did not tell the number of sessions\n";
		return EXIT_FAILED;
	}
	entries.clear();
	if (count == 0)
		return EXIT_OK;
	UserMem array = t.os.user_alloc(sizeof(session_list) * (std::size_t)count);
	session_list_request req{};
	req.size = count;
	// The module gets addr in the pointer field; this process reads the result through array.host
	// instead.
	req.sl = reinterpret_cast<session_list *>(array.addr);
	long r = ctl_record(t.os, t.ctl, IOCTL_GetSNList2, req);
	if (r == 0) {
		auto *sl = static_cast<session_list *>(array.host);
		/* A session stopped meanwhile leaves a zeroed entry. */
		for (int i = 0; i < count; i++)
			if (sl[i].id > 0)
				entries.push_back(sl[i]);
	}
	// Freed before r is tested, so that the failure path releases it too.
	t.os.user_free(array);
	if (r != 0) {
		t.err() << "snvctl: the module did not list its sessions\n";
		return EXIT_FAILED;
	}
	return EXIT_OK;
}

int cmd_version(Tool &t)
{
	if (int rc = t.open_ctl())
		return rc;
	version_info v{};
	if (ctl_record(t.os, t.ctl, IOCTL_GetVersion, v) != 0) {
		t.err() << "snvctl: the module did not tell its version\n";
		return EXIT_FAILED;
	}
	// The module's version comes from the running module, the tool's from constants compiled in,
	// so the two can differ.
	std::string module = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
			     std::to_string(v.maint) + "." + std::to_string(v.build);
	std::string tool = std::to_string(SNV_VERSION_MAJOR) + "." + std::to_string(SNV_VERSION_MINOR) + "." +
			   std::to_string(SNV_VERSION_MAINT) + "." + std::to_string(SNV_VERSION_BUILD);
	if (t.json)
		t.out() << nlohmann::json{{"module", module}, {"tool", tool}}.dump() << "\n";
	else
		t.out() << "snvdriver " << module << "\nsnvctl " << tool << "\n";
	return EXIT_OK;
}

int cmd_list(Tool &t)
{
	if (int rc = t.open_ctl())
		return rc;
	std::vector<session_list> entries;
	if (int rc = list_sessions(t, entries))
		return rc;
	if (t.json) {
		nlohmann::json all = nlohmann::json::array();
		for (const session_list &e : entries)
			all.push_back(session_json(t, e));
		t.out() << all.dump() << "\n";
		return EXIT_OK;
	}
	// setw pads but never cuts: a device path of 20 or more characters pushes the later columns to
	// the right. The width lasts for one item only, so it is repeated, while std::left stays in
	// force.
	t.out() << std::left << std::setw(4) << "ID" << std::setw(12) << "SNAPSHOT" << std::setw(20)
		<< "DEVICE" << std::setw(6) << "CBT"
		<< "BACKING FILE / ERROR\n";
	for (const session_list &e : entries) {
		nlohmann::json j = session_json(t, e);
		std::string error = j["error"];
		t.out() << std::left << std::setw(4) << e.id << std::setw(12)
			<< j["snapshot"].get<std::string>() << std::setw(20) << j["device"].get<std::string>()
			<< std::setw(6) << ((e.mode & CHANGE_TRACKING) ? "yes" : "no")
			<< j["backing_file"].get<std::string>() << (error.empty() ? "" : "  ERROR: " + error)
			<< "\n";
	}
	return EXIT_OK;
}

// Reports one session; the exit code carries its health as well, EXIT_FAILED when the session has
// an error text, with or without --json.
int cmd_status(Tool &t, int id)
{
	if (int rc = t.open_ctl())
		return rc;
	std::string device;
	if (int rc = session_exists(t, id, device))
		return rc;
	std::vector<session_list> entries;
	if (int rc = list_sessions(t, entries))
		return rc;
	// If the session ends between the lookup and the listing, no entry matches; the preset id
	// still lets session_json ask about the right session, with the numbers left at zero.
	session_list entry{};
	entry.id = id;
	for (const session_list &e : entries)
		if (e.id == id)
			entry = e;
	nlohmann::json j = session_json(t, entry);
	if (t.json) {
		t.out() << j.dump() << "\n";
	} else {
		std::string error = j["error"];
		t.out() << "session:      " << id << "\n"
			<< "snapshot:     " << j["snapshot"].get<std::string>() << "\n"
			<< "device:       " << j["device"].get<std::string>() << "\n"
			<< "backing file: " << j["backing_file"].get<std::string>() << "\n"
			<< "tracking:     " << (j["tracking"].get<bool>() ? "yes" : "no") << "\n"
			<< "error:        " << (error.empty() ? "none" : error) << "\n";
	}
	std::string error = j["error"];
	return error.empty() ? EXIT_OK : EXIT_FAILED;
}

// Starts a session and stays in the foreground as its server until the I/O thread returns, which
// happens when another process stops the session.
int cmd_start(Tool &t, const std::string &device, const std::string &backing, bool track)
{
	if (int rc = t.open_ctl())
		return rc;
	Served s;
	if (int rc = start_session(t, device, backing, track, s))
		return rc;
	if (t.json)
		t.out() << nlohmann::json{{"id", s.id}, {"snapshot", snap_device_path(s.id)}}.dump() << "\n";
	else
		t.out() << s.id << " " << snap_device_path(s.id) << "\n";
	// The process now serves for as long as the session lives; without the flush, a script reading
	// the id through a pipe would not see it until the end.
	t.out().flush();
	t.err() << "snvctl: only this process and its children may open " << snap_device_path(s.id)
		<< "; from another shell use: snvctl mount " << s.id << " DIR, or snvctl run " << s.id
		<< " -- PROGRAM ARGS...\n";
	/* Serve until someone stops the session (snvctl stop ID). */
	serve_requests(t.os, s.requests, [&] { return s.ended.load(); });
	// ended is the last thing the thread sets, so this join is short. It must precede
	// release_served, which frees the memory the thread was given.
	t.os.join_thread(s.thread);
	s.thread = nullptr;
	release_served(t.os, s, true);
	t.err() << "snvctl: snv" << s.id << " ended\n";
	return EXIT_OK;
}

int cmd_stop(Tool &t, int id)
{
	if (int rc = t.open_ctl())
		return rc;
	// Fetched before the stop, since the message afterwards names the device and the session can
	// no longer be asked.
	std::string device;
	if (int rc = session_exists(t, id, device))
		return rc;
	snap_shot_request req{};
	req.id = id;
	if (ctl_record(t.os, t.ctl, IOCTL_StopSN, req) != 0) {
		t.err() << "snvctl: cannot stop snv" << id << ": " << snap_device_path(id)
			<< " is still in use (unmount or close it first)\n";
		return EXIT_FAILED;
	}
	t.out() << "stopped snv" << id << " of " << device << "\n";
	return EXIT_OK;
}

// Takes a snapshot, runs the program against it and stops the session whatever the program's
// outcome. program is a copy because its placeholders are replaced in place.
int cmd_backup(Tool &t, const std::string &device, const std::string &backing, bool track,
	       std::vector<std::string> program)
{
	if (int rc = t.open_ctl())
		return rc;
	Served s;
	if (int rc = start_session(t, device, backing, track, s))
		return rc;
	std::string snap = snap_device_path(s.id);
	// Replaces each {snap} in each argument; 6 is the placeholder's length. In "if={snap}" the
	// match is at 3, and the search resumes there, on the inserted path, which holds no
	// placeholder of its own.
	for (std::string &arg : program)
		for (std::size_t at = arg.find("{snap}"); at != std::string::npos;
		     at = arg.find("{snap}", at))
			arg.replace(at, 6, snap);
	t.err() << "snvctl: snapshot of " << device << " is " << snap << "\n";
	// Spawned from this thread, which started the session: only its descendants may open the
	// snapshot device.
	int status = t.os.spawn_child(program, nullptr);
	if (status >= 0) {
		// Lives on this stack frame and is shared with the waiter, so the join below must come
		// before the block ends.
		struct Wait {
			Os *os;
			int child;
			int status = -1;
			std::atomic<bool> done{false};
		} w{&t.os, status};
		// wait_child blocks, so a second thread does it while this one keeps answering snvctl run
		// and snvctl mount requests.
		LentThread *waiter = t.os.lend_thread(
			[](void *p) {
				auto *w = static_cast<Wait *>(p);
				w->status = w->os->wait_child(w->child);
				// Set after status, so that whoever sees done also finds the final status.
				w->done.store(true);
			},
			&w);
		serve_requests(t.os, s.requests, [&] { return w.done.load(); });
		t.os.join_thread(waiter);
		status = w.status;
	}
	if (status < 0)
		t.err() << "snvctl: cannot run " << program[0] << ": " << errtext(status) << "\n";
	// Comes before the returns below, so a program that failed or could not be run does not leave
	// the session behind.
	int rc = stop_served(t, s);
	if (status < 0)
		return EXIT_FAILED;
	if (status != 0)
		t.err() << "snvctl: " << program[0] << " exited with status " << status << "\n";
	// The program's own status wins: 3 is returned as 3 even if the stop failed, and the stop's
	// result counts only after a status of 0.
	return status != 0 ? status : rc;
}

int cmd_mount(Tool &t, int id, const std::string &dir)
{
	std::string cwd = t.os.cwd();
	// Another process runs the mount, so a relative DIR is resolved against the caller's directory
	// here: /home/u and mnt give /home/u/mnt. The slash test keeps / and mnt from becoming //mnt.
	std::string where = !dir.empty() && dir[0] == '/' ? dir : cwd + (cwd.back() == '/' ? "" : "/") + dir;
	return request_program(t.os, id, {"mount", "-o", "ro", snap_device_path(id), where});
}

int cmd_copy(Tool &t, const std::string &snapdev, const std::string &image)
{
	CopyStats stats;
	int rc = copy_full(t.os, snapdev, image, stats);
	/* With "-" the image is standard output: the report goes aside. */
	if (rc == EXIT_OK)
		(image == "-" ? t.err() : t.out())
			<< "copied " << stats.bytes << " bytes from " << snapdev << " to " << image << " in "
			<< std::fixed << std::setprecision(3) << stats.seconds << " s\n";
	return rc;
}

/* A list made for another device would patch the wrong blocks: when the
 * snapshot is one of ours, its origin must be the list's device. */
int check_origin(Tool &t, const std::string &snapdev, const RangeList &list)
{
	std::string prefix = "/dev/snv";
	if (snapdev.rfind(prefix, 0) != 0)
		return EXIT_OK;
	// Reads the digits after the prefix: /dev/snv3 gives 3.
	int id = std::atoi(snapdev.c_str() + prefix.size());
	// The check needs the module's answer; where the origin cannot be learnt, here or below, the
	// copy is not held back.
	if (t.open_ctl() != EXIT_OK)
		return EXIT_OK;
	std::string origin;
	DevNum dev;
	if (ctl_string(t.os, t.ctl, IOCTL_GetDevPath, id, origin) != 0 ||
	    t.os.stat_blockdev(origin, dev) != 0)
		return EXIT_OK;
	if (dev.major != list.major || dev.minor != list.minor) {
		t.err() << "snvctl: the range list is for device " << list.major << ":" << list.minor
			<< " but " << snapdev << " is a snapshot of " << origin << " (" << dev.major << ":"
			<< dev.minor << ")\n";
		return EXIT_UNSAFE;
	}
	return EXIT_OK;
}

// Applies the changed ranges to a base image. The arguments, the list and the list's device are
// checked in that order before either copy function is called, so a refusal leaves the images
// untouched.
int cmd_incremental(Tool &t, const std::string &snapdev, const std::string &base, const std::string &ranges,
		    const std::string &out_image, bool in_place)
{
	// Exactly one of the two forms must be given. With both, true differs from false; with
	// neither, false differs from true; each is a usage error.
	if (in_place != out_image.empty()) {
		t.err() << "snvctl: incremental takes OUT_IMAGE, or --in-place without it\n";
		return EXIT_USAGE;
	}
	RangeList list;
	std::string error;
	if (!read_range_list(ranges, list, error)) {
		t.err() << "snvctl: " << error << "\n";
		return EXIT_UNSAFE;
	}
	if (int rc = check_origin(t, snapdev, list))
		return rc;
	CopyStats stats;
	int rc = in_place ? copy_in_place(t.os, snapdev, base, list, stats)
			  : copy_incremental(t.os, snapdev, base, list, out_image, stats);
	if (rc == EXIT_OK)
		t.out() << "copied " << stats.bytes << " changed bytes in " << list.ranges.size()
			<< " ranges from " << snapdev << (in_place ? " onto " : " onto a copy of ") << base
			<< (in_place ? std::string() : " as " + out_image) << "\n";
	return rc;
}

int cmd_set_request_fn(Tool &t)
{
	// Looked up before the control device is opened, so a hidden symbol is reported even when the
	// module is not loaded.
	unsigned long addr = t.os.kernel_symbol("blk_mq_submit_bio");
	if (addr == 0) {
		t.err() << "snvctl: blk_mq_submit_bio not found in the kernel's symbol table (run as root; "
			   "kptr_restrict hides addresses from others)\n";
		return EXIT_FAILED;
	}
	if (int rc = t.open_ctl())
		return rc;
	long r = ctl_record(t.os, t.ctl, IOCTL_SetDefaultRequestFnAbs, addr);
	if (r != 0) {
		// std::hex sticks to the stream, so std::dec is needed before anything decimal is printed.
		t.err() << "snvctl: the module refused blk_mq_submit_bio at 0x" << std::hex << addr
			<< std::dec << ": " << errtext(r) << "\n";
		return EXIT_FAILED;
	}
	t.out() << "default request function: blk_mq_submit_bio at 0x" << std::hex << addr << std::dec
		<< "\n";
	return EXIT_OK;
}

int cmd_unload(Tool &t)
{
	if (int rc = t.open_ctl())
		return rc;
	long r = t.os.ctl_ioctl(t.ctl, IOCTL_Unload, 0);
	if (r != 0) {
		t.err() << "snvctl: the module could not stop every session (one is still in use)\n";
		return EXIT_FAILED;
	}
	t.out() << "every session stopped; the module takes no new ones and can be removed\n";
	return EXIT_OK;
}

} // namespace

// Declares the commands, parses the line into the locals below and calls one cmd_ function.
// Commands share variables such as id and device, which works because exactly one subcommand is
// accepted per run.
int snvctl_main(Os &os, const std::vector<std::string> &argv)
{
	CLI::App app{"snvctl: copy-on-write snapshots of block devices", "snvctl"};
	app.require_subcommand(1);
	Tool t(os);
	std::string device, backing, snapdev, image, base, ranges, out_image;
	std::vector<std::string> program;
	bool track = false, in_place = false;
	int id = 0;

	auto *version = app.add_subcommand("version", "versions of the module and the tool");
	version->add_flag("--json", t.json, "print JSON");
	auto *list = app.add_subcommand("list", "list the running sessions");
	list->add_flag("--json", t.json, "print JSON");
	auto *status = app.add_subcommand("status", "one session: device, backing file, error");
	status->add_option("ID", id, "session id")->required();
	status->add_flag("--json", t.json, "print JSON");
	auto *start = app.add_subcommand("start", "start a snapshot and serve it until it is stopped");
	start->add_option("DEVICE", device, "block device to snapshot")->required();
	start->add_option("--backing", backing, "backing file base path (not on DEVICE)")->required();
	start->add_flag("--track", track, "track changed blocks for incrementals");
	start->add_flag("--json", t.json, "print JSON");
	std::string staging_help = "the I/O thread's staging buffer, 128K to 64M (default 1M)";
	// With false, K means 1024, not 1000: 128K becomes 131072, just the smallest size accepted.
	start->add_option("--staging", t.staging, staging_help)->transform(CLI::AsSizeValue(false));
	auto *stop = app.add_subcommand("stop", "stop a session");
	stop->add_option("ID", id, "session id")->required();
	auto *backup =
		app.add_subcommand("backup", "snapshot DEVICE while PROGRAM runs ({snap}: the snapshot)");
	backup->add_option("DEVICE", device, "block device to snapshot")->required();
	backup->add_option("--backing", backing, "backing file base path (not on DEVICE)")->required();
	backup->add_flag("--track", track, "track changed blocks for incrementals");
	backup->add_option("--staging", t.staging, staging_help)->transform(CLI::AsSizeValue(false));
	backup->add_option("PROGRAM", program, "program and arguments, after --")->required();
	auto *run = app.add_subcommand("run", "have session ID's server run PROGRAM as its child");
	run->add_option("ID", id, "session id")->required();
	run->add_option("PROGRAM", program, "program and arguments, after --")->required();
	auto *mount =
		app.add_subcommand("mount", "have session ID's server mount its snapshot read-only on DIR");
	mount->add_option("ID", id, "session id")->required();
	// DIR is stored in image, which cmd_mount then receives as its directory.
	mount->add_option("DIR", image, "mount point")->required();
	auto *copy = app.add_subcommand("copy", "copy a snapshot device into a sparse image file");
	copy->add_option("SNAPDEV", snapdev, "snapshot device")->required();
	copy->add_option("IMAGE", image, "image file to write, - for standard output")->required();
	auto *incr = app.add_subcommand("incremental",
					"copy the changed ranges onto a copy of the base image, or onto it");
	incr->add_flag("--in-place", in_place, "update BASE_IMAGE itself (no OUT_IMAGE)");
	incr->add_option("SNAPDEV", snapdev, "snapshot device")->required();
	incr->add_option("BASE_IMAGE", base, "the previous image")->required();
	incr->add_option("RANGES", ranges, "changed-range list from cdp-agent")->required();
	incr->add_option("OUT_IMAGE", out_image, "image file to write");
	auto *setfn = app.add_subcommand("set-request-fn", "tell the module where blk_mq_submit_bio is");
	auto *unload = app.add_subcommand("unload", "stop every session so that the module can be removed");

	// Catches a mistyped command with a short message before the parser runs. Words starting with
	// a dash go through, so --help still reaches the parser.
	if (argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-') {
		bool known = false;
		// The empty filter yields all the declared subcommands; nothing has been parsed yet.
		for (const CLI::App *sub : app.get_subcommands({}))
			known = known || sub->get_name() == argv[1];
		if (!known) {
			*os.err << "snvctl: unknown command " << argv[1] << " (snvctl --help lists them)\n";
			return EXIT_USAGE;
		}
	}
	// The pointers refer to the strings in argv, which outlives the parse.
	std::vector<const char *> args;
	for (const std::string &a : argv)
		args.push_back(a.c_str());
	try {
		app.parse((int)args.size(), args.data());
	} catch (const CLI::ParseError &e) {
		// Help also arrives as an exception: exit prints it and returns 0, which becomes EXIT_OK.
		// Real parse errors become EXIT_USAGE.
		int rc = app.exit(e, *os.out, *os.err);
		return rc == 0 ? EXIT_OK : EXIT_USAGE;
	}

	// Runs for all commands, but the default of 1048576 lies within the limits, so it can only
	// fail where --staging was given.
	if (t.staging < STAGING_MIN || t.staging > STAGING_MAX) {
		*os.err << "snvctl: --staging " << t.staging
			<< " is outside 131072 (128K) to 67108864 (64M) bytes\n";
		return EXIT_USAGE;
	}
	// A subcommand object tests true when it was the one on the command line.
	if (*version)
		return cmd_version(t);
	if (*list)
		return cmd_list(t);
	if (*status)
		return cmd_status(t, id);
	if (*start)
		return cmd_start(t, device, backing, track);
	if (*stop)
		return cmd_stop(t, id);
	if (*backup)
		return cmd_backup(t, device, backing, track, program);
	if (*run)
		return request_program(os, id, program);
	if (*mount)
		return cmd_mount(t, id, image);
	if (*copy)
		return cmd_copy(t, snapdev, image);
	if (*incr)
		return cmd_incremental(t, snapdev, base, ranges, out_image, in_place);
	if (*setfn)
		return cmd_set_request_fn(t);
	if (*unload)
		return cmd_unload(t);
	return EXIT_USAGE;
}

} // namespace snvtools
