/*
 * Builds errors as immutable nodes that point to the nodes of their causes, and answers questions
 * about them by walking those pointers depth first. Wrapping and joining share the cause nodes
 * instead of copying them, so a node's address can serve as the error's identity. A system code is
 * stored only in the node made from it; the nodes built around it carry none and are searched
 * through.
 */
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

// Winsock's error numbers (10000 and up) and the C library's own numbers for the socket errors
// it knows no text for, in the words of the Unix texts, so a failure reads alike everywhere;
// file calls turn Windows' errors into errno values first.
std::optional<std::string> describeWindowsError(int code) {
  switch (code) {
    case WSAEADDRINUSE:
    case EADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
    case EADDRNOTAVAIL:
      return "can't assign requested address";
    case WSAEACCES:
      return "permission denied";
    case WSAECONNREFUSED:
    case ECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
    case ECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
    case ECONNABORTED:
      return "software caused connection abort";
    case WSAEMFILE:
      return "too many open files";
    case WSAENOBUFS:
    case ENOBUFS:
      return "no buffer space available";
    case WSAETIMEDOUT:
    case ETIMEDOUT:
      return "connection timed out";
    case WSAEWOULDBLOCK:
    case EWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEINVAL:
      return "invalid argument";
    case WSAENOTSOCK:
    case ENOTSOCK:
      return "socket operation on non-socket";
    case WSAENETDOWN:
    case ENETDOWN:
      return "network is down";
    case WSAESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case WSANOTINITIALISED:
      return "winsock not initialised";
    default:
      break;
  }
  // With WSABASEERR at 10000 this covers 10000 to 11999. Other codes give nullopt, which sends
  // describeErrno on to the C library's text.
  if (code >= WSABASEERR && code < WSABASEERR + 2000) return fmt::format("winsock error {}", code);
  return std::nullopt;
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
    // Tests causes rather than message, so a first member with empty text still gets its
    // separator: "" and "b" join to "\nb". An empty list yields an error with empty text and no
    // causes.
    if (!node.causes.empty()) node.message += '\n';
    node.message += member.message();
    node.causes.push_back(member.node_);
  }
  return Error(std::make_shared<const Node>(std::move(node)));
}

bool Error::is(const Error& target) const { return reaches(*node_, *target.node_); }

std::optional<int> Error::systemCode() const { return findCode(*node_); }

bool Error::reaches(const Node& from, const Node& target) {
  // Copies of an Error share one node and match here, while two make() calls with equal text do
  // not.
  if (&from == &target) return true;
  // Lets two separate fromErrno(ENOENT) errors match. A wrapped target has no code of its own, so
  // it can match only by address.
  if (from.errnoCode && target.errnoCode && *from.errnoCode == *target.errnoCode) return true;
  for (const auto& cause : from.causes) {
    if (reaches(*cause, target)) return true;
  }
  return false;
}

std::optional<int> Error::findCode(const Node& from) {
  // The nearest code on the leftmost path wins: joining a wrapped EACCES with ENOENT gives EACCES.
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
  // An empty text here means the lookup failed. Both that and the library's own "Unknown error
  // 9999" become "errno 9999".
  if (text.empty() || text.rfind("Unknown error", 0) == 0) return fmt::format("errno {}", code);
  // Lowers only an ASCII first letter, so "No such file or directory" reads well after "context:
  // ".
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace vesnaro
