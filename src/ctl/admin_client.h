// The client side of the management port's user endpoints:
// POST <url>/users/<name>/revoke and POST <url>/users/<name>/delete, with
// "Authorization: Bearer <token>". The name goes as one path segment with
// every byte outside the unreserved set percent-encoded. Plain HTTP only
// (the management port speaks nothing else; keep it on loopback or a
// private network). Connecting and each read or write must make progress
// within 10 s.
#pragma once

#include <string>

#include "platform/error.h"

namespace ctl {

struct AdminAnswer {
  int status = 0;
  std::string body;
};

// url: "http://host:port" (a trailing "/" allowed). action: "revoke" or
// "delete". The error is for a request that got no answer (a bad URL, no
// connection, a broken answer); any answer, 401 included, is *answer.
platform::Error PostUserAction(const std::string& url, const std::string& token, const std::string& name,
                               const std::string& action, AdminAnswer* answer);

// The name as one percent-encoded path segment.
std::string EncodeSegment(std::string_view name);

}  // namespace ctl
