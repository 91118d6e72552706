// Provisional settings: defaults overridden by the environment only, until
// the argument library reads flags too.
#include "config/config.h"

#include <cstdlib>

namespace config {

std::string Port = ":23456";
std::string Store = "map";
std::string StoreAddr;
std::string StoreUser;
std::string StorePass;

void Refresh(int, char**) {
  auto env = [](const char* name, std::string* out) {
    if (const char* v = std::getenv(name)) *out = v;
  };
  std::string port = "23456";
  env("PORT", &port);
  if (!port.empty() && port[0] == ':') port.erase(0, 1);
  Port = ":" + port;
  env("STORE", &Store);
  env("STOREADDR", &StoreAddr);
  env("STOREUSER", &StoreUser);
  env("STOREPASS", &StorePass);
}

}  // namespace config
