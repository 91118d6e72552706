// Settings that come from the environment only: the TARNWICK_* variables.
//
// Each is read once at start, before other threads exist. A variable that is
// unset or set to the empty text leaves its setting at the default (off), so
// a defaults file can list a setting with no value. A value that cannot be
// read is an error whose text names the variable and says why; the caller
// ends the start with it (exit status 2) rather than run with a setting the
// operator did not ask for.
#pragma once

#include <optional>
#include <string>

#include "args/type.h"
#include "platform/error.h"

namespace config {

// The value of the environment variable name; nullopt when it is undefined.
// (Tells an undefined variable from an empty one.)
std::optional<std::string> Env(const char* name);

// A duration in the flags' duration text ("10s", "1m30s", "250ms"). *out is
// nullopt when the variable is unset or empty. Negative durations are
// refused: every such setting is a time limit or a delay.
platform::Error EnvDuration(const char* name, std::optional<args::Duration>* out);

// A response header field name: an HTTP token (letters, digits and
// !#$%&'*+-.^_`|~). *out is empty when the variable is unset or empty. The
// names the HTTP layer writes itself (Content-Length, Content-Type, Date,
// Connection, Transfer-Encoding) are refused, as a header of that name would
// be dropped or would change how the answer is read.
platform::Error EnvHeaderName(const char* name, std::string* out);

// A secret kept in a file (a systemd credential, say) whose path the
// variable holds: the file's bytes, one trailing newline dropped. *out is
// nullopt when the variable is unset or empty. The file must be a regular
// file of at most 64 KiB; a file that cannot be opened or read is an error
// naming the variable and the path, never showing what the file holds.
platform::Error EnvSecretFile(const char* name, std::optional<std::string>* out);

// The same for a path given otherwise (a tool's flag): what names the
// source in errors (the flag), the path follows it.
platform::Error ReadSecretFile(const std::string& what, const std::string& path, std::string* out);

}  // namespace config
