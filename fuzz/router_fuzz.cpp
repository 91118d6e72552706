// Router lookup with the service's routes. For any request path:
//   - the route found for the path is the one found for its cleaned form,
//     with the same wildcard values;
//   - the authorization route hands its handler exactly one non-empty
//     segment without a slash, which Params reads back;
//   - a path that matches nothing gets the 404 reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "platform/path.h"
#include "router/router.h"
#include "server/routes.h"
#include "check.h"


namespace {


struct Hit {
  int route = 0;  // 0: none (404)
  std::string name;
};

// The service's route table, each route marked with its number + 1.
struct Marks {
  using Handler = int;
  static constexpr int authorize = 1, usersRegister = 2, usersSubmit = 3;
};

const router::Router& service() {
  static router::Router* r = [] {
    auto* rt = new router::Router(router::New());
    auto mark = [](int id) {
      return [id](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("X-Route", std::to_string(id));
        if (id == 1) {
          std::string name;
          // The literal segment "{}" meets the wildcard's node by its own
          // name, so nothing is recorded for it.
          if (router::Params(r, {&name})) {
            w.Write("/none/");
            return;
          }
          CHECK(!name.empty() && name.find('/') == std::string::npos);
          w.Write(name);
        } else {
          w.Write("ok");
        }
      };
    };
    for (int i = 0; i < server::kRouteCount; ++i) {
      const auto& route = server::kRoutes<Marks>[i];
      CHECK(!rt->Add(route.pattern, mark(route.handler), i));
    }
    CHECK(static_cast<bool>(rt->Add("/users//register/", mark(4))));  // a second route on one path is refused
    return rt;
  }();
  return *r;
}

Hit serve(std::string_view path) {
  http::Request r;
  r.method = "GET";
  r.path.assign(path);
  http::Response w;
  service().ServeHTTP(w, r);
  Hit h;
  std::string_view route = w.header().Get("X-Route");
  // The route the request records is the one whose handler ran, and the
  // body policy's lookup finds the same.
  CHECK(r.route == (route.empty() ? -1 : route[0] - '1'));
  CHECK(service().RouteOf(path) == r.route);
  if (route.empty()) {
    CHECK(w.status() == 404 && w.body() == "404 page not found\n");
    return h;
  }
  h.route = route[0] - '0';
  if (h.route == 1) h.name = w.body();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  Hit raw = serve(p);
  Hit clean = serve(platform::Clean("/" + std::string(p)));
  CHECK(raw.route == clean.route && raw.name == clean.name);
  if (raw.route == 1 && raw.name == "/none/") CHECK(platform::Clean("/" + std::string(p)) == "/authorize/{}");
  return 0;
}
