/*
 * The request channel of a serving snvctl on a real system: a UNIX
 * seqpacket socket /run/snvctl/snvN.sock. One request is one packet: the
 * requester's working directory and the program's arguments, NUL-ended,
 * with its standard input, output and error attached (SCM_RIGHTS). The
 * answer is one packet: the status as an int, then the refusal's text.
 * Who asks is taken from the kernel (SO_PEERCRED), never from the packet.
 */
#include "channel_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace snvtools
{

namespace
{

constexpr const char *CHANNEL_DIR = "/run/snvctl";
constexpr std::size_t MAX_REQUEST = 64 * 1024;

struct Conn {
	int sock = -1;
	int fds[3] = {-1, -1, -1};
};

sockaddr_un channel_addr(int id)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/snv%d.sock", CHANNEL_DIR, id);
	return a;
}

void close_conn(Conn *c)
{
	for (int fd : c->fds)
		if (fd >= 0)
			close(fd);
	if (c->sock >= 0)
		close(c->sock);
	delete c;
}

void send_reply(int sock, int status, const std::string &refusal)
{
	std::string packet(sizeof(status), '\0');
	std::memcpy(packet.data(), &status, sizeof(status));
	packet += refusal;
	(void)send(sock, packet.data(), packet.size(), MSG_NOSIGNAL);
}

} // namespace

int posix_channel_open(int id)
{
	/* Only a directory of this user that nobody else may write in: a
	 * planted one could stand in for the socket. */
	if (mkdir(CHANNEL_DIR, 0755) != 0 && errno != EEXIST)
		return -errno;
	struct stat st {
	};
	if (lstat(CHANNEL_DIR, &st) != 0)
		return -errno;
	if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
		return -EPERM;
	sockaddr_un a = channel_addr(id);
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -errno;
	/* A server that died left its socket: the session id is ours now. */
	unlink(a.sun_path);
	if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || chmod(a.sun_path, 0600) != 0 ||
	    listen(s, 8) != 0) {
		int e = errno;
		close(s);
		unlink(a.sun_path);
		return -e;
	}
	return s;
}

void posix_channel_close(int ch, int id)
{
	close(ch);
	unlink(channel_addr(id).sun_path);
}

int posix_channel_next(int ch, int timeout_ms, Request &req)
{
	pollfd p{ch, POLLIN, 0};
	int n = poll(&p, 1, timeout_ms);
	if (n <= 0)
		return n < 0 && errno != EINTR ? -errno : 0;
	auto *c = new Conn;
	c->sock = accept4(ch, nullptr, nullptr, SOCK_CLOEXEC);
	if (c->sock < 0) {
		close_conn(c);
		return 0;
	}
	ucred cred{};
	socklen_t len = sizeof(cred);
	/* A requester that sends nothing must not hold the server up. */
	timeval tv{5, 0};
	setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	std::string buf(MAX_REQUEST, '\0');
	alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
	iovec iov{buf.data(), buf.size()};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	ssize_t got = getsockopt(c->sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
			      ? recvmsg(c->sock, &m, MSG_CMSG_CLOEXEC)
			      : -1;
	int nfds = 0;
	for (cmsghdr *h = got > 0 ? CMSG_FIRSTHDR(&m) : nullptr; h; h = CMSG_NXTHDR(&m, h)) {
		if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
			continue;
		int count = (int)((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		for (int i = 0; i < count; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
			if (nfds < 3)
				c->fds[nfds++] = fd;
			else
				close(fd);
		}
	}
	std::vector<std::string> fields;
	if (got > 0 && !(m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && buf[(std::size_t)got - 1] == '\0')
		for (std::size_t at = 0; at < (std::size_t)got;) {
			std::size_t end = buf.find('\0', at);
			fields.push_back(buf.substr(at, end - at));
			at = end + 1;
		}
	if (nfds != 3 || fields.size() < 2) {
		send_reply(c->sock, -1, "malformed request");
		close_conn(c);
		return 0;
	}
	req.uid = cred.uid;
	req.cwd = fields[0];
	req.argv.assign(fields.begin() + 1, fields.end());
	req.conn = c;
	return 1;
}

void posix_request_stdio(const Request &req, int fds[3])
{
	const Conn *c = static_cast<const Conn *>(req.conn);
	for (int i = 0; i < 3; i++)
		fds[i] = c->fds[i];
}

void posix_channel_reply(Request &req, int status, const std::string &refusal)
{
	auto *c = static_cast<Conn *>(req.conn);
	send_reply(c->sock, status, refusal);
	close_conn(c);
	req.conn = nullptr;
}

int posix_channel_request(int id, const std::vector<std::string> &argv, const std::string &cwd, double wait_s,
			  std::string &refusal)
{
	std::string packet = cwd + '\0';
	for (const std::string &a : argv)
		packet += a + '\0';
	if (packet.size() > MAX_REQUEST)
		return -E2BIG;
	sockaddr_un a = channel_addr(id);
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -errno;
	/* A server just started may not have its socket yet. */
	for (double waited = 0;; waited += 0.1) {
		if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
			break;
		int e = errno;
		if ((e != ENOENT && e != ECONNREFUSED) || waited >= wait_s) {
			close(s);
			return -e;
		}
		timespec ts{0, 100 * 1000 * 1000};
		nanosleep(&ts, nullptr);
	}
	int fds[3] = {0, 1, 2};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(fds))] = {};
	iovec iov{packet.data(), packet.size()};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	cmsghdr *h = CMSG_FIRSTHDR(&m);
	h->cmsg_level = SOL_SOCKET;
	h->cmsg_type = SCM_RIGHTS;
	h->cmsg_len = CMSG_LEN(sizeof(fds));
	std::memcpy(CMSG_DATA(h), fds, sizeof(fds));
	char reply[4096];
	ssize_t got = sendmsg(s, &m, MSG_NOSIGNAL) < 0 ? -1 : recv(s, reply, sizeof(reply), 0);
	int e = errno;
	close(s);
	if (got < (ssize_t)sizeof(int))
		return got < 0 ? -e : -EPROTO;
	int status;
	std::memcpy(&status, reply, sizeof(status));
	refusal.assign(reply + sizeof(status), (std::size_t)got - sizeof(status));
	return status;
}

} // namespace snvtools
