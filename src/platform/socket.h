// UDP sockets and IPv4 name resolution without the network's name service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kaz::platform {

// IPv4 addresses are held in host byte order (127.0.0.1 is 0x7F000001).
constexpr uint32_t kLoopbackIpv4 = 0x7F000001u;

// Resolves `host` to an IPv4 address without any query on the network: a dotted quad is parsed,
// any other name is looked up in the system's hosts file (first IPv4 line that lists it, ASCII
// case ignored). Returns false when the text is neither, the name is not listed or the file
// cannot be read; a name server is never asked. On Windows, whose hosts file leaves it to the
// resolver, "localhost" is 127.0.0.1 when the file does not list it.
bool ResolveIpv4(const std::string& host, uint32_t* address);

// As ResolveIpv4 with the hosts file at `hostsFile`.
bool ResolveIpv4WithHostsFile(const std::string& host, const std::string& hostsFile, uint32_t* address);

// True when `text` is a dotted quad of four decimal numbers 0 to 255 (no other forms).
bool ParseDottedIpv4(const std::string& text, uint32_t* address);

// The dotted-quad text of an address ("127.0.0.1").
std::string FormatIpv4(uint32_t address);

// Milliseconds of a clock that never jumps (for time limits of waits on sockets).
uint64_t MonotonicMilliseconds();

enum class SendResult { kSent, kWouldBlock, kFailed };

// A non-blocking IPv4 datagram socket. Closed on destruction; not copyable. No method writes a
// log line or sets the library's error code. Calls on a socket that is not open fail.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates the socket in non-blocking mode, closing any socket held before. False on failure.
  bool Open();
  bool IsOpen() const { return fd_ >= 0; }
  // Binds to a local address and port (0: any free port).
  bool Bind(uint32_t address, uint16_t port);
  // The local port after Bind or Connect.
  bool LocalPort(uint16_t* port) const;
  // Fixes the peer: Send goes there and only its datagrams are received.
  bool Connect(uint32_t address, uint16_t port);
  // Hands one datagram to the network without waiting (to the connected peer, or to the given
  // one). kWouldBlock when the socket's buffer is momentarily full.
  SendResult Send(const void* data, size_t size);
  SendResult SendTo(const void* data, size_t size, uint32_t address, uint16_t port);
  // Waits until a datagram (or a pending error) can be received, at most `timeoutMs`
  // milliseconds. True when one can; false on timeout or failure.
  bool WaitReadable(uint32_t timeoutMs);
  // Receives one datagram without waiting into `dest`; a longer datagram is cut to `capacity`.
  // Returns the number of bytes stored, or -1 when nothing was waiting or receiving failed
  // (for a connected socket also when the peer reported its port unreachable). The sender is
  // stored through the optional pointers.
  int64_t Receive(void* dest, size_t capacity, uint32_t* fromAddress = nullptr,
                  uint16_t* fromPort = nullptr);
  // Closes the socket; harmless when it is not open.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace kaz::platform
