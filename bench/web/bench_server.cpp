// A server on the web layer alone, for benchmarks: the static files of a folder
// under "/assets" and one page whose bytes come from a file, sent from a
// handler as a rendered page would be.
//
//   web_bench_server PORT ASSETS_FOLDER [PAGE_FILE]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/web/web.hpp"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT ASSETS_FOLDER [PAGE_FILE]\n", argv[0]);
    return 2;
  }
  std::string page = "<!doctype html><title>bench</title>";
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  web::App app;
  app.Static("/assets", argv[2]);
  app.Handle({"GET", "HEAD"}, "/accuracy-notice", [&page](web::Context &c) -> base::Status {
    c.Html(page); // a copy per request, as a fresh render would make
    return {};
  });
  auto served = app.Listen(argv[1]);
  std::fprintf(stderr, "%s\n", served ? "server stopped" : served.error().message().c_str());
  return 1;
}
