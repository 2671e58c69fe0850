// POSIX UDP sockets.
#if !defined(_WIN32)

#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kaz::platform {
namespace {

// Wraps one IPv4 datagram descriptor whose whole state is fd_, where a negative value means
// closed. Open creates the descriptor, Bind or Connect then fixes an endpoint, and the send, wait
// and receive calls move datagrams without blocking outside WaitReadable. Addresses and ports are
// in host order for callers and change to network order only at the system calls.
constexpr char kHostsFile[] = "/etc/hosts";

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// A datagram is sent whole, so a count other than `size` is a failure. errno is read here, so no
// other call may come between the send and this one.
SendResult SendOutcome(ssize_t sent, size_t size) {
  if (sent >= 0) return static_cast<size_t>(sent) == size ? SendResult::kSent : SendResult::kFailed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::kWouldBlock;
  return SendResult::kFailed;
}

}  // namespace

uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 345678901 ns give 2000 + 345 = 2345; the fraction is cut, not rounded.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool ResolveIpv4(const std::string& host, uint32_t* address) {
  return ResolveIpv4WithHostsFile(host, kHostsFile, address);
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open() {
  Close();
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

bool UdpSocket::Bind(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa = MakeAddress(address, port);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool UdpSocket::LocalPort(uint16_t* port) const {
  if (fd_ < 0 || port == nullptr) return false;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
  *port = ntohs(sa.sin_port);
  return true;
}

bool UdpSocket::Connect(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa = MakeAddress(address, port);
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

SendResult UdpSocket::Send(const void* data, size_t size) {
  if (fd_ < 0 || (data == nullptr && size != 0)) return SendResult::kFailed;
  return SendOutcome(::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT), size);
}

SendResult UdpSocket::SendTo(const void* data, size_t size, uint32_t address, uint16_t port) {
  if (fd_ < 0 || (data == nullptr && size != 0)) return SendResult::kFailed;
  sockaddr_in sa = MakeAddress(address, port);
  return SendOutcome(::sendto(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)),
                     size);
}

bool UdpSocket::WaitReadable(uint32_t timeoutMs) {
  if (fd_ < 0) return false;
  // The deadline is fixed once, so interrupted polls do not extend the wait: a signal 30 ms into a
  // 100 ms wait leaves 70 ms for the next poll.
  const uint64_t deadline = MonotonicMilliseconds() + timeoutMs;
  for (;;) {
    uint64_t now = MonotonicMilliseconds();
    uint64_t left = now < deadline ? deadline - now : 0;
    pollfd p;
    p.fd = fd_;
    p.events = POLLIN;
    p.revents = 0;
    int r = ::poll(&p, 1, static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
    // POLLERR counts as readable so that the caller goes on to Receive, which collects the pending
    // error.
    if (r > 0) return (p.revents & (POLLIN | POLLERR)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int64_t UdpSocket::Receive(void* dest, size_t capacity, uint32_t* fromAddress, uint16_t* fromPort) {
  if (fd_ < 0 || dest == nullptr) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  ssize_t n;
  do {
    n = ::recvfrom(fd_, dest, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // Without a complete IPv4 sender address the caller's variables keep their old values.
  if (len >= sizeof(sa) && sa.sin_family == AF_INET) {
    if (fromAddress != nullptr) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
  }
  return n;
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Forgetting the number makes a second Close do nothing; the system may already have given
    // that number to another file.
    fd_ = -1;
  }
}

}  // namespace kaz::platform

#endif  // !_WIN32
