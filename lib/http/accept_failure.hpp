// How the accept loop takes a failed accept(2): which failures end serving, which are retried
// after a pause, and which only lost the one connection being accepted.
#pragma once

namespace vesnaro::http {

enum class AcceptFailure {
  kConnectionGone,  // that connection is lost; the next accept follows at once, nothing logged
  kTemporary,       // logged, then retried after a pause
  kLasting,         // serving ends with it
};

// code is the errno of a failed accept on listenerFd; the listener is asked whether it still
// listens only when the code alone does not decide.
AcceptFailure classifyAcceptFailure(int code, int listenerFd);

}  // namespace vesnaro::http
