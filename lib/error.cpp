#include "error.hpp"

#include <fmt/format.h>

#include <cstring>
#ifdef _WIN32
#include <winsock2.h>

#include <optional>
#endif

namespace vesnaro {

#ifdef _WIN32
namespace {

// Winsock's error numbers (10000 and up, apart from errno's) in the words of the Unix texts, so
// a failure reads alike on every system; file calls turn their errors into errno values first.
std::optional<std::string> describeWindowsError(int code) {
  switch (code) {
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "can't assign requested address";
    case WSAEACCES:
      return "permission denied";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAEMFILE:
      return "too many open files";
    case WSAENOBUFS:
      return "no buffer space available";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEINVAL:
      return "invalid argument";
    case WSAENOTSOCK:
      return "socket operation on non-socket";
    case WSAENETDOWN:
      return "network is down";
    case WSAESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case WSANOTINITIALISED:
      return "winsock not initialised";
    default:
      break;
  }
  if (code < WSABASEERR) return std::nullopt;
  return fmt::format("winsock error {}", code);
}

}  // namespace
#endif

Error Error::make(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt, {}}));
}

Error Error::fromErrno(int code) {
  return Error(std::make_shared<const Node>(Node{describeErrno(code), code, {}}));
}

Error Error::wrap(std::string_view context, const Error& cause) {
  return withText(fmt::format("{}: {}", context, cause.message()), cause);
}

Error Error::withText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt, {cause.node_}}));
}

Error Error::join(const std::vector<Error>& members) {
  Node node;
  for (const Error& member : members) {
    if (!node.causes.empty()) node.message += '\n';
    node.message += member.message();
    node.causes.push_back(member.node_);
  }
  return Error(std::make_shared<const Node>(std::move(node)));
}

bool Error::is(const Error& target) const { return reaches(*node_, *target.node_); }

std::optional<int> Error::systemCode() const { return findCode(*node_); }

bool Error::reaches(const Node& from, const Node& target) {
  if (&from == &target) return true;
  if (from.errnoCode && target.errnoCode && *from.errnoCode == *target.errnoCode) return true;
  for (const auto& cause : from.causes) {
    if (reaches(*cause, target)) return true;
  }
  return false;
}

std::optional<int> Error::findCode(const Node& from) {
  if (from.errnoCode) return from.errnoCode;
  for (const auto& cause : from.causes) {
    if (auto code = findCode(*cause)) return code;
  }
  return std::nullopt;
}

std::string describeErrno(int code) {
  char buffer[256];
#ifdef _WIN32
  if (std::optional<std::string> text = describeWindowsError(code)) return *text;
#endif
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(_WIN32)
  std::string text = strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : "";
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(code, buffer, sizeof buffer);
#else
  std::string text = strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "";
#endif
  if (text.empty() || text.rfind("Unknown error", 0) == 0) return fmt::format("errno {}", code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace vesnaro
