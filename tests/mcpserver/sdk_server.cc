// The server the MCP client tests drive: the package's transports with a
// stand-in tool, over standard input/output or HTTP.
//
//   orvinta_mcpserver_sdk_server stdio
//   orvinta_mcpserver_sdk_server http <listen address> <artifact dir> [<tokens file>]
//
// Over HTTP it prints "listening <base URL>" on standard output once the
// listener is open. An interrupt or termination signal ends serving; the exit
// code is 0 after an orderly end, 1 on an error.
//
// The tool answers by the "action" member of its arguments:
//   "echo" (or none): the arguments text as a text block, {"echo": true} as
//     structured content;
//   "wait": blocks until the call is cancelled, then an error result;
//   "scopes": which of run, artifacts and url the caller may use;
//   "artifact" (HTTP only): writes a page into a new run folder and answers
//     its link;
//   "stats": {"calls": n, "cancelled": n} of the calls so far.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/context.h"
#include "jsonx/value.h"
#include "mcpserver/server.h"

using namespace orvinta;
using namespace orvinta::mcpserver;

namespace {

std::atomic<int> calls{0};
std::atomic<int> cancelled{0};
Server* theServer = nullptr;

ToolResult text(std::string s, bool isError = false) {
  ToolResult r;
  r.text.push_back(std::move(s));
  r.isError = isError;
  return r;
}

ToolResult handle(const RequestContext& rc, std::string_view args) {
  ++calls;
  std::string action = "echo";
  if (auto v = jsonx::Parse(std::string(args)); v && v->IsObject()) {
    if (auto a = v->Find("action"); a && a->IsString()) action = a->String();
  }
  if (action == "wait") {
    while (!rc.ctx.Done()) (void)rc.ctx.Sleep(std::chrono::milliseconds(20));
    ++cancelled;
    return text("cancelled", true);
  }
  if (action == "scopes") {
    std::string s;
    for (std::string_view scope : {"run", "artifacts", "url"}) {
      if (scopeAllowed(rc, scope)) s += (s.empty() ? "" : " ") + std::string(scope);
    }
    return text(s);
  }
  if (action == "stats") {
    return text("{\"calls\":" + std::to_string(calls.load()) +
                ",\"cancelled\":" + std::to_string(cancelled.load()) + "}");
  }
  if (action == "artifact") {
    ArtifactStore* store = theServer->artifacts();
    if (store == nullptr) return text("no artifact store", true);
    auto run = store->newRun();
    if (!run) return text(run.error().Message(), true);
    std::FILE* f = std::fopen((run->dir + "/report.html").c_str(), "w");
    if (f == nullptr) return text("cannot write", true);
    std::fputs("<html>report</html>", f);
    std::fclose(f);
    store->releaseRun(run->id);
    return text(theServer->config().BaseURL + "/artifacts/" + run->id + "/report.html");
  }
  ToolResult r = text(std::string(args));
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("echo");
  b.Bool(true);
  b.EndObject();
  r.structured = std::move(b).Finish();
  return r;
}

jsonx::Value schema() {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("type");
  b.String("object");
  b.Key("properties");
  b.BeginObject();
  b.Key("action");
  b.BeginObject();
  b.Key("type");
  b.String("string");
  b.EndObject();
  b.EndObject();
  b.EndObject();
  return std::move(b).Finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  bool http = mode == "http";
  if (!(mode == "stdio" || (http && argc >= 4))) {
    std::cerr << "usage: " << argv[0]
              << " stdio | http <listen address> <artifact dir> [<tokens file>]\n";
    return 2;
  }

  // Signals are taken by one thread that cancels the serving context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> finished{false};
  std::thread signals([&] {
    timespec tick{0, 50 * 1000 * 1000};
    while (!finished.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) ctx.Cancel();
    }
  });
  auto stop = [&](int code) {
    finished = true;
    signals.join();
    return code;
  };

  Config cfg;
  cfg.Version = "0.0.1-test";
  ListenGuard guard;
  if (http) {
    cfg.ArtifactDir = argv[3];
    if (argc > 4) {
      auto auth = ParseAuthTokensFile(argv[4]);
      if (!auth) {
        std::cerr << "sdk server: " << auth.error().Message() << "\n";
        return stop(1);
      }
      cfg.Auth = std::move(*auth);
      guard.AuthEnabled = true;
    }
  }
  auto server = NewServer(http, cfg, handle, schema());
  if (!server) {
    std::cerr << "sdk server: " << server.error().Message() << "\n";
    return stop(1);
  }
  theServer = server->get();
  base::Expected<void> r;
  if (http) {
    auto listener = Listener::Listen(argv[2]);
    if (!listener) {
      std::cerr << "sdk server: listen: " << listener.error().Message() << "\n";
      return stop(1);
    }
    std::cout << "listening http://" << listener->Addr() << std::endl;
    r = (*server)->ServeHTTP(ctx, *listener, guard);
  } else {
    r = (*server)->RunStdio(ctx);
  }
  if (!r) {
    std::cerr << "sdk server: " << r.error().Message() << "\n";
    return stop(1);
  }
  return stop(0);
}
