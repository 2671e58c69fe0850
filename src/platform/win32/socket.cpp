// UDP sockets through Winsock 2.
#if defined(_WIN32)

#include "platform/socket.h"

// <windows.h> first: the other system headers build on its types.
#include "platform/win32/windows_api.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

namespace kaz::platform {
namespace {

static_assert(sizeof(SOCKET) <= sizeof(int), "a 32-bit socket handle is kept in an int");

SOCKET Sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Winsock is started once per process and left running until the process ends: stopping it
// while a socket of another thread is open would break that socket.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

SendResult SendOutcome(int sent, size_t size) {
  if (sent != SOCKET_ERROR) return static_cast<size_t>(sent) == size ? SendResult::kSent : SendResult::kFailed;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAENOBUFS) return SendResult::kWouldBlock;
  return SendResult::kFailed;
}

std::string SystemHostsFile() {
  char dir[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryA(dir, sizeof(dir));
  if (n == 0 || n >= sizeof(dir)) return std::string();
  return std::string(dir, n) + "\\drivers\\etc\\hosts";
}

bool IsLocalhost(const std::string& host) {
  static const char kName[] = "localhost";
  if (host.size() != sizeof(kName) - 1) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

uint64_t MonotonicMilliseconds() { return ::GetTickCount64(); }

// The same rules as on POSIX (a dotted quad, else the hosts file), so that a name resolves alike
// on both systems; the system resolver's numeric forms such as "127.1" are not accepted. Windows'
// hosts file leaves "localhost" to the resolver (its line is commented out), so a name the file
// does not list is the loopback address when it is "localhost", as the resolver answers without
// asking the network.
bool ResolveIpv4(const std::string& host, uint32_t* address) {
  if (host.empty() || address == nullptr) return false;
  if (ResolveIpv4WithHostsFile(host, SystemHostsFile(), address)) return true;
  if (!IsLocalhost(host)) return false;
  *address = kLoopbackIpv4;
  return true;
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open() {
  Close();
  if (!StartWinsock()) return false;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return false;
  }
  fd_ = static_cast<int>(s);
  return fd_ >= 0;
}

bool UdpSocket::Bind(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa = MakeAddress(address, port);
  return ::bind(Sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool UdpSocket::LocalPort(uint16_t* port) const {
  if (fd_ < 0 || port == nullptr) return false;
  sockaddr_in sa;
  int len = sizeof(sa);
  if (::getsockname(Sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
  *port = ntohs(sa.sin_port);
  return true;
}

bool UdpSocket::Connect(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa = MakeAddress(address, port);
  return ::connect(Sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

SendResult UdpSocket::Send(const void* data, size_t size) {
  if (fd_ < 0 || (data == nullptr && size != 0) || size > 0x7FFFFFFF) return SendResult::kFailed;
  return SendOutcome(::send(Sock(fd_), static_cast<const char*>(data), static_cast<int>(size), 0), size);
}

SendResult UdpSocket::SendTo(const void* data, size_t size, uint32_t address, uint16_t port) {
  if (fd_ < 0 || (data == nullptr && size != 0) || size > 0x7FFFFFFF) return SendResult::kFailed;
  sockaddr_in sa = MakeAddress(address, port);
  return SendOutcome(::sendto(Sock(fd_), static_cast<const char*>(data), static_cast<int>(size), 0,
                              reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)),
                     size);
}

bool UdpSocket::WaitReadable(uint32_t timeoutMs) {
  if (fd_ < 0) return false;
  WSAPOLLFD p;
  p.fd = Sock(fd_);
  p.events = POLLRDNORM;
  p.revents = 0;
  const int r = ::WSAPoll(&p, 1, timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(timeoutMs));
  return r > 0 && (p.revents & (POLLRDNORM | POLLERR)) != 0;
}

int64_t UdpSocket::Receive(void* dest, size_t capacity, uint32_t* fromAddress, uint16_t* fromPort) {
  if (fd_ < 0 || dest == nullptr) return -1;
  sockaddr_in sa;
  int len = sizeof(sa);
  const int cap = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
  const int n = ::recvfrom(Sock(fd_), static_cast<char*>(dest), cap, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) {
    // A longer datagram is cut to the buffer, as on POSIX.
    if (::WSAGetLastError() != WSAEMSGSIZE) return -1;
    if (fromAddress != nullptr && sa.sin_family == AF_INET) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort != nullptr && sa.sin_family == AF_INET) *fromPort = ntohs(sa.sin_port);
    return cap;
  }
  if (len >= static_cast<int>(sizeof(sa)) && sa.sin_family == AF_INET) {
    if (fromAddress != nullptr) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
  }
  return n;
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::closesocket(Sock(fd_));
    fd_ = -1;
  }
}

}  // namespace kaz::platform

#endif  // _WIN32
