/*
 * Wraps a non-blocking IPv4 UDP socket and turns host names into addresses. Names are resolved
 * without DNS: dotted text is parsed directly, and other names are looked up in a hosts file.
 * Addresses and ports are in host byte order at this interface; MakeAddress, LocalPort and Receive
 * convert to and from network order. Open has to succeed before the other socket calls, which fail
 * while fd_ is negative. Sending and receiving return at once, so a caller that wants to wait for
 * data calls WaitReadable before Receive.
 */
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

constexpr char kHostsFile[] = "/etc/hosts";

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// `a` is a piece of a longer line without its own terminator, hence the explicit length.
bool EqualsNoCase(const char* a, size_t aLen, const std::string& b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line of a hosts file: an address followed by names; '#' starts a comment.
bool LineListsHost(const char* line, const std::string& host, uint32_t* address) {
  const char* end = line + std::strlen(line);
  const char* hash = std::strchr(line, '#');
  if (hash != nullptr) end = hash;
  const char* p = line;
  auto nextToken = [&](const char** start, size_t* len) {
    while (p < end && IsBlank(*p)) ++p;
    *start = p;
    while (p < end && !IsBlank(*p)) ++p;
    *len = static_cast<size_t>(p - *start);
    return *len > 0;
  };
  const char* tok;
  size_t len;
  if (!nextToken(&tok, &len)) return false;
  uint32_t lineAddress;
  if (!ParseDottedIpv4(std::string(tok, len), &lineAddress)) return false;  // IPv6 lines too
  // The first token was the address; each one after it is a name or alias of equal standing.
  while (nextToken(&tok, &len)) {
    if (EqualsNoCase(tok, len, host)) {
      *address = lineAddress;
      return true;
    }
  }
  return false;
}

// Call it directly after the send, before anything else can change errno. A full queue or lack of
// buffers is reported as kWouldBlock, so the caller can tell it from a lasting failure.
SendResult SendOutcome(ssize_t sent, size_t size) {
  if (sent >= 0) return static_cast<size_t>(sent) == size ? SendResult::kSent : SendResult::kFailed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::kWouldBlock;
  return SendResult::kFailed;
}

}  // namespace

uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Kept in 64 bits, so the deadline arithmetic in WaitReadable need not handle wrapping.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool ParseDottedIpv4(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    uint32_t number = 0;
    // Stopping after four digits keeps `number` at 9999 or less, so it cannot overflow, and still
    // lets the check below see that there were too many.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    value = (value << 8) | number;
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

std::string FormatIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool ResolveIpv4WithHostsFile(const std::string& host, const std::string& hostsFile, uint32_t* address) {
  if (host.empty() || address == nullptr) return false;
  // Text made only of digits and dots is never looked up as a name, so "1.2.3" fails without
  // opening the file.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return ParseDottedIpv4(host, address);
  FILE* f = std::fopen(hostsFile.c_str(), "re");
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
    size_t n = std::strlen(line);
    // A chunk without a newline before the end of the file means the line did not fit in the
    // buffer.
    if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
      // An overlong line: skip its remainder rather than read it as further lines.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    found = LineListsHost(line, host, address);
  }
  std::fclose(f);
  return found;
}

bool ResolveIpv4(const std::string& host, uint32_t* address) {
  return ResolveIpv4WithHostsFile(host, kHostsFile, address);
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open() {
  // Reopening drops the earlier descriptor, along with its binding and peer.
  Close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

bool UdpSocket::Bind(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa = MakeAddress(address, port);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

// Useful after binding to port 0, where the system picks the port.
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
  // For UDP this sends nothing; it fixes the peer that Send uses and limits Receive to datagrams
  // from that peer.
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
  const uint64_t deadline = MonotonicMilliseconds() + timeoutMs;
  for (;;) {
    // The remaining time is worked out again each round, so repeated signals cannot stretch the
    // wait past the deadline.
    uint64_t now = MonotonicMilliseconds();
    uint64_t left = now < deadline ? deadline - now : 0;
    pollfd p;
    p.fd = fd_;
    p.events = POLLIN;
    p.revents = 0;
    // poll takes an int and waits forever on a negative value, so the time is capped before the
    // cast.
    int r = ::poll(&p, 1, static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
    // A pending socket error counts as readable, so that the caller goes on to Receive and
    // collects it there.
    if (r > 0) return (p.revents & (POLLIN | POLLERR)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns the byte count, where 0 is an empty datagram, or -1 both when nothing is waiting and on
// an error. A datagram longer than `capacity` is cut and its remainder lost. The sender outputs
// may be null.
int64_t UdpSocket::Receive(void* dest, size_t capacity, uint32_t* fromAddress, uint16_t* fromPort) {
  if (fd_ < 0 || dest == nullptr) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  ssize_t n;
  do {
    n = ::recvfrom(fd_, dest, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (len >= sizeof(sa) && sa.sin_family == AF_INET) {
    if (fromAddress != nullptr) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
  }
  return n;
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the socket closed, so a second Close, including the destructor's, does not close a
    // descriptor number that may since have been reused.
    fd_ = -1;
  }
}

}  // namespace kaz::platform
