// One call of the tool generate_report, from its raw arguments to its answer.

#include <exception>
#include <filesystem>
#include <new>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcpserver/server.h"
#include "plan/plan.h"

namespace orvinta::mcpserver {

namespace {

// What a call gives back on every way out, in this order: the sweep of the
// artifact store (HTTP), the release of its run, the release of its slot.
class callScope {
 public:
  callScope(ArtifactStore* store, std::function<void()> sweep)
      : store_(store), sweep_(std::move(sweep)) {}
  callScope(const callScope&) = delete;
  callScope& operator=(const callScope&) = delete;
  ~callScope() {
    if (store_ != nullptr) sweep_();
    if (store_ != nullptr && !runID.empty()) store_->releaseRun(runID);
    if (slots != nullptr) slots->Release();
  }

  runSlots* slots = nullptr;  // set once a slot is held
  std::string runID;          // set once the run's folder exists

 private:
  ArtifactStore* store_;
  std::function<void()> sweep_;
};

// The error of a run that threw, for the exception in flight.
Error thrownRunError() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return errf(Code::kInternal, "run failed: out of memory");
  } catch (const std::exception& e) {
    return errf(Code::kInternal, "run failed: {}", e.what());
  } catch (...) {
    return errf(Code::kInternal, "run failed: unknown exception");
  }
}

}  // namespace

ToolResult Server::handleCall(const RequestContext& rc, std::string_view arguments) {
  callScope scope(artifacts_.get(), [this] { sweepArtifacts(); });
  auto params = readArguments(arguments, cfg_.AllowMetaPath);
  if (!params) return errorResult(params.error());

  if (auto ok = sem_->Acquire(rc.ctx); !ok) {
    return errorResult(
        errCause(Code::kCancelled, ok.error(), "run cancelled while waiting for a slot"));
  }
  scope.slots = sem_.get();

  try {
    auto res = run(rc, *params, scope.runID);
    if (!res) return errorResult(res.error());

    bool includeHTML = params->Options && params->Options->IncludeHTML;
    toolResult result = buildResult(scope.runID, *res, *params);
    return finishedCall(result, std::move(res->HTML), includeHTML, cfg_.InlineHTMLLimit);
  } catch (...) {
    // A run that throws (out of memory, most likely) fails its own call
    // alone: the answer is an internal error, and the server goes on.
    return errorResult(thrownRunError());
  }
}

base::Expected<report::Result> Server::run(const RequestContext& rc, const toolParams& params,
                                           std::string& runID) {
  ORVINTA_ASSIGN_OR_RETURN(sourceData src, resolveSource(rc, params));

  report::Request req;
  req.Data = std::move(src.Bytes);
  req.Name = std::move(src.Name);
  req.Format = formatOf(params.Source.Format);
  req.Version = cfg_.Version;
  req.Commit = cfg_.Commit;
  if (const std::optional<toolOptions>& o = params.Options) {
    req.Deep = o->Mode == "deep";
    req.NoLLM = o->NoLLM;
    req.Title = o->Title;
    req.Lang = o->Lang;
    req.Prompt = o->Prompt;
    req.Encoding = std::string(base::TrimSpace(o->Encoding));
    req.MetaPath = o->MetaPath;
    if (rawGiven(o->Meta)) req.MetaData = o->Meta.text;
    if (rawGiven(o->Plan)) {
      auto brief = plan::ParseBrief(o->Plan.text);
      if (!brief) {
        return base::Unexpected(
            errf(Code::kInvalidParams, "options.plan: {}", brief.error().Message()));
      }
      req.Brief = std::move(*brief);
    }
  }

  if (artifacts_) {
    auto r = artifacts_->newRun();
    if (!r) {
      return base::Unexpected(errf(Code::kInternal, "artifact store: {}", r.error().Message()));
    }
    runID = r->id;
    req.Out = base::JoinPath(r->dir, kReportFileName);
  } else {
    req.OutDir = cfg_.OutDir;
  }
  return steps_.Run(rc.ctx, std::move(req));
}

base::Expected<sourceData> Server::resolveSource(const RequestContext& rc,
                                                 const toolParams& params) const {
  const toolSource& s = params.Source;
  if (s.Kind == "url" && authEnabled(auth_) && !scopeAllowed(rc, "url")) {
    return base::Unexpected(errf(Code::kForbidden, "url sources require a token with the {} scope",
                                 base::Quote("url")));
  }
  if (s.Kind == "inline") return sourceData{s.Content, ""};
  if (s.Kind == "path") {
    if (artifacts_) {
      return base::Unexpected(
          errf(Code::kForbidden,
               "path sources are only available over the stdio transport; the HTTP server does "
               "not read server files"));
    }
    auto data = base::ReadRegularFile(s.Path);
    if (!data) {
      const auto* f = data.error().As<base::FileReadError>();
      if (f != nullptr && f->Errno == ENOENT) {
        return base::Unexpected(
            errf(Code::kSourceNotFound, "source.path {}: file not found", s.Path));
      }
      return base::Unexpected(
          errf(Code::kSourceNotFound, "source.path {}: {}", s.Path, data.error().Message()));
    }
    return sourceData{std::move(*data), base::PathBase(s.Path)};
  }
  auto fetched = fetchSource(rc.ctx, fetch_->client, s.URL, fetch_->lim);
  if (!fetched) return base::Unexpected(fetched.error());
  return sourceData{std::move(fetched->Body), std::move(fetched->Name)};
}

toolResult Server::buildResult(std::string_view runID, const report::Result& res,
                               const toolParams& /*params*/) const {
  toolResult r;
  r.RunID = std::string(runID);
  r.Status = res.Outcome.Status;
  r.Warnings = res.Outcome.Warnings;
  if (!runID.empty()) {
    std::string base(base::TrimSpace(cfg_.BaseURL));
    if (base.ends_with('/')) base.pop_back();
    std::string folder = base + "/artifacts/" + std::string(runID) + "/";
    r.Report = artifactRef{.URI = folder + std::string(kReportFileName),
                           .Path = "",
                           .MediaType = std::string(kReportMediaType),
                           .Bytes = res.ReportBytes};
    if (!res.ArtifactPath.empty()) {
      r.RunArtifact = artifactRef{.URI = folder + std::string(kRunArtifactFileName),
                                  .Path = "",
                                  .MediaType = std::string(kRunArtifactMediaType),
                                  .Bytes = 0};
    }
    return r;
  }
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.string();
  };
  std::string page = absolute(res.ReportPath);
  r.Report = artifactRef{.URI = fileURI(page),
                         .Path = page,
                         .MediaType = std::string(kReportMediaType),
                         .Bytes = res.ReportBytes};
  if (!res.ArtifactPath.empty()) {
    std::string art = absolute(res.ArtifactPath);
    r.RunArtifact = artifactRef{.URI = fileURI(art),
                                .Path = art,
                                .MediaType = std::string(kRunArtifactMediaType),
                                .Bytes = 0};
  }
  return r;
}

}  // namespace orvinta::mcpserver
