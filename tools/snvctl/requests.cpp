/*
 * Runs programs for other processes as children of the thread that serves a session, and holds the
 * requesting side too. serve_requests takes one request at a time; take_request checks the user
 * and spawns the child, and a lent thread waits for it and replies, so a long program does not
 * hold up the next request. close_requests comes last, since it joins those threads and frees the
 * server.
 */
#include "requests.h"

#include "exit_codes.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

namespace snvtools
{

struct RequestServer {
	Os *os = nullptr;
	int id = 0;
	int ch = -1;
	std::vector<LentThread *> waiters;
};

namespace
{

struct Job {
	Os *os;
	int child;
	Request req;
};

// The lent thread owns the job: it replies with the child's status and then frees it.
void wait_job(void *p)
{
	auto *job = static_cast<Job *>(p);
	job->os->channel_reply(job->req, job->os->wait_child(job->child), "");
	delete job;
}

/* The programs run with this process's identity and privileges: only root
 * and the user who started the session may ask for one. */
void take_request(RequestServer *rs, Request &req)
{
	Os &os = *rs->os;
	if (req.uid != 0 && req.uid != os.uid()) {
		*os.err << "snvctl: snv" << rs->id << ": refused a request of user " << req.uid << "\n";
		os.channel_reply(req, -1,
				 "only root and the user who started snv" + std::to_string(rs->id) +
					 " may have its server run programs");
		return;
	}
	*os.err << "snvctl: snv" << rs->id << ": running " << req.argv[0] << " for user " << req.uid << "\n";
	int child = os.spawn_child(req.argv, &req);
	if (child < 0) {
		os.channel_reply(req, -1, "cannot run " + req.argv[0] + ": " + std::strerror(-child));
		return;
	}
	rs->waiters.push_back(os.lend_thread(wait_job, new Job{&os, child, std::move(req)}));
}

} // namespace

RequestServer *open_requests(Os &os, int id)
{
	int ch = os.channel_open(id);
	if (ch < 0) {
		*os.err << "snvctl: snv" << id << ": no request channel (" << std::strerror(-ch)
			<< "): snvctl run and snvctl mount cannot reach this session\n";
		return nullptr;
	}
	return new RequestServer{&os, id, ch, {}};
}

void serve_requests(Os &os, RequestServer *rs, const std::function<bool()> &done)
{
	while (!done()) {
		if (!rs) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			continue;
		}
		Request req;
		// A result of 0 brings neither a request nor an error, so the loop simply gets back to
		// done().
		int r = os.channel_next(rs->ch, 100, req);
		if (r < 0) {
			*os.err << "snvctl: snv" << rs->id
				<< ": the request channel failed: " << std::strerror(-r) << "\n";
			// Clears the local pointer only: the loop goes on polling done(), and the caller's
			// pointer still lets close_requests clean up.
			rs = nullptr;
		} else if (r > 0) {
			take_request(rs, req);
		}
	}
}

void close_requests(Os &os, RequestServer *rs)
{
	if (!rs)
		return;
	os.channel_close(rs->ch, rs->id);
	for (LentThread *t : rs->waiters)
		os.join_thread(t);
	delete rs;
}

int request_program(Os &os, int id, const std::vector<std::string> &argv)
{
	std::string refusal;
	int r = os.channel_request(id, argv, 10.0, refusal);
	// Tested before the errno cases: take_request replies -1 when it refuses or cannot spawn, with
	// the reason in refusal.
	if (r == -1) {
		*os.err << "snvctl: the server of snv" << id << " refused: " << refusal << "\n";
		return EXIT_FAILED;
	}
	if (r < 0) {
		*os.err << "snvctl: no snvctl serves session " << id << " (" << std::strerror(-r) << ")\n";
		return r == -ENOENT || r == -ECONNREFUSED ? EXIT_NO_SESSION : EXIT_FAILED;
	}
	if (r != 0)
		*os.err << "snvctl: " << argv[0] << " exited with status " << r << "\n";
	return r;
}

} // namespace snvtools
